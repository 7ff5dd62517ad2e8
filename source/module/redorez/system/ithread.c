/* Thread object and waitable objects. */
#include "system/ithread.h"
#include "system/inetbase.h"
#include "system/inetcheck.h"
#include "system/iplatform.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <time.h>

/* monotonic milliseconds: waits are not disturbed by wall-clock steps */
static int64_t iposix_now(void) { return iplatform_now_ms(); }

/* Caps each single wait at IPOSIX_WAIT_SLICE, so long waits re-check the clock in pieces and the
   value fits in a long. */
static long iposix_slice(int64_t left) { return left > IPOSIX_WAIT_SLICE ? IPOSIX_WAIT_SLICE : (long)left; }

/* ------------------------------------------------------------------ */
/* plain threads                                                        */
/* ------------------------------------------------------------------ */
int ithread_create(pthread_t *id, void *(*fn)(void *), void *arg)
{
	/* Any creation error becomes -1, while join and detach pass the raw pthread result through. */
	return pthread_create(id, NULL, fn, arg) == 0 ? 0 : -1;
}

void ithread_exit(void) { pthread_exit(NULL); }
int ithread_join(pthread_t id) { return pthread_join(id, NULL); }
int ithread_detach(pthread_t id) { return pthread_detach(id); }

int ithread_cancel(pthread_t id)
{
	/* The pthread_cancel result is ignored, so this always reports 0. */
	pthread_cancel(id);
	return 0;
}

/* ------------------------------------------------------------------ */
/* condition variable                                                   */
/* ------------------------------------------------------------------ */
struct iposix_cond {
	pthread_cond_t cond;
};

iposix_cond *iposix_cond_new(void)
{
	iposix_cond *cond = (iposix_cond *)inetbase_malloc(sizeof(iposix_cond));
	if (cond == NULL) return NULL;
	if (iplatform_cond_init(&cond->cond) != 0) {
		inetbase_free(cond);
		return NULL;
	}
	return cond;
}

void iposix_cond_delete(iposix_cond *cond)
{
	if (cond == NULL) return;
	pthread_cond_destroy(&cond->cond);
	inetbase_free(cond);
}

int iposix_cond_wait_time(iposix_cond *cond, pthread_mutex_t *mutex, long millisec)
{
	/* A negative timeout waits without limit and reports 1; otherwise the platform helper's result
	   is returned. */
	if (millisec < 0) {
		pthread_cond_wait(&cond->cond, mutex);
		return 1;
	}
	return iplatform_cond_wait_ms(&cond->cond, mutex, millisec);
}

int iposix_cond_wait(iposix_cond *cond, pthread_mutex_t *mutex)
{
	return iposix_cond_wait_time(cond, mutex, -1);
}

void iposix_cond_wake(iposix_cond *cond) { pthread_cond_signal(&cond->cond); }
void iposix_cond_wake_all(iposix_cond *cond) { pthread_cond_broadcast(&cond->cond); }

/* Waits on cond until `deadline` (a monotonic time, or < 0 for none) in
 * slices; returns 0 once the deadline has passed, else 1. Callers loop on
 * their own predicate. */
static int iposix_wait_until(iposix_cond *cond, pthread_mutex_t *mutex, int64_t deadline)
{
	int64_t left;
	if (deadline < 0) {
		iposix_cond_wait(cond, mutex);
		return 1;
	}
	left = deadline - iposix_now();
	/* A deadline already passed returns 0 without waiting, so every waiting loop built on this
	   ends. */
	if (left <= 0) return 0;
	iposix_cond_wait_time(cond, mutex, iposix_slice(left));
	return 1;
}

/* Converts a relative timeout into an absolute monotonic time, or -1 for none; a timeout of 0
   gives a deadline of now, which has already expired. */
static int64_t iposix_deadline(long millisec) { return millisec < 0 ? -1 : iposix_now() + millisec; }

/* ------------------------------------------------------------------ */
/* event                                                                */
/* ------------------------------------------------------------------ */
struct iposix_event {
	iposix_cond *cond;
	pthread_mutex_t mutex;
	/* Auto-reset flag: a successful wait clears it again. */
	int signal;
};

iposix_event *iposix_event_new(void)
{
	iposix_event *event = (iposix_event *)inetbase_malloc(sizeof(iposix_event));
	if (event == NULL) return NULL;
	event->cond = iposix_cond_new();
	if (event->cond == NULL) {
		inetbase_free(event);
		return NULL;
	}
	pthread_mutex_init(&event->mutex, NULL);
	event->signal = 0;
	return event;
}

