/* Time base, sleep, process-wide internal mutexes, once flags and the
 * allocation hooks of the socket-and-thread layer. */
#ifndef REDOREZ_INETBASE_H
#define REDOREZ_INETBASE_H

#include <pthread.h>
#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t IUINT32;
typedef int32_t IINT32;
typedef uint64_t IUINT64;
typedef int64_t IINT64;

/* sleep for the given milliseconds; 0 or less returns at once */
void isleep(int millisecond);

/* wall-clock time; either output may be NULL */
void itimeofday(IINT64 *sec, IINT64 *usec);

/* milliseconds as 64 bits */
IUINT64 iclock64(void);

/* milliseconds as 32 bits: wraps about every 49.7 days, so compare two
 * values only through itimediff() */
IUINT32 iclock(void);

/* microseconds */
IINT64 iclock_usec(void);

/* Signed difference later - earlier of two 32-bit clock values: negative
 * means `later` is in fact earlier. Correct across the wrap for intervals
 * shorter than about 24.8 days. */
static inline IINT32 itimediff(IUINT32 later, IUINT32 earlier) { return (IINT32)(later - earlier); }

/* Process-wide mutexes, created together on first use. Each slot belongs
 * to one user, so a new user takes a free slot and names it here. */
#define INETBASE_MUTEX_COUNT 64
#define INETBASE_SLOT_POLL_DRIVER 1 /* selection of the poll driver */
#define INETBASE_SLOT_THREAD_KEY 3 /* creation of the thread-object key */
#define INETBASE_SLOT_ONCE_FIRST 32 /* once flags hash onto slots 32..63 */
#define INETBASE_SLOT_ONCE_COUNT 32

/* the mutex of slot index (0 .. INETBASE_MUTEX_COUNT - 1) */
pthread_mutex_t *inetbase_mutex(int index);

/* once flag states */
#define ITHREAD_ONCE_INIT 0
#define ITHREAD_ONCE_RUNNING 1
#define ITHREAD_ONCE_DONE 2

/* runs fn exactly once per flag, process-wide; every caller returns only
 * after it has finished. fn may be NULL (the flag is then only marked) */
void ithread_once(int *flag, void (*fn)(void));
int ithread_once_state(int *flag);

void *inetbase_malloc(size_t size);
void inetbase_free(void *ptr);
void inetbase_set_allocator(void *(*alloc)(size_t), void (*release)(void *));

#ifdef __cplusplus
}
#endif

#endif
