/* The operating-system seam on Linux. */
#define _GNU_SOURCE 1
#include "system/iplatform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int64_t iplatform_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int iplatform_cond_init(pthread_cond_t *cond)
{
	pthread_condattr_t attr;
	int hr = pthread_condattr_init(&attr);
	if (hr != 0) return hr;
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	hr = pthread_cond_init(cond, &attr);
	pthread_condattr_destroy(&attr);
	return hr;
}

int iplatform_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, long millisec)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += millisec / 1000;
	ts.tv_nsec += (millisec % 1000) * 1000000L;
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	return pthread_cond_timedwait(cond, mutex, &ts) == ETIMEDOUT ? 0 : 1;
}

int iplatform_pipe_nonblock(int fds[2]) { return pipe2(fds, O_NONBLOCK | O_CLOEXEC); }

const char *iplatform_strerror(int error, char *buf, size_t size)
{
	return strerror_r(error, buf, size); /* the GNU form */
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
