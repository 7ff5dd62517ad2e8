/* select notify, signature, hex decoding and pacing. */
#define _GNU_SOURCE 1
#include "itoolbox.h"
#include "inetbase.h"
#include "inetsock.h"
#include "isecure.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

/* ------------------------------------------------------------------ */
/* select notify                                                        */
/* ------------------------------------------------------------------ */
struct select_notify {
	int fds[2];              /* pipe: read end, write end */
	int pending;             /* a wake byte sits in the pipe */
	pthread_mutex_t lock_event;
	pthread_mutex_t lock_select;
	char *buffer;
	long capacity;
};

/* non-blocking at both ends, so neither a wake nor a drain can block */
static int select_notify_pipe(int fds[2])
{
	return pipe2(fds, O_NONBLOCK | O_CLOEXEC);
}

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

int select_notify_wait(select_notify *sn, const int *fds, const int *masks,
                       int *results, int n, long millisec)
{
	long m, need;
	int *wfds, *wmasks, *wresults, hr, i;
	if (n < 0) n = 0;
	pthread_mutex_lock(&sn->lock_select);
	m = ((long)(n + 32) / 32) * 32;   /* room for the n descriptors and the pipe */
	need = m * 3 * (long)sizeof(int) +
	       isocket_poll_many_buf(NULL, NULL, NULL, (int)m, 0, NULL);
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
	wfds[n] = sn->fds[0];
	wmasks[n] = IPOLL_IN;
	hr = isocket_poll_many_buf(wfds, wmasks, wresults, n + 1, millisec, wresults + m);
	for (i = 0; i < n; i++) results[i] = wresults[i];
	pthread_mutex_lock(&sn->lock_event);
	if (sn->pending) {
		char drain[8];
		while (read(sn->fds[0], drain, sizeof(drain)) < 0 && errno == EINTR) {}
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
	if (!sn->pending) {
		char one = 1;
		ssize_t n = write(sn->fds[1], &one, 1);
		if (n == 1) sn->pending = 1;
		else hr = (int)n;
	}
	pthread_mutex_unlock(&sn->lock_event);
	return hr;
}

/* ------------------------------------------------------------------ */
/* helpers                                                              */
/* ------------------------------------------------------------------ */
static const char itoolbox_prefix[9] = {'C', 'G', 'T', 'Q', '8', '-', 'S', 'I', 'G'};

char *itoolbox_signature(char *out, const void *key, int keylen,
                         const char *text, int textlen, uint32_t value)
{
	HASH_MD5_CTX ctx;
	unsigned char raw[20];
	raw[0] = (unsigned char)(value & 0xff);
	raw[1] = (unsigned char)((value >> 8) & 0xff);
	raw[2] = (unsigned char)((value >> 16) & 0xff);
	raw[3] = (unsigned char)((value >> 24) & 0xff);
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
		if (c >= '0' && c <= '9') v = (uint32_t)(c - '0');
		else if (c >= 'a' && c <= 'f') v = (uint32_t)(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F') v = (uint32_t)(c - 'A' + 10);
		result |= v << (i * 8);
		if (c == 0) break;
	}
	return result;
}

void iclock_pace_start(uint32_t *slot) { *slot = iclock(); }

int32_t iclock_pace_sleep(uint32_t *slot, uint32_t period)
{
	int32_t elapsed = itimediff(iclock(), *slot);
	int32_t result = 0;
	if (elapsed < (int32_t)period) isleep((int)((int32_t)period - elapsed));
	else result = elapsed;
	*slot += period;
	return result;
}
