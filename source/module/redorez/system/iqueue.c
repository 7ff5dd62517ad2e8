/* Thread-safe queue of pointers: a semaphore counts the pointers and its
 * hooks move them through a paged memory stream under its lock. */
#include "system/ithread.h"
#include "system/imemdata.h"
#include "system/inetbase.h"
#include "system/inetcheck.h"

#include <stdint.h>
#include <string.h>

struct queue_safe {
	iposix_sem *sem;
	imstream_t stream; /* the stop flag lives in the semaphore, under its lock */
};

typedef struct {
	queue_safe *q;
	/* The caller's array of pointers that the hook copies from (put) or into (get, peek). */
	void *vec;
} queue_safe_ctx;

/* The stream holds the pointer values themselves, one pointer-sized record each. */
#define QUEUE_SAFE_ITEM ((ilong)sizeof(void *))

queue_safe *queue_safe_new(iposix_sem_t capacity)
{
	queue_safe *q = (queue_safe *)inetbase_malloc(sizeof(queue_safe));
	if (q == NULL) return NULL;
	/* A capacity of 0 asks for the largest count the semaphore type holds. */
	q->sem = iposix_sem_new(capacity ? capacity : UINT64_MAX);
	if (q->sem == NULL) {
		inetbase_free(q);
		return NULL;
	}
	ims_init(&q->stream, NULL, 4096, 4096);
	return q;
}

void queue_safe_delete(queue_safe *q)
{
	if (q == NULL) return;
	/* stops the queue, wakes every waiter and returns once none is left inside */
	iposix_sem_delete(q->sem);
	/* Only after iposix_sem_delete has returned, so no hook can still be touching the stream. */
	ims_destroy(&q->stream);
	inetbase_free(q);
}

static void queue_safe_hook_put(iposix_sem_t count, void *arg)
{
	queue_safe_ctx *ctx = (queue_safe_ctx *)arg;
	/* The hooks run inside the semaphore call with the count it passes, and move that many
	   pointer-sized records. */
	ilong need = (ilong)count * QUEUE_SAFE_ITEM;
	ilong hr = ims_write(&ctx->q->stream, ctx->vec, need);
	/* The stream must take the whole write; anything short stops the program. */
	ICHECK(hr == need);
}

static void queue_safe_hook_get(iposix_sem_t count, void *arg)
{
	queue_safe_ctx *ctx = (queue_safe_ctx *)arg;
	ilong need = (ilong)count * QUEUE_SAFE_ITEM;
	/* Reading removes the pointers from the stream, where peek below leaves them in place. */
	ilong hr = ims_read(&ctx->q->stream, ctx->vec, need);
	ICHECK(hr == need);
}

static void queue_safe_hook_peek(iposix_sem_t count, void *arg)
{
	queue_safe_ctx *ctx = (queue_safe_ctx *)arg;
	ilong need = (ilong)count * QUEUE_SAFE_ITEM;
	ilong hr = ims_peek(&ctx->q->stream, ctx->vec, need);
	ICHECK(hr == need);
}

int queue_safe_put_vec(queue_safe *q, void *const *vec, int n, long millisec)
{
	queue_safe_ctx ctx;
	/* A count of zero or less returns 0 without touching the semaphore. */
	if (n <= 0) return 0;
	ctx.q = q;
	ctx.vec = (void *)vec;
	return (int)iposix_sem_post(q->sem, (iposix_sem_t)n, millisec, queue_safe_hook_put, &ctx);
}

int queue_safe_get_vec(queue_safe *q, void **vec, int n, long millisec)
{
	queue_safe_ctx ctx;
	if (n <= 0) return 0;
	ctx.q = q;
	ctx.vec = vec;
	return (int)iposix_sem_wait(q->sem, (iposix_sem_t)n, millisec, queue_safe_hook_get, &ctx);
}

int queue_safe_peek_vec(queue_safe *q, void **vec, int n, long millisec)
{
	queue_safe_ctx ctx;
	if (n <= 0) return 0;
	ctx.q = q;
	ctx.vec = vec;
	return (int)iposix_sem_peek(q->sem, (iposix_sem_t)n, millisec, queue_safe_hook_peek, &ctx);
}

int queue_safe_put(queue_safe *q, void *ptr, long millisec)
{
	return queue_safe_put_vec(q, &ptr, 1, millisec);
}

int queue_safe_get(queue_safe *q, void **ptr, long millisec)
{
	return queue_safe_get_vec(q, ptr, 1, millisec);
}

int queue_safe_peek(queue_safe *q, void **ptr, long millisec)
{
	return queue_safe_peek_vec(q, ptr, 1, millisec);
}

/* The semaphore's value is the number of pointers queued. */
iposix_sem_t queue_safe_size(queue_safe *q) { return iposix_sem_value(q->sem); }