void iposix_event_delete(iposix_event *event)
{
	if (event == NULL) return;
	iposix_cond_delete(event->cond);
	pthread_mutex_destroy(&event->mutex);
	inetbase_free(event);
}

void iposix_event_set(iposix_event *event)
{
	ICHECK(event && event->cond);
	pthread_mutex_lock(&event->mutex);
	event->signal = 1;
	/* All waiters wake, but the first to re-take the mutex clears signal, so each set releases one
	   waiter while the rest keep waiting. */
	iposix_cond_wake_all(event->cond);
	pthread_mutex_unlock(&event->mutex);
}

void iposix_event_reset(iposix_event *event)
{
	ICHECK(event && event->cond);
	pthread_mutex_lock(&event->mutex);
	event->signal = 0;
	pthread_mutex_unlock(&event->mutex);
}

int iposix_event_wait(iposix_event *event, long millisec)
{
	int result;
	ICHECK(event && event->cond);
	pthread_mutex_lock(&event->mutex);
	/* A timeout of 0 only polls the flag without sleeping. */
	if (millisec != 0 && !event->signal) {
		if (millisec < 0) {
			while (!event->signal) iposix_cond_wait(event->cond, &event->mutex);
		} else {
			int64_t deadline = iposix_deadline(millisec);
			while (!event->signal && iposix_wait_until(event->cond, &event->mutex, deadline)) {
			}
		}
	}
	/* Reports 1 when the flag was seen and 0 on timeout, consuming the flag either way. */
	result = event->signal;
	event->signal = 0;
	pthread_mutex_unlock(&event->mutex);
	return result;
}

/* ------------------------------------------------------------------ */
/* reader/writer lock                                                   */
/* ------------------------------------------------------------------ */
struct iposix_rwlock {
	pthread_mutex_t mutex;
	iposix_cond *readers;
	iposix_cond *writers;
	int reader_inside;
	int writer_inside;
	int reader_waiting;
	int writer_waiting;
};

iposix_rwlock *iposix_rwlock_new(void)
{
	iposix_rwlock *rw = (iposix_rwlock *)inetbase_malloc(sizeof(iposix_rwlock));
	if (rw == NULL) return NULL;
	rw->readers = iposix_cond_new();
	rw->writers = iposix_cond_new();
	if (rw->readers == NULL || rw->writers == NULL) {
		iposix_cond_delete(rw->readers);
		iposix_cond_delete(rw->writers);
		inetbase_free(rw);
		return NULL;
	}
	pthread_mutex_init(&rw->mutex, NULL);
	rw->reader_inside = rw->writer_inside = 0;
	rw->reader_waiting = rw->writer_waiting = 0;
	return rw;
}

void iposix_rwlock_delete(iposix_rwlock *rw)
{
	if (rw == NULL) return;
	iposix_cond_delete(rw->readers);
	iposix_cond_delete(rw->writers);
	pthread_mutex_destroy(&rw->mutex);
	inetbase_free(rw);
}

void iposix_rwlock_w_lock(iposix_rwlock *rw)
{
	pthread_mutex_lock(&rw->mutex);
	/* A writer enters only with no writer and no reader inside. */
	while (rw->writer_inside || rw->reader_inside > 0) {
		rw->writer_waiting++;
		iposix_cond_wait(rw->writers, &rw->mutex);
		rw->writer_waiting--;
	}
	rw->writer_inside = 1;
	pthread_mutex_unlock(&rw->mutex);
}

void iposix_rwlock_w_unlock(iposix_rwlock *rw)
{
	pthread_mutex_lock(&rw->mutex);
	rw->writer_inside = 0;
	/* A waiting writer is woken before any reader, and readers are woken all together only when no
	   writer waits. */
	if (rw->writer_waiting > 0)
		iposix_cond_wake(rw->writers);
	else if (rw->reader_waiting > 0)
		iposix_cond_wake_all(rw->readers);
	pthread_mutex_unlock(&rw->mutex);
}

void iposix_rwlock_r_lock(iposix_rwlock *rw)
{
	pthread_mutex_lock(&rw->mutex);
	/* Readers also hold back while any writer waits, so a queued writer goes ahead of new readers. */
	while (rw->writer_inside || rw->writer_waiting > 0) {
		rw->reader_waiting++;
		iposix_cond_wait(rw->readers, &rw->mutex);
		rw->reader_waiting--;
	}
	rw->reader_inside++;
	pthread_mutex_unlock(&rw->mutex);
}

