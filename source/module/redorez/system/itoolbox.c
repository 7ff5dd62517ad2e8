/* select notify, signature, hex decoding and pacing. */
#include "system/itoolbox.h"
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/iassert.h"
#include "system/iplatform.h"
#include "system/isecure.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

/* ------------------------------------------------------------------ */
/* stream reader                                                        */
/* ------------------------------------------------------------------ */
struct async_reader {
	/* One of ISTREAM_READ_BYTE, ISTREAM_READ_LINE or ISTREAM_READ_BLOCK. It decides how
	   async_reader_read cuts the input, and a change through async_reader_mode pushes any partly
	   assembled line back into input. */
	int mode;
	int complete; /* a whole line waits in the cache */
	ilong need; /* block size */
	/* Delimiter byte for line mode, 10 by default; it stays in the line that async_reader_read
	   returns. */
	unsigned char spliter;
	/* Limit on the cache size in line mode: a line whose bytes, delimiter included, exceed it is
	   discarded with -3. */
	ilong maxline;
	imstream_t cache; /* the line being assembled */
	imstream_t input; /* received bytes not yet taken */
};

/* Moves src one contiguous chunk at a time: ims_flat exposes the first chunk, which is written to
   dst and dropped from src, until src reports nothing left. */
void ims_transfer(imstream_t *dst, imstream_t *src)
{
	for (;;) {
		void *ptr;
		ilong n = ims_flat(src, &ptr);
		if (n <= 0) break;
		ims_write(dst, ptr, n);
		ims_drop(src, n);
	}
}

async_reader *async_reader_new(imnode_pool *pool)
{
	async_reader *reader = (async_reader *)imem_alloc(sizeof(async_reader));
	if (reader == NULL) return NULL;
	ims_init(&reader->input, pool, 0, 0);
	ims_init(&reader->cache, pool, 0, 0);
	reader->mode = ISTREAM_READ_BYTE;
	reader->complete = 0;
	reader->need = 0;
	reader->spliter = 10;
	reader->maxline = ASYNC_READER_MAX_LINE;
	return reader;
}

void async_reader_delete(async_reader *reader)
{
	if (reader == NULL) return;
	ims_destroy(&reader->input);
	ims_destroy(&reader->cache);
	imem_free(reader);
}

/* puts the cached bytes back in front of the input */
static void async_reader_reset(async_reader *reader)
{
	/* Builds cache followed by input in tmp and moves it all back, so a partial line is rescanned
	   ahead of newer bytes; cache "ab" and input "c\nd" leave input "abc\nd". */
	if (ims_dsize(&reader->cache) > 0) {
		imstream_t tmp;
		ims_init(&tmp, reader->cache.fixed_pages, 0, 0);
		ims_transfer(&tmp, &reader->cache);
		ims_transfer(&tmp, &reader->input);
		ims_transfer(&reader->input, &tmp);
		ims_destroy(&tmp);
	}
	reader->complete = 0;
	if (ims_dsize(&reader->cache) != 0)
		IASSERT_FAIL("redorez/system/itoolbox", "ims_dsize(&reader->cache) == 0");
}

void async_reader_mode(async_reader *reader, int mode, ilong value)
{
	/* Nothing changes when line mode is already set with the same delimiter; a new delimiter or a
	   new mode resets the reader so that the line is rescanned. */
	if (mode == ISTREAM_READ_LINE) {
		if (reader->mode == mode && reader->spliter == (unsigned char)value) return;
		reader->spliter = (unsigned char)value;
	} else if (mode == ISTREAM_READ_BLOCK) {
		/* The block size is updated even when block mode is already set, but only a mode change
		   resets the reader. */
		reader->need = value;
		if (reader->mode == mode) return;
	} else if (mode == ISTREAM_READ_BYTE) {
		if (reader->mode == mode) return;
	} else {
		IASSERT_FAIL("redorez/system/itoolbox", "mode == ISTREAM_READ_BYTE");
		return;
	}
	reader->mode = mode;
	async_reader_reset(reader);
}

void async_reader_limit(async_reader *reader, ilong maxline)
{
	reader->maxline = maxline > 0 ? maxline : ASYNC_READER_MAX_LINE;
}

void async_reader_feed(async_reader *reader, const void *data, ilong len)
{
	if (data && len > 0) ims_write(&reader->input, data, len);
}

static ilong async_reader_take_line(async_reader *reader, void *data, ilong maxsize)
{
	ilong len = ims_dsize(&reader->cache);
	if (data == NULL) {
		/* A peek marks the line complete and leaves it in the cache, so the next call with a
		   buffer returns the same line without scanning again. */
		reader->complete = 1;
		return len;
	}
	if (maxsize < len) {
		reader->complete = 1;
		return -2;
	}
	ims_read(&reader->cache, data, len);
	reader->complete = 0;
	return len;
}

