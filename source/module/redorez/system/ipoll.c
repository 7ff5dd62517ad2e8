/* Readiness poll device: driver selection, the per-descriptor table and
 * the SELECT and POLL drivers. */
#define _GNU_SOURCE 1
#include "system/ipoll.h"
#include "system/inetbase.h"
#include "system/inetcheck.h"
#include "system/ipoll_mask.h"

#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>

/* ------------------------------------------------------------------ */
/* growable array whose byte capacity is a power of two                 */
/* ------------------------------------------------------------------ */
typedef struct {
	unsigned char *data;
	size_t size;       /* bytes in use */
	size_t capacity;   /* bytes allocated */
} ipoll_vector;

static void ipv_init(ipoll_vector *v)
{
	v->data = NULL;
	v->size = 0;
	v->capacity = 0;
}

static void ipv_destroy(ipoll_vector *v)
{
	ICHECK(v);
	if (v->data) inetbase_free(v->data);
	ipv_init(v);
}

/* 0, or -1 without memory (the old contents are kept) */
static int ipv_resize(ipoll_vector *v, size_t size)
{
	if (size > v->capacity) {
		size_t cap = 8;
		unsigned char *data;
		while (cap < size) cap <<= 1;
		data = (unsigned char *)inetbase_malloc(cap);
		if (data == NULL) return -1;
		if (v->data) {
			memcpy(data, v->data, v->size);
			inetbase_free(v->data);
		}
		v->data = data;
		v->capacity = cap;
	}
	v->size = size;
	return 0;
}

/* per-descriptor table */
typedef struct {
	int fd;      /* -1 when the slot is free */
	int mask;
	int index;   /* POLL: position in the pollfd array */
	void *user;
} ipoll_entry;

typedef struct {
	ipoll_vector vec;
	int count;
} ipoll_table;

static ipoll_entry *ipoll_fv(ipoll_table *fv) { return (ipoll_entry *)fv->vec.data; }

static void ipoll_fvinit(ipoll_table *fv)
{
	ipv_init(&fv->vec);
	fv->count = 0;
}

static void ipoll_fvdestroy(ipoll_table *fv)
{
	ICHECK(fv);
	ipv_destroy(&fv->vec);
	fv->count = 0;
}

/* grows the table to at least `count` entries, new ones free */
static void ipoll_fvresize(ipoll_table *fv, int count)
{
	int retval, i;
	if (count <= fv->count) return;
	retval = ipv_resize(&fv->vec, sizeof(ipoll_entry) * (size_t)count);
	ICHECK(retval == 0);
	for (i = fv->count; i < count; i++) {
		ipoll_entry *e = ipoll_fv(fv) + i;
		e->fd = -1;
		e->mask = 0;
		e->index = -1;
		e->user = NULL;
	}
	fv->count = count;
}

static ipoll_entry *ipoll_fvget(ipoll_table *fv, int fd)
{
	if (fd < 0 || fd >= fv->count) return NULL;
	return ipoll_fv(fv) + fd;
}

static void ipoll_fvfree(ipoll_entry *e)
{
	e->fd = -1;
	e->mask = 0;
	e->index = -1;
	e->user = NULL;
}

static int ipoll_nothing(void) { return 0; }

/* ------------------------------------------------------------------ */
/* SELECT driver                                                        */
/* ------------------------------------------------------------------ */
typedef struct {
	ipoll_table fv;
	fd_set fdr, fdw, fde;
	fd_set fdrtest, fdwtest, fdetest;
	int max_fd, min_fd, count;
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
	if (mask & IPOLL_IN) FD_SET(fd, &ps->fdr); else FD_CLR(fd, &ps->fdr);
	if (mask & IPOLL_OUT) FD_SET(fd, &ps->fdw); else FD_CLR(fd, &ps->fdw);
	if (mask & IPOLL_ERR) FD_SET(fd, &ps->fde); else FD_CLR(fd, &ps->fde);
}

static int ips_add(ipolld ipd, int fd, int mask, void *user)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	ipoll_entry *e;
	if (fd < 0 || fd >= FD_SETSIZE) return -1;
	if (fd > ps->max_fd) ps->max_fd = fd;
	if (fd < ps->min_fd) ps->min_fd = fd;
	ipoll_fvresize(&ps->fv, ps->max_fd + 2);
	e = ipoll_fvget(&ps->fv, fd);
	ips_bits(ps, fd, mask);
	if (e->fd < 0) ps->count++;   /* a second add only updates */
	e->fd = fd;
	e->mask = mask;
	e->user = user;
	return 0;
}

