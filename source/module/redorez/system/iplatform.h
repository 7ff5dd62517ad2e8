/* The operating-system seam of the portable library and of platform/: the
 * few calls whose form differs between the systems they run on. Everything
 * else in system/ is plain POSIX. iplatform.c holds what every system here
 * does alike; iplatform_posix.c the POSIX forms of the rest, which a system
 * without a file of its own takes; iplatform_linux.c the Linux forms (the
 * build picks a system's file by its suffix, see cg_os_sources). */
#ifndef REDOREZ_SYSTEM_IPLATFORM_H
#define REDOREZ_SYSTEM_IPLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds, on which callers measure what is left of a
 * wait. */
int64_t iplatform_now_ms(void);

/* Initialises a condition variable whose timed waits measure
 * iplatform_cond_clock. 0, or an error number. */
int iplatform_cond_init(pthread_cond_t *cond);

/* The clock those waits measure: the monotonic one where the system lets a
 * condition take it (Linux), so that a step of the wall clock neither cuts
 * nor stretches them; else the wall clock (macOS cannot set a condition's
 * clock), whose step can end one wait early (callers take that as a wake
 * and measure what is left on iplatform_now_ms) or stretch it. */
clockid_t iplatform_cond_clock(void);

/* Waits on cond (mutex held) for at most millisec >= 0 ms; 0 when the
 * time ran out, 1 otherwise (woken, or woken spuriously). */
int iplatform_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, long millisec);

/* A pipe whose two ends are non-blocking and close-on-exec; 0 or -1. */
int iplatform_pipe_nonblock(int fds[2]);

/* A pipe whose two ends are close-on-exec and blocking, for a child
 * process's output (the child gets the write end through a dup, which
 * drops the flag); 0, or -1 with both set to -1. */
int iplatform_pipe_cloexec(int fds[2]);

/* A descriptor, close-on-exec, that turns readable once the child process
 * pid has ended, where the system has one (Linux's pidfd); -1 elsewhere
 * (ENOSYS) or when it cannot be had, and the caller looks again from time
 * to time. The caller closes it. */
int iplatform_process_fd(pid_t pid);

/* The file's modification time in nanoseconds since the epoch, as stat
 * gave it (each system names the field its own way). */
int64_t iplatform_file_mtime_ns(const struct stat *st);

/* Holds partial TCP segments back while on (TCP_CORK on Linux, TCP_NOPUSH
 * on macOS); setsockopt's result. */
int iplatform_tcp_nopush(int fd, int on);

/* The system's text for an error number: in buf (size bytes) or a
 * static text. */
const char *iplatform_strerror(int error, char *buf, size_t size);

/* The calling thread's id, a positive number that stays the thread's while
 * it runs: on Linux the one the system's tools show, in the POSIX form the
 * thread's pthread_t. */
long iplatform_thread_id(void);

/* send and sendto that never raise SIGPIPE on a closed connection. */
ssize_t iplatform_send(int fd, const void *buf, size_t size, int flags);
ssize_t iplatform_sendto(int fd, const void *buf, size_t size, int flags, const struct sockaddr *addr,
                         socklen_t addrlen);

/* A wake signal: fds[0] turns readable when any thread raises fds[1] and
 * stays so until the one waiting thread clears it. Both ends are
 * non-blocking and close-on-exec; they are one descriptor where the system
 * has a counter for it (Linux's eventfd), else a pipe's two ends. 0, or -1
 * with both set to -1. */
int iplatform_wake_open(int fds[2]);
/* Raises it from any thread; never blocks (a full signal is raised
 * already). */
void iplatform_wake_raise(int write_fd);
/* Consumes what was raised before; a later raise makes it readable again. */
void iplatform_wake_clear(int read_fd);
void iplatform_wake_close(int fds[2]);

/* One datagram of a batch read: the caller fills hdr as for recvmsg; the
 * read sets hdr.msg_flags and len. */
struct iplatform_datagram {
	struct msghdr hdr;
	unsigned int len; /* the datagram's whole length where the system tells it, else what its buffer took */
};

/* Reads up to count waiting datagrams without waiting, in one system call
 * where the system has one (Linux's recvmmsg): the number read (> 0), or
 * -1 with errno (EAGAIN when none waits). A datagram longer than its
 * buffer is cut to it and has MSG_TRUNC in hdr.msg_flags. */
int iplatform_recv_batch(int fd, struct iplatform_datagram *list, unsigned int count);

/* Asks for a receive buffer of size bytes past the system's ceiling, where
 * the system lets a privileged process do that (Linux's SO_RCVBUFFORCE):
 * setsockopt's result; -1 with ENOPROTOOPT where it has no such request. */
int iplatform_rcvbuf_force(int fd, int size);

/* Datagrams the socket's full receive buffer dropped so far; -1 where the
 * system does not count them per socket. */
long iplatform_rcvbuf_drops(int fd);

#ifdef __cplusplus
}
#endif

#endif
