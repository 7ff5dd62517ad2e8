/* POLL driver of the poll device. */
#include "system/ipoll.h"
#include "system/ipoll_driver.h"
#include "system/ipoll_mask.h"
#include "system/inetcheck.h"

#include <limits.h>
#include <poll.h>

/* ------------------------------------------------------------------ */
/* POLL driver                                                          */
/* ------------------------------------------------------------------ */
typedef struct {
	/* Indexed by descriptor; each entry's index is that descriptor's place in fds, kept in step by
	   add and del. */
	ipoll_table fv;
	ipoll_vector vfds; /* struct pollfd, registered */
	/* Same capacity as vfds, so a wait can copy every registered pollfd into it. */
	ipoll_vector vresult; /* struct pollfd, ready after a wait */
	/* fds and rfds alias the two vectors' data and are reloaded after each growth. */
	struct pollfd *fds;
	struct pollfd *rfds;
	/* The bounds only widen on add and are never narrowed by del; they serve as a quick range
	   test. */
	int max_fd, min_fd;
	/* pnum_max is the capacity of both arrays in entries, pnum_cnt how many are registered. */
	int pnum_max, pnum_cnt;
	/* results is the ready count of the last wait (-1 after a failed one), rptr the next of them
	   to hand out. */
	int results, rptr;
} ipoll_poll_pd;

static int ipp_init(ipolld ipd, int param)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	ipoll_fvinit(&pp->fv);
	ipv_init(&pp->vfds);
	ipv_init(&pp->vresult);
	pp->fds = NULL;
	pp->rfds = NULL;
	/* max_fd -1 with min_fd INT_MAX means nothing was ever added, so every del and set fails the
	   range test. */
	pp->max_fd = -1;
	pp->min_fd = INT_MAX;
	pp->pnum_max = 0;
	pp->pnum_cnt = 0;
	pp->results = 0;
	pp->rptr = 0;
	return 0;
}

static int ipp_destroy(ipolld ipd)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	ipoll_fvdestroy(&pp->fv);
	ipv_destroy(&pp->vfds);
	ipv_destroy(&pp->vresult);
	pp->fds = pp->rfds = NULL;
	return 0;
}

static int ipp_add(ipolld ipd, int fd, int mask, void *user)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	ipoll_entry *e;
	if (fd < 0) return -1;
	if (fd > pp->max_fd) pp->max_fd = fd;
	if (fd < pp->min_fd) pp->min_fd = fd;
	/* Grows the table to cover fd, taking the raised max_fd into account. */
	ipoll_fvresize(&pp->fv, pp->max_fd + 2);
	e = ipoll_fvget(&pp->fv, fd);
	/* A second add of a registered fd returns 1 and changes neither its mask nor its user pointer. */
	if (e->fd >= 0) return 1;
	if (pp->pnum_cnt >= pp->pnum_max) {
		/* Capacity in entries goes 4, 8, 16 and so on. */
		int cap = pp->pnum_max ? pp->pnum_max * 2 : 4;
		if (ipv_resize(&pp->vfds, sizeof(struct pollfd) * (size_t)cap) != 0) return -3;
		/* Reloaded at once because ipv_resize may have moved the block. */
		pp->fds = (struct pollfd *)pp->vfds.data;
		if (ipv_resize(&pp->vresult, sizeof(struct pollfd) * (size_t)cap) != 0) return -4;
		pp->rfds = (struct pollfd *)pp->vresult.data;
		/* Raised only after both arrays have grown, so a failed second growth leaves the next add
		   to try again. */
		pp->pnum_max = cap;
	}
	pp->fds[pp->pnum_cnt].fd = fd;
	pp->fds[pp->pnum_cnt].events = inet_poll_events(mask);
	pp->fds[pp->pnum_cnt].revents = 0;
	e->fd = fd;
	e->mask = mask;
	e->index = pp->pnum_cnt;
	e->user = user;
	pp->pnum_cnt++;
	return 0;
}

static int ipp_del(ipolld ipd, int fd)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	ipoll_entry *e;
	int index, last;
	if (fd < pp->min_fd || fd > pp->max_fd) return -1;
	e = ipoll_fvget(&pp->fv, fd);
	/* Deleting a descriptor that is not registered counts as success. */
	if (e == NULL || e->fd < 0) return 0;
	if (pp->pnum_cnt < 1) return -2;
	index = e->index;
	last = pp->pnum_cnt - 1;
	/* Removal by moving the last pollfd into the hole, which keeps fds dense for poll. With fds 3,
	   5, 7, deleting 3 moves 7 to position 0, sets its entry's index to 0 and leaves two. */
	if (index >= 0 && index < last) {
		ipoll_entry *moved;
		pp->fds[index] = pp->fds[last];
		moved = ipoll_fvget(&pp->fv, pp->fds[index].fd);
		if (moved) moved->index = index;
	}
	pp->pnum_cnt--;
	ipoll_fvfree(e);
	return 0;
}

static int ipp_set(ipolld ipd, int fd, int mask)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	ipoll_entry *e;
	if (fd < pp->min_fd || fd > pp->max_fd) return -1;
	e = ipoll_fvget(&pp->fv, fd);
	if (e && e->fd >= 0) {
		/* The entry must point at a pollfd carrying the same fd; otherwise -3 and nothing changes. */
		if (e->index < 0 || e->index >= pp->pnum_cnt || pp->fds[e->index].fd != fd) return -3;
		pp->fds[e->index].events = inet_poll_events(mask);
		e->mask = mask;
	}
	/* An in-range descriptor that is not registered is left alone and still gives 0. */
	return 0;
}

static int ipp_wait(ipolld ipd, int timeval)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	int hr, i, n = 0;
	/* Any negative timeout becomes -1, poll's wait without limit. */
	hr = poll(pp->fds, (nfds_t)pp->pnum_cnt, timeval < 0 ? -1 : timeval);
	if (hr < 0) {
		/* ipp_event then returns -1 until a wait succeeds. */
		pp->results = -1;
		return hr;
	}
	/* Ready pollfds are copied in fds order, so later adds and deletes do not disturb what
	   ipp_event hands out. */
	for (i = 0; i < pp->pnum_cnt; i++)
		if (pp->fds[i].revents) pp->rfds[n++] = pp->fds[i];
	pp->results = n;
	pp->rptr = 0;
	return hr;
}

static int ipp_event(ipolld ipd, int *fd, int *event, void **user)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	struct pollfd *r;
	ipoll_entry *e;
	if (pp->results < 0) return -1;
	if (pp->rptr >= pp->results) return -2;
	r = &pp->rfds[pp->rptr++];
	e = ipoll_fvget(&pp->fv, r->fd);
	if (fd) *fd = r->fd;
	/* The reported mask is the mapped revents limited to the mask registered now; a descriptor
	   deleted since the wait yields 0 and NULL, which ipoll_event skips. */
	if (event) *event = (e && e->fd >= 0) ? (inet_poll_mask(r->revents) & e->mask) : 0;
	if (user) *user = (e && e->fd >= 0) ? e->user : NULL;
	return 0;
}

const struct IPOLL_DRIVER IPOLL_POLL = {
    .pdsize = sizeof(ipoll_poll_pd),
    .id = IDEVICE_POLL,
    .performance = 4,
    .name = "POLL",
    .startup = ipoll_nothing,
    .shutdown = ipoll_nothing,
    .init_pd = ipp_init,
    .destroy_pd = ipp_destroy,
    .add = ipp_add,
    .del = ipp_del,
    .set = ipp_set,
    .wait = ipp_wait,
    .event = ipp_event,
};