static int ips_del(ipolld ipd, int fd)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	ipoll_entry *e;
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
	if (timeval >= 0) {
		tv.tv_sec = timeval / 1000;
		tv.tv_usec = (timeval % 1000) * 1000;
		ptv = &tv;
	}
	ps->fdrtest = ps->fdr;
	ps->fdwtest = ps->fdw;
	ps->fdetest = ps->fde;
	hr = select(ps->max_fd + 1, &ps->fdrtest, &ps->fdwtest, &ps->fdetest, ptv);
	if (hr < 0) {
		ps->rbits = 0;
		return -1;
	}
	ps->cur_fd = (ps->min_fd == INT_MAX) ? INT_MAX - 1 : ps->min_fd - 1;
	ps->rbits = hr;
	return hr;
}

static int ips_event(ipolld ipd, int *fd, int *event, void **user)
{
	ipoll_select_pd *ps = (ipoll_select_pd *)ipd;
	int n;
	if (ps->rbits < 1) return -1;
	for (n = ps->cur_fd + 1; n <= ps->max_fd; n++) {
		int bits = 0, count = 0;
		ipoll_entry *e;
		if (FD_ISSET(n, &ps->fdrtest)) { bits |= IPOLL_IN; count++; }
		if (FD_ISSET(n, &ps->fdwtest)) { bits |= IPOLL_OUT; count++; }
		if (FD_ISSET(n, &ps->fdetest)) { bits |= IPOLL_ERR; count++; }
		if (bits == 0) continue;
		ps->rbits -= count;
		ps->cur_fd = n;
		e = ipoll_fvget(&ps->fv, n);
		if (fd) *fd = n;
		if (event) *event = (e && e->fd >= 0) ? (bits & e->mask) : 0;
		if (user) *user = (e && e->fd >= 0) ? e->user : NULL;
		return 0;
	}
	ps->cur_fd = ps->max_fd;
	return -2;
}

const struct IPOLL_DRIVER IPOLL_SELECT = {
	sizeof(ipoll_select_pd), IDEVICE_SELECT, 0, "SELECT",
	ipoll_nothing, ipoll_nothing, ips_init, ips_destroy,
	ips_add, ips_del, ips_set, ips_wait, ips_event,
};

/* ------------------------------------------------------------------ */
/* POLL driver                                                          */
/* ------------------------------------------------------------------ */
typedef struct {
	ipoll_table fv;
	ipoll_vector vfds;    /* struct pollfd, registered */
	ipoll_vector vresult; /* struct pollfd, ready after a wait */
	struct pollfd *fds;
	struct pollfd *rfds;
	int max_fd, min_fd;
	int pnum_max, pnum_cnt;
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
	ipoll_fvresize(&pp->fv, pp->max_fd + 2);
	e = ipoll_fvget(&pp->fv, fd);
	if (e->fd >= 0) return 1;
	if (pp->pnum_cnt >= pp->pnum_max) {
		int cap = pp->pnum_max ? pp->pnum_max * 2 : 4;
		if (ipv_resize(&pp->vfds, sizeof(struct pollfd) * (size_t)cap) != 0) return -3;
		pp->fds = (struct pollfd *)pp->vfds.data;
		if (ipv_resize(&pp->vresult, sizeof(struct pollfd) * (size_t)cap) != 0) return -4;
		pp->rfds = (struct pollfd *)pp->vresult.data;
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
	if (e == NULL || e->fd < 0) return 0;
	if (pp->pnum_cnt < 1) return -2;
	index = e->index;
	last = pp->pnum_cnt - 1;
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
		if (e->index < 0 || e->index >= pp->pnum_cnt || pp->fds[e->index].fd != fd) return -3;
		pp->fds[e->index].events = inet_poll_events(mask);
		e->mask = mask;
	}
	return 0;
}

static int ipp_wait(ipolld ipd, int timeval)
{
	ipoll_poll_pd *pp = (ipoll_poll_pd *)ipd;
	int hr, i, n = 0;
	hr = poll(pp->fds, (nfds_t)pp->pnum_cnt, timeval < 0 ? -1 : timeval);
	if (hr < 0) {
		pp->results = -1;
		return hr;
	}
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
	if (event) *event = (e && e->fd >= 0) ? (inet_poll_mask(r->revents) & e->mask) : 0;
	if (user) *user = (e && e->fd >= 0) ? e->user : NULL;
	return 0;
}

const struct IPOLL_DRIVER IPOLL_POLL = {
	sizeof(ipoll_poll_pd), IDEVICE_POLL, 4, "POLL",
	ipoll_nothing, ipoll_nothing, ipp_init, ipp_destroy,
	ipp_add, ipp_del, ipp_set, ipp_wait, ipp_event,
};