ilong async_reader_read(async_reader *reader, void *data, ilong maxsize)
{
	ilong remain = ims_dsize(&reader->input);
	/* In byte and block modes a call with data NULL reports the ready size without consuming it,
	   and -2 also leaves the bytes in input. */
	if (reader->mode == ISTREAM_READ_BYTE) {
		if (remain < 1) return -1;
		if (data == NULL) return 1;
		if (maxsize < 1) return -2;
		ims_read(&reader->input, data, 1);
		return 1;
	}
	if (reader->mode == ISTREAM_READ_BLOCK) {
		if (remain < reader->need) return -1;
		if (data == NULL) return reader->need;
		if (maxsize < reader->need) return -2;
		ims_read(&reader->input, data, reader->need);
		return reader->need;
	}
	/* A line left by an earlier peek or by a too-small buffer waits in the cache, so it is handed
	   out before input is scanned again. */
	if (reader->complete) return async_reader_take_line(reader, data, maxsize);
	for (;;) {
		void *ptr;
		unsigned char *p, *hit;
		/* Only bytes up to and including the delimiter move into the cache, so the bytes after it
		   stay in input for the next line. */
		ilong n = ims_flat(&reader->input, &ptr);
		if (n <= 0) return -1;
		p = (unsigned char *)ptr;
		hit = (unsigned char *)memchr(p, reader->spliter, (size_t)n);
		if (hit) n = (ilong)(hit - p) + 1;
		ims_write(&reader->cache, p, n);
		ims_drop(&reader->input, n);
		/* a peer that never sends the delimiter must not grow us forever */
		if (ims_dsize(&reader->cache) > reader->maxline) {
			ims_clear(&reader->cache);
			return -3;
		}
		if (hit) return async_reader_take_line(reader, data, maxsize);
	}
}

void async_reader_clear(async_reader *reader)
{
	ims_clear(&reader->input);
	ims_clear(&reader->cache);
	reader->mode = ISTREAM_READ_BYTE;
	reader->complete = 0;
	reader->need = 0;
	reader->spliter = 10;
}

/* ------------------------------------------------------------------ */
/* select notify                                                        */
/* ------------------------------------------------------------------ */
struct select_notify {
	int fds[2]; /* pipe: read end, write end */
	int pending; /* a wake byte sits in the pipe */
	/* Guards pending together with the pipe write and the drain, so a wake and a wait always agree
	   on whether a byte is queued. */
	pthread_mutex_t lock_event;
	/* Held for a whole wait: it serialises concurrent waits and protects buffer and capacity. */
	pthread_mutex_t lock_select;
	/* Work memory reused across waits; it only grows. */
	char *buffer;
	long capacity;
};

/* non-blocking at both ends, so neither a wake nor a drain can block */
static int select_notify_pipe(int fds[2]) { return iplatform_pipe_nonblock(fds); }

select_notify *select_notify_new(void)
{
	select_notify *sn = (select_notify *)inetbase_malloc(sizeof(select_notify));
	if (sn == NULL) return NULL;
	if (select_notify_pipe(sn->fds) != 0) {
		inetbase_free(sn);
		return NULL;
	}
	sn->pending = 0;
	pthread_mutex_init(&sn->lock_event, NULL);
	pthread_mutex_init(&sn->lock_select, NULL);
	sn->buffer = NULL;
	sn->capacity = 0;
	return sn;
}

void select_notify_delete(select_notify *sn)
{
	if (sn == NULL) return;
	close(sn->fds[0]);
	close(sn->fds[1]);
	if (sn->buffer) inetbase_free(sn->buffer);
	pthread_mutex_destroy(&sn->lock_event);
	pthread_mutex_destroy(&sn->lock_select);
	inetbase_free(sn);
}