void iposix_rwlock_r_unlock(iposix_rwlock *rw)
{
	pthread_mutex_lock(&rw->mutex);
	rw->reader_inside--;
	/* Only the last reader out wakes a writer; waiting readers need no wake here, because they
	   wait only on writers. */
	if (rw->reader_inside == 0 && rw->writer_waiting > 0) iposix_cond_wake(rw->writers);
	pthread_mutex_unlock(&rw->mutex);
}

/* ------------------------------------------------------------------ */
/* timer                                                                */
/* ------------------------------------------------------------------ */
struct iposix_timer {
	iposix_cond *cond;
	pthread_mutex_t mutex;
	int64_t start;
	int64_t next;
	int state; /* 1 armed, 0 stopped */
	int periodic;
	int signal;
	uint32_t period;
};

iposix_timer *iposix_timer_new(void)
{
	iposix_timer *timer = (iposix_timer *)inetbase_malloc(sizeof(iposix_timer));
	if (timer == NULL) return NULL;
	timer->cond = iposix_cond_new();
	if (timer->cond == NULL) {
		inetbase_free(timer);
		return NULL;
	}
	pthread_mutex_init(&timer->mutex, NULL);
	timer->start = timer->next = 0;
	timer->state = 0;
	timer->periodic = 0;
	timer->signal = 0;
	timer->period = 0;
	return timer;
}

void iposix_timer_delete(iposix_timer *timer)
{
	if (timer == NULL) return;
	iposix_cond_delete(timer->cond);
	pthread_mutex_destroy(&timer->mutex);
	inetbase_free(timer);
}

int iposix_timer_start(iposix_timer *timer, uint32_t period, int periodic)
{
	if (timer == NULL) return -1;
	pthread_mutex_lock(&timer->mutex);
	/* The next tick is start + period milliseconds; waiters are woken so they re-compute their
	   sleep against the new schedule. */
	timer->start = iposix_now();
	timer->next = timer->start + period;
	timer->period = period;
	timer->periodic = periodic;
	timer->state = 1;
	iposix_cond_wake_all(timer->cond);
	pthread_mutex_unlock(&timer->mutex);
	return 0;
}

void iposix_timer_stop(iposix_timer *timer)
{
	if (timer == NULL) return;
	pthread_mutex_lock(&timer->mutex);
	timer->state = 0;
	iposix_cond_wake_all(timer->cond);
	pthread_mutex_unlock(&timer->mutex);
}

/* Returns 1 on a tick or on an explicit signal, and 0 when the deadline passes. While stopped, it
   sleeps until the deadline, a signal or a restart, so with no timeout it can wait indefinitely. */
int iposix_timer_wait_time(iposix_timer *timer, long millisec)
{
	int64_t deadline;
	int result = 0;
	if (timer == NULL) return 0;
	deadline = iposix_deadline(millisec);
	pthread_mutex_lock(&timer->mutex);
	for (;;) {
		int64_t now = iposix_now();
		if (timer->signal) {
			timer->signal = 0;
			result = 1;
			break;
		}
		if (timer->state) {
			int64_t until;
			/* after a long stall fire once, not in a burst */
			if (now - timer->next > (int64_t)timer->period * 1000) timer->next = now;
			if (now >= timer->next) {
				/* A one-shot timer disarms after firing; a periodic one advances by exactly one
				   period. */
				if (timer->periodic)
					timer->next += timer->period;
				else
					timer->state = 0;
				result = 1;
				break;
			}
			if (deadline >= 0 && now >= deadline) break;
			/* Sleeps toward whichever comes first, the caller's deadline or the next tick, in
			   slices. */
			until = (deadline >= 0 && deadline < timer->next) ? deadline : timer->next;
			iposix_cond_wait_time(timer->cond, &timer->mutex, iposix_slice(until - now));
		} else {
			if (!iposix_wait_until(timer->cond, &timer->mutex, deadline)) break;
		}
	}
	pthread_mutex_unlock(&timer->mutex);
	return result;
}

int iposix_timer_wait(iposix_timer *timer) { return iposix_timer_wait_time(timer, -1); }

void iposix_timer_signal(iposix_timer *timer)
{
	if (timer == NULL) return;
	pthread_mutex_lock(&timer->mutex);
	timer->signal = 1;
	iposix_cond_wake_all(timer->cond);
	pthread_mutex_unlock(&timer->mutex);
}

void iposix_timer_reset(iposix_timer *timer)
{
	if (timer == NULL) return;
	pthread_mutex_lock(&timer->mutex);
	/* Clears only a pending signal; the armed schedule is untouched. */
	timer->signal = 0;
	pthread_mutex_unlock(&timer->mutex);
}

