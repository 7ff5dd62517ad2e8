/* Thread object and waitable objects of the socket-and-thread layer: a
 * named thread that calls its target in a loop (iposix_thread), condition
 * variables, an auto-reset event, a writer-first reader/writer lock, a
 * waitable timer, a counting semaphore whose post and wait run a hook
 * under its lock, a thread-safe pointer queue and plain thread calls.
 *
 * Timed waits take milliseconds: -1 without limit, 0 a test only. Waits
 * run against the monotonic clock, in slices of at most
 * IPOSIX_WAIT_SLICE milliseconds. */
#ifndef REDOREZ_SYSTEM_ITHREAD_H
#define REDOREZ_SYSTEM_ITHREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef IPOSIX_WAIT_SLICE
#define IPOSIX_WAIT_SLICE 10000
#endif

/* ------------------------------------------------------------------ */
/* plain threads                                                        */
/* ------------------------------------------------------------------ */
int ithread_create(pthread_t *id, void *(*fn)(void *), void *arg);
void ithread_exit(void);
int ithread_join(pthread_t id);
int ithread_detach(pthread_t id);
int ithread_cancel(pthread_t id);

/* ------------------------------------------------------------------ */
/* condition variable                                                   */
/* ------------------------------------------------------------------ */
typedef struct iposix_cond iposix_cond;

iposix_cond *iposix_cond_new(void);
void iposix_cond_delete(iposix_cond *cond);
/* 1 woken (or ms -1), 0 time-out */
int iposix_cond_wait_time(iposix_cond *cond, pthread_mutex_t *mutex, long millisec);
int iposix_cond_wait(iposix_cond *cond, pthread_mutex_t *mutex);
void iposix_cond_wake(iposix_cond *cond);
void iposix_cond_wake_all(iposix_cond *cond);

/* ------------------------------------------------------------------ */
/* auto-reset event                                                     */
/* ------------------------------------------------------------------ */
typedef struct iposix_event iposix_event;

iposix_event *iposix_event_new(void);
void iposix_event_delete(iposix_event *event);
void iposix_event_set(iposix_event *event);
void iposix_event_reset(iposix_event *event);
/* 1 signalled (the flag is then cleared), 0 time-out */
int iposix_event_wait(iposix_event *event, long millisec);

/* ------------------------------------------------------------------ */
/* reader/writer lock, writers first                                    */
/* ------------------------------------------------------------------ */
typedef struct iposix_rwlock iposix_rwlock;

iposix_rwlock *iposix_rwlock_new(void);
void iposix_rwlock_delete(iposix_rwlock *rwlock);
void iposix_rwlock_w_lock(iposix_rwlock *rwlock);
void iposix_rwlock_w_unlock(iposix_rwlock *rwlock);
void iposix_rwlock_r_lock(iposix_rwlock *rwlock);
void iposix_rwlock_r_unlock(iposix_rwlock *rwlock);

/* ------------------------------------------------------------------ */
/* waitable one-shot or periodic timer                                  */
/* ------------------------------------------------------------------ */
typedef struct iposix_timer iposix_timer;

iposix_timer *iposix_timer_new(void);
void iposix_timer_delete(iposix_timer *timer);
int iposix_timer_start(iposix_timer *timer, uint32_t period, int periodic);
void iposix_timer_stop(iposix_timer *timer);
/* 1 expired or signalled, 0 time-out */
int iposix_timer_wait_time(iposix_timer *timer, long millisec);
int iposix_timer_wait(iposix_timer *timer);
void iposix_timer_signal(iposix_timer *timer);
void iposix_timer_reset(iposix_timer *timer);

/* ------------------------------------------------------------------ */
/* counting semaphore with a hook run under its lock                    */
/* ------------------------------------------------------------------ */
typedef struct iposix_sem iposix_sem;
typedef uint64_t iposix_sem_t;
typedef void (*iposix_sem_hook)(iposix_sem_t count, void *arg);

iposix_sem *iposix_sem_new(iposix_sem_t maximum);
/* wakes every waiter, lets them leave, then frees */
void iposix_sem_delete(iposix_sem *sem);
/* each returns the units moved: 0 for n 0, a time-out or a stopped one */
iposix_sem_t iposix_sem_post(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg);
iposix_sem_t iposix_sem_wait(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg);
iposix_sem_t iposix_sem_peek(iposix_sem *sem, iposix_sem_t n, long millisec, iposix_sem_hook hook, void *arg);
iposix_sem_t iposix_sem_value(iposix_sem *sem);

/* ------------------------------------------------------------------ */
/* thread-safe queue of pointers                                        */
/* ------------------------------------------------------------------ */
typedef struct queue_safe queue_safe;

/* capacity 0 means without limit */
queue_safe *queue_safe_new(iposix_sem_t capacity);
/* stops the queue, lets every waiting thread leave (they get 0), frees */
void queue_safe_delete(queue_safe *q);
/* each returns the pointers moved; 0 for n <= 0, a time-out or a
 * stopped queue */
int queue_safe_put_vec(queue_safe *q, void *const *vec, int n, long millisec);
int queue_safe_get_vec(queue_safe *q, void **vec, int n, long millisec);
int queue_safe_peek_vec(queue_safe *q, void **vec, int n, long millisec);
int queue_safe_put(queue_safe *q, void *ptr, long millisec);
int queue_safe_get(queue_safe *q, void **ptr, long millisec);
int queue_safe_peek(queue_safe *q, void **ptr, long millisec);
iposix_sem_t queue_safe_size(queue_safe *q);

/* ------------------------------------------------------------------ */
/* thread object                                                        */
/* ------------------------------------------------------------------ */
#define IPOSIX_THREAD_STATE_STOP 0
#define IPOSIX_THREAD_STATE_STARTING 1
#define IPOSIX_THREAD_STATE_RUNNING 2

typedef struct iposix_thread iposix_thread;
typedef int (*iposix_thread_proc)(void *user);

iposix_thread *iposix_thread_new(iposix_thread_proc target, void *user, const char *name);
/* Frees a stopped object. After a cancel the system thread may still run
 * until its next cancellation point (or until its target returns): delete
 * then leaves the object to that thread, which frees it as it ends, so the
 * object is never freed under a running thread. */
void iposix_thread_delete(iposix_thread *thread);
/* 0; -3 also while a cancelled thread has not ended yet */
int iposix_thread_start(iposix_thread *thread);
int iposix_thread_join(iposix_thread *thread, long millisec);
/* asks the system to cancel the thread and marks the object stopped at
 * once; the thread itself ends at its next cancellation point */
int iposix_thread_cancel(iposix_thread *thread);
void iposix_thread_stop(iposix_thread *thread);
int iposix_thread_is_running(iposix_thread *thread);
iposix_thread *iposix_thread_current(void);
/* level 0..4 within the thread's own scheduling class; the class is never
 * changed, so nothing is raised to a real-time class */
int iposix_thread_set_priority(iposix_thread *thread, int level);
int iposix_thread_set_stack(iposix_thread *thread, int stacksize);
void iposix_thread_set_signal(iposix_thread *thread, int sig);
int iposix_thread_get_signal(iposix_thread *thread);
const char *iposix_thread_get_name(iposix_thread *thread);

#ifdef __cplusplus
}
#endif

#endif
