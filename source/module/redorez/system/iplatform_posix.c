/* The operating-system seam on a POSIX system without a file of its own:
 * the forms of the calls Linux makes with its own (iplatform_linux.c).
 * Built on Linux too with CG_POSIX_FORMS, so that they are tested there.
 *
 * Conditions stay on the wall clock, which their timed waits measure;
 * pipes are made close-on-exec (and non-blocking) with fcntl, and the wake
 * signal is such a pipe; a child has no descriptor (the caller looks again
 * from time to time); a file's modification time comes from POSIX's field
 * (macOS names it its own way); the thread id comes from pthread_self; a
 * send asks for SO_NOSIGPIPE where the system has it, else holds SIGPIPE
 * on the calling thread over the send; the batch read is one recvmsg at a
 * time; TCP_NOPUSH where it exists; no forced receive buffer and no drop
 * count. */
#include "system/iplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

/* Conditions keep their default clock, the wall clock: POSIX lets a
 * condition take another (pthread_condattr_setclock), macOS does not. */
int iplatform_cond_init(pthread_cond_t *cond) { return pthread_cond_init(cond, NULL); }

clockid_t iplatform_cond_clock(void) { return CLOCK_REALTIME; }

/* A pipe with the status flags given (O_NONBLOCK or 0) on both ends, both
 * close-on-exec. Not atomic with the pipe as pipe2 is: a process started
 * by another thread in between may inherit the ends. */
static int iplatform_pipe_flags(int fds[2], int status_flags)
{
	if (pipe(fds) != 0) {
		fds[0] = fds[1] = -1;
		return -1;
	}
	for (int i = 0; i < 2; i++) {
		int fd_flags = fcntl(fds[i], F_GETFD);
		int fl_flags = fcntl(fds[i], F_GETFL);
		if (fd_flags < 0 || fl_flags < 0 || fcntl(fds[i], F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
		    fcntl(fds[i], F_SETFL, fl_flags | status_flags) != 0) {
			int error = errno;
			close(fds[0]);
			close(fds[1]);
			fds[0] = fds[1] = -1;
			errno = error;
			return -1;
		}
	}
	return 0;
}

int iplatform_pipe_nonblock(int fds[2]) { return iplatform_pipe_flags(fds, O_NONBLOCK); }

int iplatform_pipe_cloexec(int fds[2]) { return iplatform_pipe_flags(fds, 0); }

int iplatform_process_fd(pid_t pid)
{
	(void)pid;
	errno = ENOSYS;
	return -1;
}

int64_t iplatform_file_mtime_ns(const struct stat *st)
{
#ifdef __APPLE__
	const struct timespec *mtime = &st->st_mtimespec;
#else
	const struct timespec *mtime = &st->st_mtim; /* POSIX's name */
#endif
	return (int64_t)mtime->tv_sec * 1000000000 + mtime->tv_nsec;
}

int iplatform_tcp_nopush(int fd, int on)
{
#ifdef TCP_NOPUSH
	return setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof(on));
#else
	(void)fd;
	(void)on;
	errno = ENOPROTOOPT;
	return -1;
#endif
}

long iplatform_thread_id(void)
{
	/* pthread_t is a number or an address on the systems this builds on */
	long id = (long)((uintptr_t)pthread_self() & (uintptr_t)LONG_MAX);
	return id != 0 ? id : 1;
}

#ifdef SO_NOSIGPIPE

/* The socket itself is told not to raise it. */
static int iplatform_quiet(int fd)
{
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
	return 0;
}

ssize_t iplatform_send(int fd, const void *buf, size_t size, int flags)
{
	iplatform_quiet(fd);
	return send(fd, buf, size, flags);
}

ssize_t iplatform_sendto(int fd, const void *buf, size_t size, int flags, const struct sockaddr *addr,
                         socklen_t addrlen)
{
	iplatform_quiet(fd);
	return sendto(fd, buf, size, flags, addr, addrlen);
}

#else

/* Without a per-socket or per-send request, SIGPIPE is held on the
 * calling thread over the send; the one a send to a closed connection
 * raised is taken before the thread's mask is put back, and one that was
 * waiting before is left as it was. */
static ssize_t iplatform_send_held(int fd, const void *buf, size_t size, int flags,
                                   const struct sockaddr *addr, socklen_t addrlen, int to)
{
	sigset_t pipe_set, old, pending;
	int held, waiting_before = 0, error;
	ssize_t hr;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	held = pthread_sigmask(SIG_BLOCK, &pipe_set, &old) == 0;
	if (held && sigpending(&pending) == 0) waiting_before = sigismember(&pending, SIGPIPE);
	hr = to ? sendto(fd, buf, size, flags, addr, addrlen) : send(fd, buf, size, flags);
	error = errno;
	if (held) {
		if (hr < 0 && error == EPIPE && !waiting_before && sigpending(&pending) == 0 &&
		    sigismember(&pending, SIGPIPE)) {
			int taken;
			sigwait(&pipe_set, &taken);
		}
		pthread_sigmask(SIG_SETMASK, &old, NULL);
	}
	errno = error;
	return hr;
}

ssize_t iplatform_send(int fd, const void *buf, size_t size, int flags)
{
	return iplatform_send_held(fd, buf, size, flags, NULL, 0, 0);
}

ssize_t iplatform_sendto(int fd, const void *buf, size_t size, int flags, const struct sockaddr *addr,
                         socklen_t addrlen)
{
	return iplatform_send_held(fd, buf, size, flags, addr, addrlen, 1);
}

#endif

int iplatform_wake_open(int fds[2]) { return iplatform_pipe_nonblock(fds); }

void iplatform_wake_raise(int write_fd)
{
	char one = 1;
	ssize_t written = write(write_fd, &one, 1);
	(void)written; /* EAGAIN: the pipe is full, so readable already */
}

void iplatform_wake_clear(int read_fd)
{
	char taken[64];
	while (read(read_fd, taken, sizeof(taken)) == (ssize_t)sizeof(taken)) {
	}
}

void iplatform_wake_close(int fds[2])
{
	if (fds[0] >= 0) close(fds[0]);
	if (fds[1] >= 0) close(fds[1]);
	fds[0] = fds[1] = -1;
}

int iplatform_recv_batch(int fd, struct iplatform_datagram *list, unsigned int count)
{
	unsigned int n = 0;
	for (; n < count; n++) {
		ssize_t hr = recvmsg(fd, &list[n].hdr, MSG_DONTWAIT);
		if (hr < 0) return n > 0 ? (int)n : -1;
		list[n].len = (unsigned int)hr;
	}
	return (int)n;
}

int iplatform_rcvbuf_force(int fd, int size)
{
	(void)fd;
	(void)size;
	errno = ENOPROTOOPT;
	return -1;
}

long iplatform_rcvbuf_drops(int fd)
{
	(void)fd;
	return -1;
}