/* ------------------------------------------------------------------ */
/* semaphore                                                            */
/* ------------------------------------------------------------------ */
struct iposix_sem {
	iposix_sem_t value;
	iposix_sem_t maximum;
	pthread_mutex_t mutex;
	iposix_cond *cond_not_full;
	iposix_cond *cond_not_empty;
	iposix_cond *cond_idle; /* signalled when the last caller leaves a stopped one */
	int stopped;
	int inside; /* callers inside post, wait or peek */
};

iposix_sem *iposix_sem_new(iposix_sem_t maximum)
{
	iposix_sem *sem = (iposix_sem *)inetbase_malloc(sizeof(iposix_sem));
	if (sem == NULL) return NULL;
	sem->cond_not_full = iposix_cond_new();
	sem->cond_not_empty = iposix_cond_new();
	sem->cond_idle = iposix_cond_new();
	if (!sem->cond_not_full || !sem->cond_not_empty || !sem->cond_idle) {
		iposix_cond_delete(sem->cond_not_full);
		iposix_cond_delete(sem->cond_not_empty);
		iposix_cond_delete(sem->cond_idle);
		inetbase_free(sem);
		return NULL;
	}
	pthread_mutex_init(&sem->mutex, NULL);
	sem->value = 0;
	sem->maximum = maximum;
	sem->stopped = 0;
	sem->inside = 0;
	return sem;
}

/* Freeing memory that waiters still sleep in would be a use after free:
 * stop the semaphore, wake everybody and wait until all have left. */
void iposix_sem_delete(iposix_sem *sem)
{
	if (sem == NULL) return;
	pthread_mutex_lock(&sem->mutex);
	sem->stopped = 1;
	iposix_cond_wake_all(sem->cond_not_full);
	iposix_cond_wake_all(sem->cond_not_empty);
	while (sem->inside > 0) iposix_cond_wait(sem->cond_idle, &sem->mutex);
	pthread_mutex_unlock(&sem->mutex);
	iposix_cond_delete(sem->cond_not_full);
	iposix_cond_delete(sem->cond_not_empty);
	iposix_cond_delete(sem->cond_idle);
	pthread_mutex_destroy(&sem->mutex);
	inetbase_free(sem);
}

enum { ISEM_POST, ISEM_WAIT, ISEM_PEEK };

/* value stays within 0 to maximum. Post adds up to n, limited by free room; wait removes up to n;
   peek reports up to n without removing. Each blocks only while nothing at all can move. Example:
   maximum 10, value 7, post of 5 moves 3 and leaves value 10. The return is the count moved, 0 on
   timeout, stop or n of 0. The hook runs while the mutex is held, with the count moved. */
static iposix_sem_t iposix_sem_op(iposix_sem *sem, int op, iposix_sem_t n, long millisec,
                                  iposix_sem_hook hook, void *arg)
{
	iposix_sem_t moved = 0;
	int64_t deadline;
	iposix_cond *cond;
	if (n == 0) return 0;
	deadline = iposix_deadline(millisec);
	/* Posters wait for room, and wait and peek wait for content. */
	cond = (op == ISEM_POST) ? sem->cond_not_full : sem->cond_not_empty;
	pthread_mutex_lock(&sem->mutex);
	/* Counting callers inside lets delete wait until no thread still sleeps in this object. */
	sem->inside++;
	for (;;) {
		int blocked = (op == ISEM_POST) ? (sem->value >= sem->maximum) : (sem->value == 0);
		if (sem->stopped || !blocked || millisec == 0) break;
		if (!iposix_wait_until(cond, &sem->mutex, deadline)) break;
	}
	if (!sem->stopped) {
		if (op == ISEM_POST && sem->value < sem->maximum) {
			iposix_sem_t room = sem->maximum - sem->value;
			moved = n < room ? n : room;
			sem->value += moved;
			if (hook) hook(moved, arg);
			/* Every waiter wakes and re-checks, so several can share what was just posted. */
			iposix_cond_wake_all(sem->cond_not_empty);
		} else if (op != ISEM_POST && sem->value > 0) {
			moved = n < sem->value ? n : sem->value;
			if (hook) hook(moved, arg);
			if (op == ISEM_WAIT) {
				sem->value -= moved;
				iposix_cond_wake_all(sem->cond_not_full);
			}
		}
	}
	sem->inside--;
	/* The last caller to leave a stopped semaphore lets delete proceed. */
	if (sem->stopped && sem->inside == 0) iposix_cond_wake_all(sem->cond_idle);
	pthread_mutex_unlock(&sem->mutex);
	return moved;
}

