/* Date-time packed into 64 bits, its builder and formatter, and the
 * console escape sequences for colour, cursor, reset and clearing. */
#ifndef REDOREZ_IDATETIME_H
#define REDOREZ_IDATETIME_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* year 48-63, month 35-38, day 30-34, weekday 27-29 (Sunday 0),
 * hour 22-26, minute 16-21, second 10-15, millisecond 0-9 */
#define IPOSIX_DATE_YEAR(d) ((int)(((d) >> 48) & 0xffff))
#define IPOSIX_DATE_MON(d) ((int)(((d) >> 35) & 0x0f))
#define IPOSIX_DATE_MDAY(d) ((int)(((d) >> 30) & 0x1f))
#define IPOSIX_DATE_WDAY(d) ((int)(((d) >> 27) & 0x07))
#define IPOSIX_DATE_HOUR(d) ((int)(((d) >> 22) & 0x1f))
#define IPOSIX_DATE_MIN(d) ((int)(((d) >> 16) & 0x3f))
#define IPOSIX_DATE_SEC(d) ((int)(((d) >> 10) & 0x3f))
#define IPOSIX_DATE_MS(d) ((int)((d)&0x3ff))

/* packs the current local (utc 0) or UTC time; returns the milliseconds */
int iposix_datetime(int utc, uint64_t *out);

void iposix_date_make(uint64_t *out, int year, int month, int mday, int wday, int hour, int min, int sec,
                      int ms);

/* Formats a packed value (%Y %y %m %d %H %h %M %S %s %F %f %P %p %a %A %b
 * %B %D %%). `out` must hold 5 * strlen(fmt) + 1 bytes; with out NULL the
 * text goes to a buffer of the calling thread (cut at 1023 characters). */
char *iposix_date_format(const char *fmt, uint64_t datetime, char *out);

/* the same into a buffer of the given size, always NUL-terminated */
char *iposix_date_format_s(const char *fmt, uint64_t datetime, char *out, size_t size);

/* colour: foreground bits 0-2, bright bit 3, background bits 4-6 */
void iconsole_set_color(int color);
/* the escape of iconsole_set_color as text (at least 16 bytes) */
char *iconsole_color_text(int color, char *out);
void iconsole_cursor(int row, int col);
void iconsole_reset(void);
void iconsole_clear(void);

#ifdef __cplusplus
}
#endif

#endif
