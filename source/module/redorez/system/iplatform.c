/* The part of the operating-system seam every POSIX system here does
 * alike: the monotonic clock, the timed wait on a condition (on the clock
 * each system's file gives its conditions) and error text. */
#include "system/iplatform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

int64_t iplatform_now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int iplatform_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, long millisec)
{
	struct timespec ts;
	clock_gettime(iplatform_cond_clock(), &ts);
	ts.tv_sec += millisec / 1000;
	ts.tv_nsec += (millisec % 1000) * 1000000L;
	if (ts.tv_nsec >= 1000000000L) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000L;
	}
	return pthread_cond_timedwait(cond, mutex, &ts) == ETIMEDOUT ? 0 : 1;
}

const char *iplatform_strerror(int error, char *buf, size_t size)
{
	if (size == 0) return "";
	buf[0] = 0;
	/* the POSIX form (this file asks for no GNU extensions): the text is
	 * in buf, cut to it if need be */
	if (strerror_r(error, buf, size) != 0 && buf[0] == 0) snprintf(buf, size, "error %d", error);
	return buf;
}