iposix_sem_t iposix_sem_post(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg)
{
	return iposix_sem_op(sem, ISEM_POST, n, millisec, hook, arg);
}

iposix_sem_t iposix_sem_wait(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg)
{
	return iposix_sem_op(sem, ISEM_WAIT, n, millisec, hook, arg);
}

iposix_sem_t iposix_sem_peek(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg)
{
	return iposix_sem_op(sem, ISEM_PEEK, n, millisec, hook, arg);
}

iposix_sem_t iposix_sem_value(iposix_sem *sem)
{
	iposix_sem_t value;
	pthread_mutex_lock(&sem->mutex);
	value = sem->value;
	pthread_mutex_unlock(&sem->mutex);
	return value;
}

/* ------------------------------------------------------------------ */
/* thread object                                                        */
/* ------------------------------------------------------------------ */
#define IPOSIX_THREAD_MAGIC 0x11223344u

struct iposix_thread {
	int state;
	int priority;
	int stacksize;
	pthread_mutex_t lock; /* state, target, attributes, system id */
	pthread_mutex_t lock_signal;
	iposix_thread_proc target;
	iposix_event *event; /* set by the new thread once it runs */
	iposix_cond *cond; /* broadcast whenever the thread stops */
	void *user;
	int signal;
	int keep_running;
	pthread_attr_t attr;
	int attr_live;
	pthread_t ptid;
	int has_ptid;
	/* Under lock: a system thread still runs on this object. A cancel
	 * marks the object stopped at once, but its thread goes on until its
	 * next cancellation point; until then the object is neither started
	 * again nor freed. */
	int alive;
	int orphaned; /* deleted while alive: the thread frees it */
	uint32_t magic;
	char name[64];
};

static pthread_key_t iposix_thread_key;
static volatile int iposix_thread_key_state = 0; /* 0, 1 creating, 100 done */

static int iposix_thread_key_init(void)
{
	int ok = 1;
	/* State 0 means not created, 1 means being created and 100 means ready; a failed creation
	   resets to 0 so a later call tries again. */
	if (__atomic_load_n(&iposix_thread_key_state, __ATOMIC_ACQUIRE) == 100) return 0;
	pthread_mutex_lock(inetbase_mutex(INETBASE_SLOT_THREAD_KEY));
	if (__atomic_load_n(&iposix_thread_key_state, __ATOMIC_ACQUIRE) == 0) {
		__atomic_store_n(&iposix_thread_key_state, 1, __ATOMIC_RELEASE);
		ok = pthread_key_create(&iposix_thread_key, NULL) == 0;
		__atomic_store_n(&iposix_thread_key_state, ok ? 100 : 0, __ATOMIC_RELEASE);
	}
	pthread_mutex_unlock(inetbase_mutex(INETBASE_SLOT_THREAD_KEY));
	while (ok && __atomic_load_n(&iposix_thread_key_state, __ATOMIC_ACQUIRE) == 1) isleep(10);
	return __atomic_load_n(&iposix_thread_key_state, __ATOMIC_ACQUIRE) == 100 ? 0 : -1;
}

/* State and keep_running are read from other threads without the lock, so they use atomic loads
   and stores. */
static int ith_state(const iposix_thread *t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE); }
static void ith_set_state(iposix_thread *t, int s) { __atomic_store_n(&t->state, s, __ATOMIC_RELEASE); }
static int ith_keep(const iposix_thread *t) { return __atomic_load_n(&t->keep_running, __ATOMIC_ACQUIRE); }
static void ith_set_keep(iposix_thread *t, int k) { __atomic_store_n(&t->keep_running, k, __ATOMIC_RELEASE); }

iposix_thread *iposix_thread_new(iposix_thread_proc target, void *user, const char *name)
{
	iposix_thread *thread;
	int old;
	/* Sets deferred cancellation on the calling thread, not on the thread to be started. */
	if (pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old) != 0) return NULL;
	if (target == NULL) return NULL;
	if (iposix_thread_key_init() != 0) return NULL;
	thread = (iposix_thread *)inetbase_malloc(sizeof(iposix_thread));
	if (thread == NULL) return NULL;
	memset(thread, 0, sizeof(*thread));
	thread->event = iposix_event_new();
	thread->cond = iposix_cond_new();
	if (thread->event == NULL || thread->cond == NULL) {
		iposix_event_delete(thread->event);
		iposix_cond_delete(thread->cond);
		inetbase_free(thread);
		return NULL;
	}
	pthread_mutex_init(&thread->lock, NULL);
	pthread_mutex_init(&thread->lock_signal, NULL);
	/* A new object starts stopped, with priority level 1 and a 1 MiB stack; the name is cut to 63
	   characters. */
	thread->state = IPOSIX_THREAD_STATE_STOP;
	thread->priority = 1;
	thread->stacksize = 1024 * 1024;
	thread->target = target;
	thread->user = user;
	thread->signal = 0;
	thread->keep_running = 1;
	thread->attr_live = 0;
	thread->has_ptid = 0;
	thread->magic = IPOSIX_THREAD_MAGIC;
	if (name == NULL) name = "NonameThread";
	strncpy(thread->name, name, sizeof(thread->name) - 1);
	thread->name[sizeof(thread->name) - 1] = 0;
	return thread;
}

