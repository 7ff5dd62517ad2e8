/* The operating-system seam on Linux: the calls Linux makes with its own
 * (iplatform_posix.c holds their POSIX forms). */
#define _GNU_SOURCE 1
#include "system/iplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Timed waits measure the monotonic clock, which no step of the wall clock
 * moves. */
int iplatform_cond_init(pthread_cond_t *cond)
{
	pthread_condattr_t attr;
	int hr = pthread_condattr_init(&attr);
	if (hr != 0) return hr;
	hr = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	if (hr == 0) hr = pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
	return hr;
}

clockid_t iplatform_cond_clock(void) { return CLOCK_MONOTONIC; }

int iplatform_pipe_nonblock(int fds[2]) { return pipe2(fds, O_NONBLOCK | O_CLOEXEC); }

int iplatform_pipe_cloexec(int fds[2])
{
	if (pipe2(fds, O_CLOEXEC) == 0) return 0;
	fds[0] = fds[1] = -1;
	return -1;
}

int iplatform_process_fd(pid_t pid)
{
#ifdef SYS_pidfd_open
	/* close-on-exec by itself; ENOSYS before Linux 5.3 */
	return (int)syscall(SYS_pidfd_open, pid, 0);
#else
	(void)pid;
	errno = ENOSYS;
	return -1;
#endif
}

int64_t iplatform_file_mtime_ns(const struct stat *st)
{
	return (int64_t)st->st_mtim.tv_sec * 1000000000 + st->st_mtim.tv_nsec;
}

int iplatform_tcp_nopush(int fd, int on) { return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }

long iplatform_thread_id(void) { return (long)syscall(SYS_gettid); }

ssize_t iplatform_send(int fd, const void *buf, size_t size, int flags)
{
	return send(fd, buf, size, flags | MSG_NOSIGNAL);
}

ssize_t iplatform_sendto(int fd, const void *buf, size_t size, int flags, const struct sockaddr *addr,
                         socklen_t addrlen)
{
	return sendto(fd, buf, size, flags | MSG_NOSIGNAL, addr, addrlen);
}

/* One eventfd is both ends: its counter is the signal. */
int iplatform_wake_open(int fds[2])
{
	fds[0] = fds[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	return fds[0] >= 0 ? 0 : -1;
}

void iplatform_wake_raise(int write_fd)
{
	uint64_t one = 1;
	ssize_t written = write(write_fd, &one, sizeof(one));
	(void)written; /* EAGAIN: the counter is full, so readable already */
}

void iplatform_wake_clear(int read_fd)
{
	uint64_t count = 0;
	ssize_t taken = read(read_fd, &count, sizeof(count));
	(void)taken; /* EAGAIN: nothing was raised */
}

void iplatform_wake_close(int fds[2])
{
	if (fds[0] >= 0) close(fds[0]);
	fds[0] = fds[1] = -1;
}

/* The batch is laid out as recvmmsg's, so it is handed over as it is. */
_Static_assert(sizeof(struct iplatform_datagram) == sizeof(struct mmsghdr), "one datagram as recvmmsg's");
_Static_assert(offsetof(struct iplatform_datagram, len) == offsetof(struct mmsghdr, msg_len),
               "the length where recvmmsg writes it");

int iplatform_recv_batch(int fd, struct iplatform_datagram *list, unsigned int count)
{
	/* MSG_TRUNC: each length is the datagram's own, also when it was cut */
	return recvmmsg(fd, (struct mmsghdr *)list, count, MSG_DONTWAIT | MSG_TRUNC, NULL);
}

int iplatform_rcvbuf_force(int fd, int size)
{
	return setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
}

long iplatform_rcvbuf_drops(int fd)
{
#ifdef SO_MEMINFO
	uint32_t info[SK_MEMINFO_VARS] = {0};
	socklen_t length = sizeof(info);
	if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
	    length <= SK_MEMINFO_DROPS * sizeof(uint32_t))
		return -1;
	return (long)info[SK_MEMINFO_DROPS];
#else
	(void)fd;
	return -1;
#endif
}
