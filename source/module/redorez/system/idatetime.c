/* Packed date-time and console escapes. */
#define _POSIX_C_SOURCE 200809L
#include "system/idatetime.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

int iposix_datetime(int utc, uint64_t *out)
{
	struct timeval tv;
	struct tm tm;
	time_t t;
	int ms;
	/* The milliseconds come from the microseconds of the same gettimeofday reading, so the seconds
	   and milliseconds belong to one instant. */
	gettimeofday(&tv, NULL);
	t = (time_t)tv.tv_sec;
	ms = (int)(tv.tv_usec / 1000);
	if (utc)
		gmtime_r(&t, &tm);
	else
		localtime_r(&t, &tm);
	if (out) {
		/* struct tm counts years from 1900 and months from 0; both are converted to calendar
		   values, while the weekday keeps Sunday as 0. */
		iposix_date_make(out, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min,
		                 tm.tm_sec, ms);
	}
	/* The milliseconds are returned even when out is NULL. */
	return ms;
}

void iposix_date_make(uint64_t *out, int year, int month, int mday, int wday, int hour, int min, int sec,
                      int ms)
{
	uint64_t v = 0;
	/* Each field is masked to its width before shifting, so an oversized value loses its high bits
	   instead of spilling into the next field: ms 1500 is stored as 476. */
	v |= ((uint64_t)year & 0xffff) << 48;
	v |= ((uint64_t)month & 0x0f) << 35;
	v |= ((uint64_t)mday & 0x1f) << 30;
	v |= ((uint64_t)wday & 0x07) << 27;
	v |= ((uint64_t)hour & 0x1f) << 22;
	v |= ((uint64_t)min & 0x3f) << 16;
	v |= ((uint64_t)sec & 0x3f) << 10;
	v |= (uint64_t)ms & 0x3ff;
	*out = v;
}

static const char *week_short[] = {"Sun", "Mon", "Tus", "Wed", "Thu", "Fri", "Sat"};
static const char *week_long[] = {"Sunday",  "Monday", "Tuesday", "Wednesday",
                                  "Thurday", "Friday", "Saturday"};
static const char *month_short[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *month_long[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

/* out-of-range fields have no name: print "?" */
static const char *pick(const char **names, int count, int index)
{
	return (index >= 0 && index < count) ? names[index] : "?";
}

char *iposix_date_format_s(const char *fmt, uint64_t dt, char *out, size_t size)
{
	size_t pos = 0;
	/* With no buffer or a size of 0 nothing is written, not even a NUL. */
	if (out == NULL || size == 0) return out;
/* Copies characters while keeping one byte free for the NUL, so longer output is cut at size - 1
   characters. */
#define PUT_TEXT(s) \
	do { \
		const char *s_ = (s); \
		while (*s_ && pos + 1 < size) out[pos++] = *s_++; \
	} while (0)
	for (; *fmt; fmt++) {
		char num[16];
		const char *text = num;
		int year = IPOSIX_DATE_YEAR(dt), hour = IPOSIX_DATE_HOUR(dt);
		if (*fmt != '%') {
			num[0] = *fmt;
			num[1] = 0;
			PUT_TEXT(num);
			continue;
		}
		if (fmt[1] == 0) {
			/* a trailing percent sign is written and ends the text */
			PUT_TEXT("%");
			break;
		}
		fmt++;
		switch (*fmt) {
		case 'Y':
			snprintf(num, sizeof(num), "%04d", year);
			break;
		case 'y':
			snprintf(num, sizeof(num), "%02d", year % 100);
			break;
		case 'm':
			snprintf(num, sizeof(num), "%02d", IPOSIX_DATE_MON(dt));
			break;
		case 'd':
			snprintf(num, sizeof(num), "%02d", IPOSIX_DATE_MDAY(dt));
			break;
		case 'H':
			snprintf(num, sizeof(num), "%02d", hour);
			break;
		case 'h':
			/* Hours from 12 on have 12 subtracted, so 15 prints 03. */
			snprintf(num, sizeof(num), "%02d", hour >= 12 ? hour - 12 : hour);
			break;
		case 'M':
			snprintf(num, sizeof(num), "%02d", IPOSIX_DATE_MIN(dt));
			break;
		case 'S':
		case 's':
			snprintf(num, sizeof(num), "%02d", IPOSIX_DATE_SEC(dt));
			break;
		case 'F':
		case 'f':
			snprintf(num, sizeof(num), "%03d", IPOSIX_DATE_MS(dt));
			break;
		case 'P':
		case 'p':
			text = hour >= 12 ? "PM" : "AM";
			break;
		case 'a':
			text = pick(week_short, 7, IPOSIX_DATE_WDAY(dt));
			break;
		case 'A':
			text = pick(week_long, 7, IPOSIX_DATE_WDAY(dt));
			break;
		case 'b':
			/* Months are stored 1-based and the name tables are 0-based; month 0 or above 12
			   prints "?". */
			text = pick(month_short, 12, IPOSIX_DATE_MON(dt) - 1);
			break;
		case 'B':
			text = pick(month_long, 12, IPOSIX_DATE_MON(dt) - 1);
			break;
		case 'D':
			/* Prints the weekday number, with Sunday as 00. */
			snprintf(num, sizeof(num), "%02d", IPOSIX_DATE_WDAY(dt));
			break;
		case '%':
			text = "%";
			break;
		/* An unknown conversion is copied as written, percent sign included, so "%q" stays "%q". */
		default:
			num[0] = '%';
			num[1] = *fmt;
			num[2] = 0;
			break;
		}
		PUT_TEXT(text);
	}
#undef PUT_TEXT
	out[pos] = 0;
	return out;
}

char *iposix_date_format(const char *fmt, uint64_t datetime, char *out)
{
	/* Each thread has its own buffer; the returned pointer is overwritten by that thread's next
	   call with a NULL out. */
	static _Thread_local char text[1024];
	if (out == NULL) return iposix_date_format_s(fmt, datetime, text, sizeof(text));
	/* no conversion writes more than 9 characters for its 2 */
	return iposix_date_format_s(fmt, datetime, out, strlen(fmt) * 5 + 1);
}

char *iconsole_color_text(int color, char *out)
{
	/* For color 0x1A the bright bit is set, the foreground is 2 and the background is 1, giving
	   ESC "[01;32;41m", 11 characters plus the NUL. */
	snprintf(out, 16, "\033[%s3%d;4%dm", (color & 8) ? "01;" : "", color & 7, (color >> 4) & 7);
	return out;
}

void iconsole_set_color(int color)
{
	char text[16];
	/* The 16-byte buffer matches the limit that iconsole_color_text passes to snprintf. */
	fputs(iconsole_color_text(color, text), stdout);
}

/* The terminal escape takes the row first and then the column. */
void iconsole_cursor(int row, int col) { printf("\033[%d;%dH", row, col); }

void iconsole_reset(void) { fputs("\033[0m", stdout); }

void iconsole_clear(void) { fputs("\033[2J", stdout); }