static void ith_attr_destroy(iposix_thread *thread)
{
	if (thread->attr_live) {
		pthread_attr_destroy(&thread->attr);
		thread->attr_live = 0;
	}
}

static void ith_free(iposix_thread *thread)
{
	iposix_event_delete(thread->event);
	iposix_cond_delete(thread->cond);
	pthread_mutex_destroy(&thread->lock);
	pthread_mutex_destroy(&thread->lock_signal);
	/* Zeroing clears magic and target before the memory is released. */
	memset(thread, 0, sizeof(*thread));
	inetbase_free(thread);
}

/* The thread's last touch of its object: at the end of the loop, or as a
 * cancellation unwinds it. */
static void ith_body_end(void *arg)
{
	iposix_thread *thread = (iposix_thread *)arg;
	int orphaned;
	pthread_mutex_lock(&thread->lock);
	thread->has_ptid = 0;
	ith_attr_destroy(thread);
	ith_set_keep(thread, 0);
	ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
	thread->alive = 0;
	/* Copied under the lock, because once the lock drops a deleter waiting on alive may free the
	   object. */
	orphaned = thread->orphaned;
	iposix_cond_wake_all(thread->cond);
	pthread_mutex_unlock(&thread->lock);
	/* the object may be freed from here on */
	if (orphaned) {
		/* Clears this thread's key value so it never refers to freed memory. */
		pthread_setspecific(iposix_thread_key, NULL);
		ith_free(thread);
	}
}

static void *iposix_thread_body(void *arg)
{
	iposix_thread *thread = (iposix_thread *)arg;
	pthread_setspecific(iposix_thread_key, thread);
	/* If the key cannot be set, the thread reports STOP through the event and exits; the starter
	   sees the state is not RUNNING and returns -7. */
	if (pthread_getspecific(iposix_thread_key) != thread) {
		/* the starter waits under the lock: it clears alive itself */
		ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
		iposix_event_set(thread->event);
		return NULL;
	}
	/* ith_body_end runs on the normal exit through pop(1) and also during cancellation unwinding. */
	pthread_cleanup_push(ith_body_end, thread);
	ith_set_state(thread, IPOSIX_THREAD_STATE_RUNNING);
	iposix_event_set(thread->event);
	/* The target is called again and again while keep_running holds; returning 0 ends the loop.
	   Deferred cancellation acts only at cancellation points inside the target. */
	while (ith_keep(thread)) {
		if (thread->target(thread->user) == 0) {
			ith_set_keep(thread, 0);
			break;
		}
	}
	pthread_cleanup_pop(1);
	return NULL;
}

/* sets a level within the thread's own class; the result is ignored */
static void ith_apply_priority(iposix_thread *thread)
{
	struct sched_param sp;
	int policy, lo, hi, level = thread->priority, prio;
	if (pthread_getschedparam(thread->ptid, &policy, &sp) != 0) return;
	lo = sched_get_priority_min(policy);
	hi = sched_get_priority_max(policy);
	if (lo < 0 || hi < 0) return;
	if (level < 0) level = 0;
	if (level > 4) level = 4;
	/* Maps levels 0 to 4 onto the policy's range. Example: with a range of 1 to 99 the levels give
	   2, 50, 96, 97 and 98; a range of 0 to 0 clamps every level to 0. */
	switch (level) {
	case 0:
		prio = lo + 1;
		break;
	case 1:
		prio = (lo + hi) / 2;
		break;
	case 2:
		prio = hi - 3;
		break;
	case 3:
		prio = hi - 2;
		break;
	default:
		prio = hi - 1;
		break;
	}
	if (prio < lo) prio = lo;
	if (prio > hi) prio = hi;
	sp.sched_priority = prio;
	pthread_setschedparam(thread->ptid, policy, &sp);
}