int select_notify_wait(select_notify *sn, const int *fds, const int *masks, int *results, int n,
                       long millisec)
{
	long m, need;
	int *wfds, *wmasks, *wresults, hr, i;
	if (n < 0) n = 0;
	pthread_mutex_lock(&sn->lock_select);
	/* Rounds n + 1 up to a multiple of 32: n = 0 or n = 31 gives 32 slots, n = 32 gives 64. */
	m = ((long)(n + 32) / 32) * 32; /* room for the n descriptors and the pipe */
	/* One block holds the descriptor, mask and result arrays of m ints each, followed by the poll
	   work area, whose size comes from isocket_poll_many_buf called with null arrays. */
	need = m * 3 * (long)sizeof(int) + isocket_poll_many_buf(NULL, NULL, NULL, (int)m, 0, NULL);
	if (need > sn->capacity) {
		char *buffer = (char *)inetbase_malloc((size_t)need);
		if (buffer == NULL) {
			pthread_mutex_unlock(&sn->lock_select);
			return -1000;
		}
		if (sn->buffer) inetbase_free(sn->buffer);
		sn->buffer = buffer;
		sn->capacity = need;
	}
	wfds = (int *)sn->buffer;
	wmasks = wfds + m;
	wresults = wmasks + m;
	for (i = 0; i < n; i++) {
		wfds[i] = fds[i];
		wmasks[i] = masks[i];
	}
	/* The pipe's read end sits after the caller's descriptors, so the caller's results are the
	   first n entries while the return value counts the pipe too. */
	wfds[n] = sn->fds[0];
	wmasks[n] = IPOLL_IN;
	hr = isocket_poll_many_buf(wfds, wmasks, wresults, n + 1, millisec, wresults + m);
	for (i = 0; i < n; i++) results[i] = wresults[i];
	pthread_mutex_lock(&sn->lock_event);
	/* The pipe holds at most one byte, because wake writes only while pending is clear, so a
	   single read empties it; the read is repeated only when a signal interrupted it. */
	if (sn->pending) {
		char drain[8];
		while (read(sn->fds[0], drain, sizeof(drain)) < 0 && errno == EINTR) {
		}
		sn->pending = 0;
	}
	pthread_mutex_unlock(&sn->lock_event);
	pthread_mutex_unlock(&sn->lock_select);
	return hr;
}

int select_notify_wake(select_notify *sn)
{
	int hr = 0;
	pthread_mutex_lock(&sn->lock_event);
	/* Only the first wake writes a byte; further wakes before the next drain return 0 without
	   touching the pipe. */
	if (!sn->pending) {
		char one = 1;
		ssize_t n = write(sn->fds[1], &one, 1);
		/* After a failed or short write pending stays clear, so a later wake tries again. */
		if (n == 1)
			sn->pending = 1;
		else
			hr = (int)n;
	}
	pthread_mutex_unlock(&sn->lock_event);
	return hr;
}

/* ------------------------------------------------------------------ */
/* helpers                                                              */
/* ------------------------------------------------------------------ */
static const char itoolbox_prefix[9] = {'C', 'G', 'T', 'Q', '8', '-', 'S', 'I', 'G'};

char *itoolbox_signature(char *out, const void *key, int keylen, const char *text, int textlen,
                         uint32_t value)
{
	HASH_MD5_CTX ctx;
	unsigned char raw[20];
	/* The value goes into raw[0..3] least significant byte first; the 16-byte digest fills
	   raw[4..19], and all 20 bytes are hex-encoded. */
	raw[0] = (unsigned char)(value & 0xff);
	raw[1] = (unsigned char)((value >> 8) & 0xff);
	raw[2] = (unsigned char)((value >> 16) & 0xff);
	raw[3] = (unsigned char)((value >> 24) & 0xff);
	/* A NULL text with a negative length hashes as empty. */
	if (textlen < 0) textlen = text ? (int)strlen(text) : 0;
	HASH_MD5_Init(&ctx, 0);
	HASH_MD5_Update(&ctx, itoolbox_prefix, sizeof(itoolbox_prefix));
	if (key && keylen > 0) HASH_MD5_Update(&ctx, key, (IUINT32)keylen);
	if (text && textlen > 0) HASH_MD5_Update(&ctx, text, (IUINT32)textlen);
	HASH_MD5_Update(&ctx, raw, 4);
	HASH_MD5_Final(&ctx, raw + 4);
	return HASH_DigestToHex(raw, 20, out);
}

uint32_t itoolbox_hex4(const char *text)
{
	uint32_t result = 0;
	int i;
	for (i = 0; i < 4; i++) {
		char c = text[i];
		uint32_t v = 0;
		if (c >= '0' && c <= '9')
			v = (uint32_t)(c - '0');
		else if (c >= 'a' && c <= 'f')
			v = (uint32_t)(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			v = (uint32_t)(c - 'A' + 10);
		/* Each digit fills the low nibble of its own byte: "1a2F" gives 0x01, 0x0A00, 0x020000 and
		   0x0F000000, together 0x0F020A01. */
		result |= v << (i * 8);
		/* Stops after a NUL so that a shorter string is not read past its end; "7" gives 0x07. */
		if (c == 0) break;
	}
	return result;
}

void iclock_pace_start(uint32_t *slot) { *slot = iclock(); }

int32_t iclock_pace_sleep(uint32_t *slot, uint32_t period)
{
	int32_t elapsed = itimediff(iclock(), *slot);
	int32_t result = 0;
	/* The slot moves one period on whether or not the call slept, so the schedule stays anchored.
	   With slot 1000, period 50 and clock 1030 the call sleeps 20. With clock 1120 it returns 120
	   at once and leaves slot 1050, so the following calls return without sleeping until the clock
	   is caught up. */
	if (elapsed < (int32_t)period)
		isleep((int)((int32_t)period - elapsed));
	else
		result = elapsed;
	*slot += period;
	return result;
}
