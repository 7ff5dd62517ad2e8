/* SELECT driver of the poll device: descriptors below FD_SETSIZE only. */
#include "system/ipoll.h"
#include "system/ipoll_driver.h"

#include <limits.h>
#include <sys/select.h>
#include <sys/time.h>

/* ------------------------------------------------------------------ */
/* SELECT driver                                                        */
/* ------------------------------------------------------------------ */
typedef struct {
	/* The three plain sets are the registrations; the test sets are the copies select overwrites
	   with readiness. */
	ipoll_table fv;
	fd_set fdr, fdw, fde;
	fd_set fdrtest, fdwtest, fdetest;
	/* count is the number of registered descriptors; the bounds only widen on add. */
	int max_fd, min_fd, count;
	/* cur_fd is the last descriptor handed out, rbits the ready bits not yet handed out. */
	int cur_fd, rbits;
} ipoll_select_pd;

static int ips_init(ipolld ipd, int param)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	ipoll_fvinit(&ps->fv);
	FD_ZERO(&ps->fdr);
	FD_ZERO(&ps->fdw);
	FD_ZERO(&ps->fde);
	ps->max_fd = -1;
	ps->min_fd = INT_MAX;
	ps->count = 0;
	ps->cur_fd = 0;
	ps->rbits = 0;
	return 0;
}

static int ips_destroy(ipolld ipd)
{
	ipoll_fvdestroy(&((ipoll_select_pd *)ipd)->fv);
	return 0;
}

static void ips_bits(ipoll_select_pd *ps, int fd, int mask)
{
	/* Each set is switched on or off by its own mask bit, so a mask of 0 clears all three. */
	if (mask & IPOLL_IN)
		FD_SET(fd, &ps->fdr);
	else
		FD_CLR(fd, &ps->fdr);
	if (mask & IPOLL_OUT)
		FD_SET(fd, &ps->fdw);
	else
		FD_CLR(fd, &ps->fdw);
	if (mask & IPOLL_ERR)
		FD_SET(fd, &ps->fde);
	else
		FD_CLR(fd, &ps->fde);
}

static int ips_add(ipolld ipd, int fd, int mask, void *user)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	ipoll_entry *e;
	/* FD_SET and FD_ISSET only cover descriptors below FD_SETSIZE. */
	if (fd < 0 || fd >= FD_SETSIZE) return -1;
	if (fd > ps->max_fd) ps->max_fd = fd;
	if (fd < ps->min_fd) ps->min_fd = fd;
	ipoll_fvresize(&ps->fv, ps->max_fd + 2);
	e = ipoll_fvget(&ps->fv, fd);
	ips_bits(ps, fd, mask);
	if (e->fd < 0) ps->count++; /* a second add only updates */
	e->fd = fd;
	e->mask = mask;
	e->user = user;
	return 0;
}

static int ips_del(ipolld ipd, int fd)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	ipoll_entry *e;
	/* max_fd is not lowered after a delete, so select keeps scanning up to the highest fd ever
	   added. */
	if (fd < 0 || fd > ps->max_fd) return -1;
	e = ipoll_fvget(&ps->fv, fd);
	if (e == NULL || e->fd < 0) return -2;
	ips_bits(ps, fd, 0);
	ipoll_fvfree(e);
	ps->count--;
	return 0;
}

static int ips_set(ipolld ipd, int fd, int mask)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	/* A negative fd also gives NULL from ipoll_fvget. */
	ipoll_entry *e = (fd <= ps->max_fd) ? ipoll_fvget(&ps->fv, fd) : NULL;
	if (e == NULL || e->fd < 0) return -1;
	ips_bits(ps, fd, mask);
	e->mask = mask;
	return 0;
}

static int ips_wait(ipolld ipd, int timeval)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	struct timeval tv, *ptv = NULL;
	int hr;
	/* Milliseconds to a timeval: 2500 becomes 2 s and 500000 us; a negative value passes NULL,
	   which waits without limit. */
	if (timeval >= 0) {
		tv.tv_sec = timeval / 1000;
		tv.tv_usec = (timeval % 1000) * 1000;
		ptv = &tv;
	}
	/* Fresh copies for each wait, since select leaves only the ready bits in the sets it is given. */
	ps->fdrtest = ps->fdr;
	ps->fdwtest = ps->fdw;
	ps->fdetest = ps->fde;
	hr = select(ps->max_fd + 1, &ps->fdrtest, &ps->fdwtest, &ps->fdetest, ptv);
	if (hr < 0) {
		ps->rbits = 0;
		return -1;
	}
	/* The scan in ips_event begins at cur_fd + 1, that is at min_fd; with nothing registered it
	   begins at INT_MAX, above max_fd, and finds nothing. */
	ps->cur_fd = (ps->min_fd == INT_MAX) ? INT_MAX - 1 : ps->min_fd - 1;
	/* select counts a descriptor once for each set it is ready in, so rbits counts bits, not
	   descriptors. */
	ps->rbits = hr;
	return hr;
}

static int ips_event(ipolld ipd, int *fd, int *event, void **user)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	int n;
	if (ps->rbits < 1) return -1;
	/* Resumes after the descriptor reported last; each call hands out one descriptor. */
	for (n = ps->cur_fd + 1; n <= ps->max_fd; n++) {
		int bits = 0, count = 0;
		ipoll_entry *e;
		if (FD_ISSET(n, &ps->fdrtest)) {
			bits |= IPOLL_IN;
			count++;
		}
		if (FD_ISSET(n, &ps->fdwtest)) {
			bits |= IPOLL_OUT;
			count++;
		}
		if (FD_ISSET(n, &ps->fdetest)) {
			bits |= IPOLL_ERR;
			count++;
		}
		if (bits == 0) continue;
		/* A descriptor both readable and writable takes 2 off rbits. */
		ps->rbits -= count;
		ps->cur_fd = n;
		e = ipoll_fvget(&ps->fv, n);
		if (fd) *fd = n;
		/* Readiness is limited to the mask registered now; a descriptor deleted since the wait
		   yields 0, which ipoll_event skips. */
		if (event) *event = (e && e->fd >= 0) ? (bits & e->mask) : 0;
		if (user) *user = (e && e->fd >= 0) ? e->user : NULL;
		return 0;
	}
	/* With the scan at its end, later calls return -2 until the next wait. */
	ps->cur_fd = ps->max_fd;
	return -2;
}

const struct IPOLL_DRIVER IPOLL_SELECT = {
    .pdsize = sizeof(ipoll_select_pd),
    .id = IDEVICE_SELECT,
    .performance = 0,
    .name = "SELECT",
    .startup = ipoll_nothing,
    .shutdown = ipoll_nothing,
    .init_pd = ips_init,
    .destroy_pd = ips_destroy,
    .add = ips_add,
    .del = ips_del,
    .set = ips_set,
    .wait = ips_wait,
    .event = ips_event,
};