int iposix_thread_start(iposix_thread *thread)
{
	if (thread == NULL) return -1;
	if (thread->target == NULL) return -2;
	pthread_mutex_lock(&thread->lock);
	/* target is checked again under the lock, because delete clears it while holding the lock. */
	if (thread->target == NULL) {
		pthread_mutex_unlock(&thread->lock);
		return -4;
	}
	/* Refuses with -3 while running, and also while a cancelled thread is still alive on this
	   object. */
	if (ith_state(thread) != IPOSIX_THREAD_STATE_STOP || thread->alive) {
		pthread_mutex_unlock(&thread->lock);
		return -3;
	}
	iposix_event_reset(thread->event);
	ith_set_state(thread, IPOSIX_THREAD_STATE_STARTING);
	ith_set_keep(thread, 1);
	if (pthread_attr_init(&thread->attr) != 0) {
		ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
		pthread_mutex_unlock(&thread->lock);
		return -5;
	}
	thread->attr_live = 1;
	thread->alive = 1;
	/* The thread is detached, so completion is tracked through state and cond rather than by
	   joining the system thread. */
	if (pthread_attr_setdetachstate(&thread->attr, PTHREAD_CREATE_DETACHED) != 0 ||
	    pthread_attr_setstacksize(&thread->attr, (size_t)thread->stacksize) != 0 ||
	    pthread_create(&thread->ptid, &thread->attr, iposix_thread_body, thread) != 0) {
		thread->has_ptid = 0;
		thread->alive = 0;
		ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
		ith_attr_destroy(thread);
		pthread_mutex_unlock(&thread->lock);
		return -6;
	}
	thread->has_ptid = 1;
	/* Waits up to 10 seconds, still holding the lock, for the new thread to report RUNNING or
	   STOP; the thread takes the lock only in ith_body_end, after reporting. */
	iposix_event_wait(thread->event, 10000);
	/* Still STARTING means no report came in time: the thread is cancelled and alive stays set
	   until its own cleanup clears it. */
	if (ith_state(thread) != IPOSIX_THREAD_STATE_RUNNING) {
		/* A thread that reported and stopped by itself has already ended:
		 * cancelling its id would touch a thread that no longer exists. */
		if (ith_state(thread) == IPOSIX_THREAD_STATE_STARTING)
			pthread_cancel(thread->ptid);
		else
			thread->alive = 0;
		thread->has_ptid = 0;
		ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
		ith_attr_destroy(thread);
		pthread_mutex_unlock(&thread->lock);
		return -7;
	}
	/* Priority is applied only once the thread has been confirmed running. */
	ith_apply_priority(thread);
	pthread_mutex_unlock(&thread->lock);
	return 0;
}

int iposix_thread_join(iposix_thread *thread, long millisec)
{
	int64_t deadline;
	int hr = 0;
	if (thread == NULL) return -1;
	if (thread->target == NULL) return -2;
	/* A thread joining itself while running would never see STOP, so this returns -4 instead of
	   waiting. */
	if (iposix_thread_key_init() == 0 && pthread_getspecific(iposix_thread_key) == thread &&
	    ith_state(thread) != IPOSIX_THREAD_STATE_STOP)
		return -4;
	pthread_mutex_lock(&thread->lock);
	if (thread->target == NULL) {
		pthread_mutex_unlock(&thread->lock);
		return -3;
	}
	deadline = iposix_deadline(millisec);
	/* Waits for STOP, which ith_body_end and cancel broadcast on cond; join does not ask the
	   thread to stop, so callers call stop first. On timeout the result is -6. */
	while (ith_state(thread) != IPOSIX_THREAD_STATE_STOP) {
		if (!iposix_wait_until(thread->cond, &thread->lock, deadline)) break;
	}
	if (ith_state(thread) == IPOSIX_THREAD_STATE_STOP) ith_attr_destroy(thread);
	iposix_cond_wake_all(thread->cond);
	if (ith_state(thread) != IPOSIX_THREAD_STATE_STOP) hr = -6;
	pthread_mutex_unlock(&thread->lock);
	return hr;
}

