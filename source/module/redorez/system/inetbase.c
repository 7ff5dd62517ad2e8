/* Time base, sleep, internal locks and allocation hooks. */
#define _POSIX_C_SOURCE 200809L
#include "system/inetbase.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

void isleep(int millisecond)
{
	struct timespec ts, rem;
	if (millisecond <= 0) return;
	/* whole seconds apart so that long sleeps cannot overflow */
	ts.tv_sec = (time_t)(millisecond / 1000);
	/* Example: 2500 ms gives tv_sec 2 and tv_nsec 500000000. The remainder stays below one second,
	   which nanosleep requires of tv_nsec. A signal that interrupts the sleep resumes it with the
	   time that was left. */
	ts.tv_nsec = (long)(millisecond % 1000) * 1000000L;
	while (nanosleep(&ts, &rem) != 0 && errno == EINTR) ts = rem;
}

void itimeofday(IINT64 *sec, IINT64 *usec)
{
	struct timeval tv;
	/* With both outputs NULL the clock is not read at all. */
	if (sec == NULL && usec == NULL) return;
	gettimeofday(&tv, NULL);
	if (sec) *sec = (IINT64)tv.tv_sec;
	if (usec) *usec = (IINT64)tv.tv_usec;
}

IUINT64 iclock64(void)
{
	IINT64 s, u;
	itimeofday(&s, &u);
	/* Whole milliseconds, with the microseconds truncated: 12 s and 345678 us give 12345. */
	return (IUINT64)s * 1000u + (IUINT64)(u / 1000);
}

/* Keeps only the low 32 bits of the 64-bit millisecond count, so the value wraps. */
IUINT32 iclock(void) { return (IUINT32)(iclock64() & 0xfffffffful); }

IINT64 iclock_usec(void)
{
	IINT64 s, u;
	itimeofday(&s, &u);
	return s * 1000000 + u;
}

/*---------------------------------------------------------------------*/
/* internal mutex table                                                 */
/*---------------------------------------------------------------------*/
static pthread_mutex_t inetbase_table[INETBASE_MUTEX_COUNT];
static int inetbase_table_created = 0;
static pthread_mutex_t inetbase_table_lock = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t *inetbase_mutex(int index)
{
	/* Double-checked first use: the acquire load pairs with the release store below, so a thread
	   that sees the flag set also sees every mutex initialized. The table lock keeps two first
	   callers from initializing the table twice. */
	if (!__atomic_load_n(&inetbase_table_created, __ATOMIC_ACQUIRE)) {
		pthread_mutex_lock(&inetbase_table_lock);
		if (!__atomic_load_n(&inetbase_table_created, __ATOMIC_RELAXED)) {
			int i;
			for (i = 0; i < INETBASE_MUTEX_COUNT; i++) pthread_mutex_init(&inetbase_table[i], NULL);
			__atomic_store_n(&inetbase_table_created, 1, __ATOMIC_RELEASE);
		}
		pthread_mutex_unlock(&inetbase_table_lock);
	}
	/* The index is masked, so an out-of-range index folds onto a slot instead of reading past the
	   table. The mask needs INETBASE_MUTEX_COUNT to be a power of two. */
	return &inetbase_table[index & (INETBASE_MUTEX_COUNT - 1)];
}

/*---------------------------------------------------------------------*/
/* once flags                                                           */
/*---------------------------------------------------------------------*/
static pthread_mutex_t *ithread_once_mutex(int *flag)
{
	uintptr_t a = (uintptr_t)flag;
	/* Mixes address bits into 0..31, and the OR then moves the result into slots 32..63. Different
	   flags may share a mutex, which only makes them wait on each other. */
	int slot = (int)((((a >> 2) ^ (a >> 24) ^ (a >> 16)) & (INETBASE_SLOT_ONCE_COUNT - 1)) |
	                 INETBASE_SLOT_ONCE_FIRST);
	return inetbase_mutex(slot);
}

int ithread_once_state(int *flag)
{
	pthread_mutex_t *m = ithread_once_mutex(flag);
	int state;
	pthread_mutex_lock(m);
	state = *flag;
	pthread_mutex_unlock(m);
	return state;
}

void ithread_once(int *flag, void (*fn)(void))
{
	pthread_mutex_t *m = ithread_once_mutex(flag);
	if (ithread_once_state(flag) == ITHREAD_ONCE_DONE) return;
	pthread_mutex_lock(m);
	/* Only the caller that finds INIT runs fn. The shared mutex is released around fn, so fn can
	   use another once flag that hashes to the same slot without locking that mutex twice. */
	if (*flag == ITHREAD_ONCE_INIT) {
		*flag = ITHREAD_ONCE_RUNNING;
		pthread_mutex_unlock(m);
		if (fn) fn();
		pthread_mutex_lock(m);
		*flag = ITHREAD_ONCE_DONE;
		pthread_mutex_unlock(m);
		return;
	}
	/* Another caller is running fn, so this one polls every millisecond until the flag reads DONE. */
	pthread_mutex_unlock(m);
	while (ithread_once_state(flag) != ITHREAD_ONCE_DONE) isleep(1);
}

/*---------------------------------------------------------------------*/
/* allocation hooks                                                     */
/*---------------------------------------------------------------------*/
static void *(*inetbase_alloc_hook)(size_t) = NULL;
static void (*inetbase_free_hook)(void *) = NULL;

void *inetbase_malloc(size_t size)
{
	/* With no hook set, the C library allocator is used. */
	if (inetbase_alloc_hook) return inetbase_alloc_hook(size);
	return malloc(size);
}

void inetbase_free(void *ptr)
{
	if (inetbase_free_hook) {
		inetbase_free_hook(ptr);
		return;
	}
	free(ptr);
}

/* The two hooks are independent: a NULL argument leaves that side on the C library. */
void inetbase_set_allocator(void *(*alloc)(size_t), void (*release)(void *))
{
	inetbase_alloc_hook = alloc;
	inetbase_free_hook = release;
}
