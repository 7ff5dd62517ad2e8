/* Small helpers the transports build on: a multi-descriptor wait that
 * another thread can interrupt (select_notify), a keyed signature of a
 * text, a decoder of four hexadecimal characters and two pacing helpers
 * over iclock. */
#ifndef REDOREZ_SYSTEM_ITOOLBOX_H
#define REDOREZ_SYSTEM_ITOOLBOX_H

#include <stdint.h>

#include "system/imembase.h"
#include "system/imemdata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* stream reader: bytes, delimited lines or fixed-size blocks           */
/* ------------------------------------------------------------------ */
#define ISTREAM_READ_BYTE 0
#define ISTREAM_READ_LINE 1
#define ISTREAM_READ_BLOCK 2

/* longest line (delimiter included) a reader assembles by default */
#define ASYNC_READER_MAX_LINE (1024 * 1024)

typedef struct async_reader async_reader;

/* byte mode, delimiter 10; pages come from the pool (NULL: the heap) */
async_reader *async_reader_new(imnode_pool *pool);
void async_reader_delete(async_reader *reader);
/* line mode: value is the delimiter; block mode: the block size */
void async_reader_mode(async_reader *reader, int mode, ilong value);
/* longest line accepted; 0 or less restores the default */
void async_reader_limit(async_reader *reader, ilong maxline);
void async_reader_feed(async_reader *reader, const void *data, ilong len);
/* the next item's length (copied when data is given); -1 nothing
 * complete; -2 data too small (the item stays ready); -3 a line grew
 * past the limit without its delimiter (its bytes are dropped: the peer
 * should be dropped too) */
ilong async_reader_read(async_reader *reader, void *data, ilong maxsize);
void async_reader_clear(async_reader *reader);

/* moves every readable byte of src to the end of dst */
void ims_transfer(imstream_t *dst, imstream_t *src);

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
int select_notify_wait(select_notify *sn, const int *fds, const int *masks, int *results, int n,
                       long millisec);
/* makes a current or the next wait return: 0 or the failing write's result */
int select_notify_wake(select_notify *sn);

/* ------------------------------------------------------------------ */
/* helpers                                                              */
/* ------------------------------------------------------------------ */
/* 40 lower-case hex characters and a NUL into out (41 bytes): the value's
 * 4 bytes, then the MD5 of a fixed prefix, the key, the text and the
 * value; a negative text length means strlen(text) */
char *itoolbox_signature(char *out, const void *key, int keylen, const char *text, int textlen,
                         uint32_t value);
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
