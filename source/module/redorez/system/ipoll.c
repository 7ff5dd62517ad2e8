/* Readiness poll device: driver selection, the device and the
 * per-descriptor table every driver keeps. Each driver is a file of its
 * own: ipoll_select.c and ipoll_poll.c. */
#include "system/ipoll.h"
#include "system/ipoll_driver.h"
#include "system/inetbase.h"
#include "system/inetcheck.h"
#include "system/ipoll_mask.h"

#include <string.h>

/* ------------------------------------------------------------------ */
/* growable array whose byte capacity is a power of two                 */
/* ------------------------------------------------------------------ */

void ipv_init(ipoll_vector *v)
{
	/* Also the reset that ipv_destroy ends with, so a destroyed vector is empty again and can be
	   grown anew with ipv_resize. */
	v->data = NULL;
	v->size = 0;
	v->capacity = 0;
}

void ipv_destroy(ipoll_vector *v)
{
	ICHECK(v);
	/* Frees only when memory was ever allocated; a vector that never grew still holds NULL data. */
	if (v->data) inetbase_free(v->data);
	ipv_init(v);
}

/* 0, or -1 without memory (the old contents are kept) */
int ipv_resize(ipoll_vector *v, size_t size)
{
	/* Capacity only ever grows: asking for fewer bytes keeps the block and just lowers size.
	   Growing from 0 to 100 bytes doubles 8, 16, 32, 64, 128 and allocates 128. */
	if (size > v->capacity) {
		size_t cap = 8;
		unsigned char *data;
		while (cap < size) cap <<= 1;
		/* A new block is taken instead of reallocating in place, so a failed allocation leaves
		   data, size and capacity untouched. */
		data = (unsigned char *)inetbase_malloc(cap);
		if (data == NULL) return -1;
		if (v->data) {
			/* Only the bytes in use are copied; the rest of the new block is uninitialised, which
			   is why ipoll_fvresize fills every new entry itself. */
			memcpy(data, v->data, v->size);
			inetbase_free(v->data);
		}
		v->data = data;
		v->capacity = cap;
	}
	v->size = size;
	return 0;
}

/* Points into the vector's block, which moves whenever the table grows, so an entry pointer must
   not be kept across ipoll_fvresize. */
ipoll_entry *ipoll_fv(ipoll_table *fv) { return (ipoll_entry *)fv->vec.data; }

void ipoll_fvinit(ipoll_table *fv)
{
	ipv_init(&fv->vec);
	fv->count = 0;
}

void ipoll_fvdestroy(ipoll_table *fv)
{
	ICHECK(fv);
	ipv_destroy(&fv->vec);
	fv->count = 0;
}

/* grows the table to at least `count` entries, new ones free */
void ipoll_fvresize(ipoll_table *fv, int count)
{
	int retval, i;
	/* The table never shrinks; a count at or below the current one changes nothing. */
	if (count <= fv->count) return;
	retval = ipv_resize(&fv->vec, sizeof(ipoll_entry) * (size_t)count);
	/* A failed allocation stops the program here, so callers never see a short table. */
	ICHECK(retval == 0);
	/* Only the slots beyond the old count are marked free; existing registrations keep their
	   values. */
	for (i = fv->count; i < count; i++) {
		ipoll_entry *e = ipoll_fv(fv) + i;
		e->fd = -1;
		e->mask = 0;
		e->index = -1;
		e->user = NULL;
	}
	fv->count = count;
}

ipoll_entry *ipoll_fvget(ipoll_table *fv, int fd)
{
	/* The descriptor is the index itself; negative or beyond the table gives NULL, which callers
	   test before use. */
	if (fd < 0 || fd >= fv->count) return NULL;
	return ipoll_fv(fv) + fd;
}

void ipoll_fvfree(ipoll_entry *e)
{
	/* The slot's memory stays in the table; only the free markers are set, fd -1 being what every
	   driver tests. */
	e->fd = -1;
	e->mask = 0;
	e->index = -1;
	e->user = NULL;
}

/* Shared by drivers whose start-up and shut-down have nothing to do, and counts as success. */
int ipoll_nothing(void) { return 0; }

/* ------------------------------------------------------------------ */
/* driver selection and the device                                      */
/* ------------------------------------------------------------------ */
static const struct IPOLL_DRIVER *const ipoll_drivers[] = {
    &IPOLL_SELECT,
    &IPOLL_POLL,
};