int iposix_thread_cancel(iposix_thread *thread)
{
	int hr = 0;
	if (thread == NULL) return -1;
	if (thread->target == NULL) return -2;
	pthread_mutex_lock(&thread->lock);
	if (thread->target == NULL) {
		pthread_mutex_unlock(&thread->lock);
		return -3;
	}
	/* keep_running is cleared too, so if the target returns before a cancellation point the loop
	   still ends. */
	ith_set_keep(thread, 0);
	if (ith_state(thread) != IPOSIX_THREAD_STATE_STOP) {
		ICHECK(thread->has_ptid);
		if (pthread_cancel(thread->ptid) != 0) {
			hr = -4;
		} else {
			thread->has_ptid = 0;
			ith_attr_destroy(thread);
			/* The object reads as stopped at once, but alive stays set until the system thread
			   unwinds, so start refuses it and delete hands it to the thread. */
			ith_set_state(thread, IPOSIX_THREAD_STATE_STOP);
			iposix_cond_wake_all(thread->cond);
		}
	}
	pthread_mutex_unlock(&thread->lock);
	return hr;
}

void iposix_thread_delete(iposix_thread *thread)
{
	int notstop;
	if (thread == NULL || thread->target == NULL) return;
	ICHECK(ith_state(thread) == IPOSIX_THREAD_STATE_STOP);
	/* The thread is told to stop, and then the join waits without limit for STOP. */
	ith_set_keep(thread, 0);
	iposix_thread_join(thread, -1);
	pthread_mutex_lock(&thread->lock);
	notstop = ith_state(thread) != IPOSIX_THREAD_STATE_STOP;
	ICHECK(notstop == 0);
	if (thread->alive) {
		/* cancelled, but its thread has not reached a cancellation point
		 * yet: freeing now would pull the object from under it */
		thread->orphaned = 1;
		pthread_mutex_unlock(&thread->lock);
		return;
	}
	/* Clearing target under the lock makes the other entry points refuse this object before it is
	   freed. */
	thread->target = NULL;
	pthread_mutex_unlock(&thread->lock);
	ith_free(thread);
}

static iposix_thread *ith_or_current(iposix_thread *thread)
{
	/* A null argument means the calling thread's own object. */
	return thread ? thread : iposix_thread_current();
}

void iposix_thread_stop(iposix_thread *thread)
{
	thread = ith_or_current(thread);
	/* Only requests the stop: the thread ends after its current target call returns, and the
	   caller does not wait. */
	if (thread) ith_set_keep(thread, 0);
}

int iposix_thread_is_running(iposix_thread *thread)
{
	thread = ith_or_current(thread);
	if (thread == NULL) return 0;
	return ith_state(thread) != IPOSIX_THREAD_STATE_STOP;
}

iposix_thread *iposix_thread_current(void)
{
	iposix_thread *thread;
	if (iposix_thread_key_init() != 0) return NULL;
	thread = (iposix_thread *)pthread_getspecific(iposix_thread_key);
	/* Threads not started here, or objects that are freed or deleted, yield NULL through the magic
	   and target checks. */
	if (thread == NULL || thread->magic != IPOSIX_THREAD_MAGIC || thread->target == NULL) return NULL;
	return thread;
}

int iposix_thread_set_priority(iposix_thread *thread, int level)
{
	if (thread == NULL) return -1;
	/* Priority and stack size can change only while stopped and take effect at the next start. */
	if (ith_state(thread) != IPOSIX_THREAD_STATE_STOP) return -2;
	pthread_mutex_lock(&thread->lock);
	thread->priority = level;
	pthread_mutex_unlock(&thread->lock);
	return 0;
}

int iposix_thread_set_stack(iposix_thread *thread, int stacksize)
{
	if (thread == NULL) return -1;
	if (ith_state(thread) != IPOSIX_THREAD_STATE_STOP) return -2;
	pthread_mutex_lock(&thread->lock);
	thread->stacksize = stacksize;
	pthread_mutex_unlock(&thread->lock);
	return 0;
}

void iposix_thread_set_signal(iposix_thread *thread, int sig)
{
	thread = ith_or_current(thread);
	if (thread == NULL) return;
	/* A separate lock keeps these reads and writes from contending with start and join on the main
	   lock. */
	pthread_mutex_lock(&thread->lock_signal);
	thread->signal = sig;
	pthread_mutex_unlock(&thread->lock_signal);
}

int iposix_thread_get_signal(iposix_thread *thread)
{
	int sig;
	thread = ith_or_current(thread);
	/* Returns -1 when there is no thread object; otherwise the last value stored by set_signal. */
	if (thread == NULL) return -1;
	pthread_mutex_lock(&thread->lock_signal);
	sig = thread->signal;
	pthread_mutex_unlock(&thread->lock_signal);
	return sig;
}

const char *iposix_thread_get_name(iposix_thread *thread)
{
	thread = ith_or_current(thread);
	/* The name points into the object and is valid only while the object exists. */
	return thread ? thread->name : NULL;
}