/* ------------------------------------------------------------------ */
/* driver selection and the device                                      */
/* ------------------------------------------------------------------ */
static const struct IPOLL_DRIVER *const ipoll_drivers[] = {
	&IPOLL_SELECT,
	&IPOLL_POLL,
#ifdef IPOLL_HAVE_KQUEUE
	&IPOLL_KQUEUE,
#endif
};

static struct IPOLL_DRIVER ipoll_current;
int ipoll_inited = 0;

/* every device remembers the driver that made it */
typedef struct {
	struct IPOLL_DRIVER driver;
	void *state[1];
} ipoll_device;

#define IPOLL_STATE_OFFSET offsetof(ipoll_device, state)

static int ipoll_init_locked(int id)
{
	const struct IPOLL_DRIVER *pick = NULL;
	size_t i, n = sizeof(ipoll_drivers) / sizeof(ipoll_drivers[0]);
	if (ipoll_inited) return 1;
	for (i = 0; i < n; i++) {
		const struct IPOLL_DRIVER *d = ipoll_drivers[i];
		if (id <= 0) {
			if (pick == NULL || d->performance > pick->performance) pick = d;
		} else if (d->id == id) {
			pick = d;
			break;
		}
	}
	if (pick == NULL) return -1;
	if (pick->startup() != 0) return -2;
	ipoll_current = *pick;
	ipoll_inited = 1;
	return 0;
}

int ipoll_init(int id)
{
	int hr;
	pthread_mutex_lock(inetbase_mutex(1));
	hr = ipoll_init_locked(id);
	pthread_mutex_unlock(inetbase_mutex(1));
	return hr;
}

int ipoll_quit(void)
{
	pthread_mutex_lock(inetbase_mutex(1));
	if (ipoll_inited) ipoll_current.shutdown();
	ipoll_inited = 0;
	pthread_mutex_unlock(inetbase_mutex(1));
	return 0;
}

const char *ipoll_name(void)
{
	return ipoll_inited ? ipoll_current.name : NULL;
}

static ipoll_device *ipoll_dev(ipolld ipd) { return (ipoll_device *)ipd; }
static void *ipoll_state(ipolld ipd) { return (char *)ipd + IPOLL_STATE_OFFSET; }

int ipoll_create(ipolld *ipd, int param)
{
	ipoll_device *dev;
	struct IPOLL_DRIVER driver;
	int inited;
	ICHECK(ipd);
	*ipd = NULL;
	pthread_mutex_lock(inetbase_mutex(1));
	if (!ipoll_inited) ipoll_init_locked(0);
	driver = ipoll_current;
	inited = ipoll_inited;
	pthread_mutex_unlock(inetbase_mutex(1));
	if (!inited) return -1;
	dev = (ipoll_device *)inetbase_malloc(IPOLL_STATE_OFFSET + (size_t)driver.pdsize);
	if (dev == NULL) return -2;
	dev->driver = driver;
	if (driver.init_pd(ipoll_state(dev), param) != 0) {
		inetbase_free(dev);
		return -3;
	}
	*ipd = dev;
	return 0;
}

int ipoll_delete(ipolld ipd)
{
	int hr;
	ICHECK(ipd && ipoll_inited);
	hr = ipoll_dev(ipd)->driver.destroy_pd(ipoll_state(ipd));
	inetbase_free(ipd);
	return hr;
}

int ipoll_add(ipolld ipd, int fd, int mask, void *user)
{
	return ipoll_dev(ipd)->driver.add(ipoll_state(ipd), fd, mask, user);
}

int ipoll_del(ipolld ipd, int fd)
{
	return ipoll_dev(ipd)->driver.del(ipoll_state(ipd), fd);
}

int ipoll_set(ipolld ipd, int fd, int mask)
{
	return ipoll_dev(ipd)->driver.set(ipoll_state(ipd), fd, mask);
}

int ipoll_wait(ipolld ipd, int millisec)
{
	return ipoll_dev(ipd)->driver.wait(ipoll_state(ipd), millisec);
}

int ipoll_event(ipolld ipd, int *fd, int *event, void **user)
{
	ipoll_device *dev = ipoll_dev(ipd);
	for (;;) {
		int mask = 0;
		int hr = dev->driver.event(ipoll_state(ipd), fd, &mask, user);
		if (hr != 0) return hr;
		if (mask != 0) {
			if (event) *event = mask;
			return 0;
		}
	}
}
