/* The operating-system seam of the portable library: the few calls whose
 * form differs between the systems it runs on. Everything else in system/
 * is plain POSIX. iplatform_linux.c implements them on Linux (the build
 * picks a system's file by its suffix); no macOS file is built yet. */
#ifndef REDOREZ_SYSTEM_IPLATFORM_H
#define REDOREZ_SYSTEM_IPLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds, the clock of every timed wait below. */
int64_t iplatform_now_ms(void);

/* Initialises a condition variable whose timed waits measure that clock,
 * so that a step of the wall clock neither cuts nor stretches them.
 * 0, or an error number. */
int iplatform_cond_init(pthread_cond_t *cond);

/* Waits on cond (mutex held) for at most millisec >= 0 ms; 0 when the
 * time ran out, 1 otherwise (woken, or woken spuriously). */
int iplatform_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, long millisec);

/* A pipe whose two ends are non-blocking and close-on-exec; 0 or -1. */
int iplatform_pipe_nonblock(int fds[2]);

/* Holds partial TCP segments back while on (TCP_CORK on Linux, TCP_NOPUSH
 * on macOS); setsockopt's result. */
int iplatform_tcp_nopush(int fd, int on);

/* The system's text for an error number: in buf (size bytes) or a
 * static text. */
const char *iplatform_strerror(int error, char *buf, size_t size);

/* The calling thread's id as the system's tools show it (a positive
 * number). */
long iplatform_thread_id(void);

/* send and sendto that never raise SIGPIPE on a closed connection. */
ssize_t iplatform_send(int fd, const void *buf, size_t size, int flags);
ssize_t iplatform_sendto(int fd, const void *buf, size_t size, int flags, const struct sockaddr *addr,
                         socklen_t addrlen);

#ifdef __cplusplus
}
#endif

#endif