/* Copy of the selected driver; read and written only while holding the INETBASE_SLOT_POLL_DRIVER
   mutex, except by ipoll_name. */
static struct IPOLL_DRIVER ipoll_current;
int ipoll_inited = 0;

/* every device remembers the driver that made it */
typedef struct {
	/* Each device keeps its own copy of the driver, so a later ipoll_quit and ipoll_init with
	   another driver does not change the functions an existing device calls. */
	struct IPOLL_DRIVER driver;
	/* Marks where the driver's state begins; the allocation extends past it by the driver's
	   pdsize. */
	void *state[1];
} ipoll_device;

#define IPOLL_STATE_OFFSET offsetof(ipoll_device, state)

/* Caller holds the driver mutex. With id 0 or less the highest performance wins, so POLL (4) beats
   SELECT (0), and on a tie the earlier entry stays. A positive id must match exactly: id 3 finds
   nothing and gives -1. */
static int ipoll_init_locked(int id)
{
	const struct IPOLL_DRIVER *pick = NULL;
	size_t i, n = sizeof(ipoll_drivers) / sizeof(ipoll_drivers[0]);
	/* Once a driver is chosen any id is ignored and 1 returned, until ipoll_quit clears the flag. */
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
	/* A failed start-up leaves ipoll_inited at 0, so the next call tries again. */
	if (pick->startup() != 0) return -2;
	ipoll_current = *pick;
	ipoll_inited = 1;
	return 0;
}

int ipoll_init(int id)
{
	int hr;
	pthread_mutex_lock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	hr = ipoll_init_locked(id);
	pthread_mutex_unlock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	return hr;
}

int ipoll_quit(void)
{
	pthread_mutex_lock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	/* Devices made before this still carry their driver copy and keep calling it. */
	if (ipoll_inited) ipoll_current.shutdown();
	ipoll_inited = 0;
	pthread_mutex_unlock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	return 0;
}

const char *ipoll_name(void) { return ipoll_inited ? ipoll_current.name : NULL; }

static ipoll_device *ipoll_dev(ipolld ipd) { return (ipoll_device *)ipd; }
static void *ipoll_state(ipolld ipd) { return (char *)ipd + IPOLL_STATE_OFFSET; }

int ipoll_create(ipolld *ipd, int param)
{
	ipoll_device *dev;
	struct IPOLL_DRIVER driver;
	int inited;
	ICHECK(ipd);
	*ipd = NULL;
	pthread_mutex_lock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	/* Lazy selection of the fastest driver; its result is not used, as the flag read next tells
	   whether it worked. */
	if (!ipoll_inited) ipoll_init_locked(0);
	/* Driver and flag are copied under the lock, so the device is built from a consistent pair
	   even if another thread quits at once. */
	driver = ipoll_current;
	inited = ipoll_inited;
	pthread_mutex_unlock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
	if (!inited) return -1;
	/* One block holds the driver copy followed by the driver's pdsize bytes of state. */
	dev = (ipoll_device *)inetbase_malloc(IPOLL_STATE_OFFSET + (size_t)driver.pdsize);
	if (dev == NULL) return -2;
	dev->driver = driver;
	/* init_pd failure frees the block and leaves *ipd NULL, as set above. */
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
	/* The device memory is freed whatever destroy_pd returns; its result is only passed on. */
	hr = ipoll_dev(ipd)->driver.destroy_pd(ipoll_state(ipd));
	inetbase_free(ipd);
	return hr;
}

int ipoll_add(ipolld ipd, int fd, int mask, void *user)
{
	return ipoll_dev(ipd)->driver.add(ipoll_state(ipd), fd, mask, user);
}

int ipoll_del(ipolld ipd, int fd) { return ipoll_dev(ipd)->driver.del(ipoll_state(ipd), fd); }

int ipoll_set(ipolld ipd, int fd, int mask) { return ipoll_dev(ipd)->driver.set(ipoll_state(ipd), fd, mask); }

int ipoll_wait(ipolld ipd, int millisec) { return ipoll_dev(ipd)->driver.wait(ipoll_state(ipd), millisec); }

int ipoll_event(ipolld ipd, int *fd, int *event, void **user)
{
	ipoll_device *dev = ipoll_dev(ipd);
	/* Fetched entries whose mask came back empty, such as readiness for bits not asked for or a
	   descriptor deleted since the wait, are skipped; the loop ends when the driver returns
	   non-zero because nothing is left. */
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
