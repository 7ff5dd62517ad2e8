/* Small helpers the transports build on: a multi-descriptor wait that
 * another thread can interrupt (select_notify), a keyed signature of a
 * text, a decoder of four hexadecimal characters and two pacing helpers
 * over iclock. */
#ifndef REDOREZ_SYSTEM_ITOOLBOX_H
#define REDOREZ_SYSTEM_ITOOLBOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* select notify                                                        */
/* ------------------------------------------------------------------ */
typedef struct select_notify select_notify;

/* NULL when the pipe cannot be opened */
select_notify *select_notify_new(void);
void select_notify_delete(select_notify *sn);
/* Waits up to millisec (-1 without limit) for the n descriptors or a
 * wake; results[i] is the ready subset of masks[i]. Returns the number
 * of ready descriptors, the wake-up pipe included; -1000 without work
 * memory. */
int select_notify_wait(select_notify *sn, const int *fds, const int *masks,
                       int *results, int n, long millisec);
/* makes a current or the next wait return: 0 or the failing write's result */
int select_notify_wake(select_notify *sn);

/* ------------------------------------------------------------------ */
/* helpers                                                              */
/* ------------------------------------------------------------------ */
/* 40 lower-case hex characters and a NUL into out (41 bytes): the value's
 * 4 bytes, then the MD5 of a fixed prefix, the key, the text and the
 * value; a negative text length means strlen(text) */
char *itoolbox_signature(char *out, const void *key, int keylen,
                         const char *text, int textlen, uint32_t value);
/* four hex characters (anything else counts 0) as four 4-bit values, the
 * first character's in the lowest byte */
uint32_t itoolbox_hex4(const char *text);

void iclock_pace_start(uint32_t *slot);
/* sleeps out the rest of the period (0), or returns the elapsed time when
 * the period is already over; then moves the slot one period on */
int32_t iclock_pace_sleep(uint32_t *slot, uint32_t period);

#ifdef __cplusplus
}
#endif

#endif
