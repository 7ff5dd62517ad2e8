/* Asynchronous socket core. */
#include "system/inetcode.h"
#include "system/iassert.h"
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/ipoll.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include <netinet/tcp.h>

#define ACORE_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("asynccore", #expr))

#define ACORE_BUFFER_SIZE 4194304
/* Cap on the node count, checked both when a node is created and before an accepted connection is
   adopted. */
#define ACORE_MAX_NODES 65535
#define ACORE_PAGE_SIZE 8192
/* Poll user value of the wake pipe. A node hid always carries a salt of at least 1 above bit 16,
   so no hid equals 0. */
#define ACORE_WAKE_USER ((void *)(intptr_t)0)

/* node flags */
#define ACORE_FLAG_PROGRESS 1
/* NOFLUSH skips the flush that a send tries before it applies the pending-bytes limit. DRAIN
   closes the node once its pending output reaches zero. */
#define ACORE_FLAG_NOFLUSH 2
#define ACORE_FLAG_DRAIN 4

/* closing states */
#define ACORE_OPEN 0
/* CLOSING marks a node that sits on close_list and is closed at the start of the next round. */
#define ACORE_CLOSING 1
#define ACORE_DEAD 2 /* closed; its LEAVE waits for room in the queue */

/* One socket slot in the node pool. The hid packs a salt shifted by 16 bits with the pool index,
   so an old hid for a slot that has since been reused fails the full hid compare in acore_get. */
typedef struct acore_node {
	async_sock sock;
	/* Millisecond clock of the last successful read, which the idle timeout compares with. */
	IUINT32 time;
	long hid;
	int64_t tag;
	int kind;
	int mask;
	int flags;
	int ipv6;
	async_core_filter_fn filter;
	void *filter_user;
	int closing;
	int code;
	int leave_error; /* LEAVE fields kept while the node is DEAD */
	struct ILISTHEAD alive; /* activity list */
	struct ILISTHEAD close; /* close list, or the list of pending LEAVEs */
	/* Pending send bytes above which a send first flushes and then closes the node; 0 turns the
	   check off. */
	long limit;
	long maxsize;
} acore_node;

struct async_core {
	/* nodes holds the acore_node records. cache supplies the 8192-byte pages that every socket's
	   streams draw on. */
	imnode_pool *nodes;
	imnode_pool *cache;
	imstream_t events;
	struct ILISTHEAD head; /* activity list, oldest first */
	ivector buffer; /* assembly half, then receive half */
	long bufsize;
	long maxsize;
	long limit;
	ipolld pfd;
	long queued; /* events in the queue */
	long count; /* nodes */
	/* Cycles through 1..32766 and goes into the upper bits of each new hid. */
	long salt;
	/* Read and write ends of the wake pipe, or -1 when the core has none. */
	int wake_in;
	int wake_out;
	int wake_pending;
	int nolock;
	pthread_mutex_t lock; /* everything but the two below */
	pthread_mutex_t lock_wake; /* wake_pending */
	pthread_mutex_t lock_queue; /* events, queued */
	IUINT32 current;
	/* Whole seconds; it limits the timeout scan to once per second. */
	IINT64 last_check;
	long timeout; /* ms, 0 off */
	struct ILISTHEAD close_list;
	struct ILISTHEAD leave_list; /* closed nodes whose LEAVE is not queued */
	async_core_accept_fn accept;
	void *accept_user;
};

/* All three core locks become no-ops under ASYNC_CORE_FLAG_NOLOCK, and the caller must then
   serialize every call. */
static void acore_lock(async_core *core)
{
	if (!core->nolock) pthread_mutex_lock(&core->lock);
}

static void acore_unlock(async_core *core)
{
	if (!core->nolock) pthread_mutex_unlock(&core->lock);
}

static int ilist_is_empty(const struct ILISTHEAD *head) { return ILIST_IS_EMPTY(head); }

static void ilist_link_tail(struct ILISTHEAD *node, struct ILISTHEAD *head)
{
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

static void ilist_unlink(struct ILISTHEAD *node)
{
	node->prev->next = node->next;
	node->next->prev = node->prev;
	/* The unlinked entry points at itself. A second unlink then changes nothing, and the test
	   alive.next != &alive reports it as detached. */
	node->next = node->prev = node;
}

/*---------------------------------------------------------------------*/
/* event queue                                                          */
/*---------------------------------------------------------------------*/

/* Takes back the last n bytes written, so that an event is queued whole or
 * not at all: a half-written record would garble every later event. */
static void acore_unwrite(imstream_t *s, ilong n)
{
	/* Works backwards from the tail page. On the only page, readable data starts at pos_read; on
	   any later page it starts at 0. */
	while (n > 0 && !ILIST_IS_EMPTY(&s->head)) {
		imspage_t *page = ILIST_ENTRY(s->head.prev, imspage_t, head);
		int only = (s->head.next == s->head.prev);
		ilong start = only ? s->pos_read : 0;
		ilong take = s->pos_write - start;
		if (take > n) take = n;
		s->pos_write -= take;
		s->size -= take;
		n -= take;
		/* An emptied page that is not the only one moves to the free-page list. Writing then
		   resumes at the end of the previous page, which is full up to its size. */
		if (s->pos_write == start && !only) {
			ilist_unlink(&page->head);
			ilist_link_tail(&page->head, &s->lru);
			s->lrusize++;
			page = ILIST_ENTRY(s->head.prev, imspage_t, head);
			s->pos_write = (ilong)page->size;
		} else if (take == 0) {
			break;
		}
	}
}

static void acore_put32(unsigned char *p, IUINT32 v)
{
	p[0] = (unsigned char)(v & 0xff);
	p[1] = (unsigned char)((v >> 8) & 0xff);
	p[2] = (unsigned char)((v >> 16) & 0xff);
	p[3] = (unsigned char)((v >> 24) & 0xff);
}

static IUINT32 acore_get32(const unsigned char *p)
{
	return (IUINT32)p[0] | ((IUINT32)p[1] << 8) | ((IUINT32)p[2] << 16) | ((IUINT32)p[3] << 24);
}

/* Record layout, little-endian: 4-byte total length including the 14-byte header, 2-byte event,
   4-byte wparam, 4-byte lparam, then the payload. A LEAVE with its 8-byte payload is 22 bytes
   long. */
int async_core_push_event(async_core *core, int event, long wparam, long lparam, const void *data, long size)
{
	unsigned char head[14];
	ilong w;
	int hr = 0;
	ACORE_ASSERT(core);
	/* A NULL data pointer or a negative size queues the event without payload. */
	if (size < 0 || data == NULL) size = 0;
	acore_put32(head, (IUINT32)(14 + size));
	head[4] = (unsigned char)(event & 0xff);
	head[5] = (unsigned char)((event >> 8) & 0xff);
	/* wparam and lparam keep only their low 32 bits, and async_core_next_event sign-extends them
	   back. */
	acore_put32(head + 6, (IUINT32)(IINT32)wparam);
	acore_put32(head + 10, (IUINT32)(IINT32)lparam);
	if (!core->nolock) pthread_mutex_lock(&core->lock_queue);
	w = ims_write(&core->events, head, 14);
	if (w == 14 && size > 0) w += ims_write(&core->events, data, size);
	/* A short write, for example when the stream runs out of pages, is taken back whole. The call
	   returns -1 and the record is not counted. */
	if (w != 14 + size) {
		acore_unwrite(&core->events, w);
		hr = -1;
	} else {
		core->queued++;
	}
	if (!core->nolock) pthread_mutex_unlock(&core->lock_queue);
	return hr;
}

/* Returns -1 when no event is queued. With a NULL buffer it returns the payload size and leaves
   the event in place; with a buffer that is too small it returns -2 and also leaves it. Otherwise
   it removes the event and returns the payload size. */
long async_core_next_event(async_core *core, int *event, long *wparam, long *lparam, void *buffer, long size)
{
	unsigned char head[14];
	long payload;
	ACORE_ASSERT(core);
	if (!core->nolock) pthread_mutex_lock(&core->lock_queue);
	if (ims_dsize(&core->events) < 14) {
		if (!core->nolock) pthread_mutex_unlock(&core->lock_queue);
		return -1;
	}
	/* Peeks rather than reads, so an event refused for a small buffer stays whole at the front of
	   the queue. */
	ims_peek(&core->events, head, 14);
	payload = (long)acore_get32(head) - 14;
	if (buffer == NULL || size < payload) {
		if (!core->nolock) pthread_mutex_unlock(&core->lock_queue);
		return buffer == NULL ? payload : -2;
	}
	ims_drop(&core->events, 14);
	if (payload > 0) ims_read(&core->events, buffer, payload);
	core->queued--;
	if (!core->nolock) pthread_mutex_unlock(&core->lock_queue);
	/* The outputs come from the local header copy, so they are filled after the queue lock is
	   released. */
	if (event) *event = (int)(head[4] | (head[5] << 8));
	if (wparam) *wparam = (long)(IINT32)acore_get32(head + 6);
	if (lparam) *lparam = (long)(IINT32)acore_get32(head + 10);
	return payload;
}

int async_core_post_event(async_core *core, long wparam, long lparam, const void *data, long size)
{
	/* Queues a PUT event and wakes the pump out of ipoll_wait. The wake is attempted even when
	   queuing failed. */
	int hr = async_core_push_event(core, ASYNC_CORE_EVT_PUT, wparam, lparam, data, size);
	async_core_wake(core);
	return hr;
}

static long acore_queued(async_core *core)
{
	long n;
	if (!core->nolock) pthread_mutex_lock(&core->lock_queue);
	n = core->queued;
	if (!core->nolock) pthread_mutex_unlock(&core->lock_queue);
	return n;
}

/*---------------------------------------------------------------------*/
/* nodes                                                                */
/*---------------------------------------------------------------------*/
static acore_node *acore_get(async_core *core, long hid)
{
	long index;
	acore_node *node;
	/* Valid only if the index lies inside the pool, the slot is in use (mode 1) and the stored hid
	   equals the whole value. Example: after slot 5 is freed and reused with a new salt, the old
	   hid 196613 gives NULL. */
	if (hid < 0) return NULL;
	index = hid & (ASYNC_CORE_HID_SIZE - 1);
	if (index >= core->nodes->node_max) return NULL;
	if (IMNODE_MODE(core->nodes, index) != 1) return NULL;
	node = (acore_node *)imnode_data(core->nodes, index);
	if (node->hid != hid) return NULL;
	return node;
}

/* a live node: known and not yet closed (a DEAD node waits only for its LEAVE) */
static acore_node *acore_live(async_core *core, long hid)
{
	acore_node *node = acore_get(core, hid);
	if (node == NULL || node->closing == ACORE_DEAD) return NULL;
	return node;
}

/* The receive half starts bufsize + 64 bytes into the vector. The extra 128 bytes allocated beyond
   the two halves leave room for this gap. */
static char *acore_recv_half(async_core *core) { return (char *)core->buffer.data + core->bufsize + 64; }

static acore_node *acore_node_new(async_core *core)
{
	acore_node *node;
	long index;
	if (core->nodes->node_used >= ACORE_MAX_NODES) return NULL;
	index = imnode_new(core->nodes);
	if (index < 0) return NULL;
	/* An index beyond the hid's index bits could not be recovered from a hid, so the slot is
	   handed back. */
	if (index >= ASYNC_CORE_HID_SIZE) {
		imnode_del(core->nodes, index);
		return NULL;
	}
	node = (acore_node *)imnode_data(core->nodes, index);
	/* Every node reads into the one shared receive half. acore_deliver copies each message into
	   the queue or hands it to the filter before the next read. */
	async_sock_init(&node->sock, core->cache);
	node->sock.buffer = acore_recv_half(core);
	node->sock.bufsize = core->bufsize;
	node->sock.maxsize = core->maxsize;
	node->maxsize = core->maxsize;
	node->limit = core->limit;
	node->tag = 0;
	node->kind = 0;
	node->mask = 0;
	node->flags = 0;
	node->ipv6 = 0;
	node->filter = NULL;
	node->filter_user = NULL;
	node->closing = ACORE_OPEN;
	node->code = 0;
	node->leave_error = 0;
	/* the clock of the last round may be long past when another thread
	 * creates the node */
	core->current = (IUINT32)iclock64();
	node->time = core->current;
	ILIST_INIT(&node->alive);
	ILIST_INIT(&node->close);
	/* A new node joins the tail of the activity list, the most recently active end. */
	ilist_link_tail(&node->alive, &core->head);
	core->count++;
	/* Example: salt 3 and index 5 give hid 196613. The salt then advances and wraps from 32766
	   back to 1, never reaching 0. */
	node->hid = (core->salt << 16) | index;
	core->salt = (core->salt >= 32766) ? 1 : core->salt + 1;
	return node;
}

/* The core whose filter this thread is running (it holds that core's
 * lock): only there may a filter call back through
 * async_core_filter_action. Thread-local, so no other thread reads it. */
static _Thread_local async_core *acore_filter_core = NULL;

/* Saves and replaces this thread's current filter core. Restoring the saved value lets filter
   calls on different cores nest and unwind correctly. */
static async_core *acore_enter_filter(async_core *core)
{
	async_core *prev = acore_filter_core;
	acore_filter_core = core;
	return prev;
}

static void acore_leave_filter(async_core *prev) { acore_filter_core = prev; }

static int acore_in_filter(async_core *core) { return acore_filter_core == core; }

static void acore_filter_call(async_core *core, acore_node *node, int action, const void *data, long size)
{
	async_core_filter_fn fn = node->filter;
	if (fn == NULL) return;
	/* The filter is cleared before its RELEASE runs, so RELEASE reaches it at most once and no
	   later call reaches it. */
	if (action == ASYNC_CORE_FILTER_RELEASE) node->filter = NULL;
	async_core *prev = acore_enter_filter(core);
	fn(core, node->filter_user, node->hid, action, data, size);
	acore_leave_filter(prev);
}

/* Frees a slot without queuing any event. Callers that owe the owner a LEAVE must queue it first. */
static void acore_node_free(async_core *core, acore_node *node)
{
	long index = node->hid & (ASYNC_CORE_HID_SIZE - 1);
	if (node->filter) acore_filter_call(core, node, ASYNC_CORE_FILTER_RELEASE, NULL, 0);
	if (node->sock.fd >= 0) {
		if (core->pfd) ipoll_del(core->pfd, node->sock.fd);
	}
	/* the buffer belongs to the core */
	node->sock.buffer = NULL;
	async_sock_destroy(&node->sock);
	ilist_unlink(&node->alive);
	ilist_unlink(&node->close);
	/* With hid set to -1, a pointer still held to this record no longer matches any hid. */
	node->hid = -1;
	imnode_del(core->nodes, index);
	core->count--;
}

/* LEAVE payload: the socket error, then the close code, each 4 bytes little-endian. wparam is the
   hid and lparam the low 32 bits of the tag. */
static int acore_leave(async_core *core, acore_node *node)
{
	unsigned char payload[8];
	acore_put32(payload, (IUINT32)node->leave_error);
	acore_put32(payload + 4, (IUINT32)node->code);
	return async_core_push_event(core, ASYNC_CORE_EVT_LEAVE, node->hid, (long)(IINT32)node->tag, payload, 8);
}

/* Closes a node now and queues its LEAVE. When the queue has no room the
 * node stays in its slot, dead, until a later round queues the LEAVE: the
 * owner must learn of every close. */
static void acore_node_close(async_core *core, acore_node *node, int code)
{
	/* Closing twice is harmless: a DEAD node has already been closed and only waits for its LEAVE. */
	if (node->closing == ACORE_DEAD) return;
	if (node->filter) acore_filter_call(core, node, ASYNC_CORE_FILTER_RELEASE, NULL, 0);
	if (node->sock.fd >= 0) {
		/* Step 2 pushes out whatever pending output the socket can still send before the
		   descriptor goes. */
		async_sock_step(&node->sock, 2);
		if (core->pfd) ipoll_del(core->pfd, node->sock.fd);
		iclose(node->sock.fd);
		node->sock.fd = -1;
	}
	node->sock.state = ASYNC_SOCK_STATE_CLOSED;
	node->code = code;
	/* The error is copied into the node because the socket is destroyed before a delayed LEAVE is
	   sent. */
	node->leave_error = node->sock.error;
	if (acore_leave(core, node) == 0) {
		acore_node_free(core, node);
		return;
	}
	/* Without queue room the node stays in its slot as DEAD: off the activity list so it cannot
	   time out, and on leave_list for acore_retry_leaves. acore_live hides it from every public
	   call. */
	node->closing = ACORE_DEAD;
	ilist_unlink(&node->alive);
	ilist_unlink(&node->close);
	ilist_link_tail(&node->close, &core->leave_list);
}

/* LEAVEs are retried in close order. The loop stops at the first one that still does not fit, so
   that order is kept. */
static void acore_retry_leaves(async_core *core)
{
	while (!ILIST_IS_EMPTY(&core->leave_list)) {
		acore_node *node = ILIST_ENTRY(core->leave_list.next, acore_node, close);
		if (acore_leave(core, node) != 0) break;
		acore_node_free(core, node);
	}
}

/* The poll call is skipped when the mask is unchanged. Option 13 sets the mask to -1 first to
   force the call. */
static int acore_set_mask(async_core *core, acore_node *node, int mask)
{
	int hr = 0;
	if (node->mask == mask) return 0;
	node->mask = mask;
	if (node->sock.fd >= 0) hr = ipoll_set(core->pfd, node->sock.fd, mask);
	return hr;
}

/* schedules a close: it happens at the start of the next round */
static void acore_schedule_close(async_core *core, acore_node *node, int code)
{
	/* The node keeps its slot and its descriptor until the next round. Only a flush happens now,
	   and later sends are refused because closing is no longer OPEN. */
	if (node->sock.fd >= 0) async_sock_step(&node->sock, 2);
	node->closing = ACORE_CLOSING;
	node->code = code;
	/* a node on its way out no longer times out */
	ilist_unlink(&node->alive);
	ilist_unlink(&node->close);
	ilist_link_tail(&node->close, &core->close_list);
}

/*---------------------------------------------------------------------*/
/* core                                                                 */
/*---------------------------------------------------------------------*/
async_core *async_core_new(int flags)
{
	async_core *core = (async_core *)imem_alloc(sizeof(async_core));
	if (core == NULL) return NULL;
	memset(core, 0, sizeof(*core));
	/* The node pool holds acore_node records; the cache pool holds the 8192-byte pages given to
	   every socket. */
	core->nodes = imnode_create(sizeof(acore_node), 64);
	core->cache = imnode_create(ACORE_PAGE_SIZE, 64);
	ACORE_ASSERT(core->nodes && core->cache);
	ims_init(&core->events, NULL, 0, 0);
	ILIST_INIT(&core->head);
	ILIST_INIT(&core->close_list);
	ILIST_INIT(&core->leave_list);
	iv_init(&core->buffer, NULL);
	core->bufsize = ACORE_BUFFER_SIZE;
	core->maxsize = ASYNC_SOCK_MAXSIZE;
	core->limit = 0;
	core->salt = 1;
	core->wake_in = core->wake_out = -1;
	core->nolock = (flags & ASYNC_CORE_FLAG_NOLOCK) ? 1 : 0;
	core->current = iclock();
	core->last_check = (IINT64)(iclock64() / 1000);
	pthread_mutex_init(&core->lock, NULL);
	pthread_mutex_init(&core->lock_wake, NULL);
	pthread_mutex_init(&core->lock_queue, NULL);
	ipoll_init(IDEVICE_POLL);
	/* Two halves of bufsize plus 128 spare bytes: 4194304 per half gives 8388736 bytes. */
	if (iv_resize(&core->buffer, (size_t)core->bufsize * 2 + 128) != 0) goto failed;
	if (ipoll_create(&core->pfd, 20000) != 0) {
		core->pfd = NULL;
		goto failed;
	}
	/* Unless NOPIPE is set, a nonblocking pipe lets any thread interrupt ipoll_wait. Its read end
	   is registered with user value 0 so the pump can tell it apart from nodes. Without the pipe,
	   async_core_wake returns -1. */
	if ((flags & ASYNC_CORE_FLAG_NOPIPE) == 0) {
		int fds[2];
		if (pipe(fds) != 0) goto failed;
		core->wake_in = fds[0];
		core->wake_out = fds[1];
		isocket_enable(fds[0], ISOCK_NOBLOCK);
		isocket_enable(fds[1], ISOCK_NOBLOCK);
		isocket_enable(fds[0], ISOCK_CLOEXEC);
		isocket_enable(fds[1], ISOCK_CLOEXEC);
		if (ipoll_add(core->pfd, core->wake_in, IPOLL_IN | IPOLL_ERR, ACORE_WAKE_USER) != 0) goto failed;
	}
	return core;
/* async_core_delete copes with a half-built core: descriptors of -1 and a NULL pfd are skipped. */
failed:
	async_core_delete(core);
	return NULL;
}

void async_core_delete(async_core *core)
{
	if (core == NULL) return;
	/* Nodes are freed without LEAVE events, and events still queued are discarded with the stream. */
	acore_lock(core);
	/* every node goes without events */
	while (core->nodes->node_used > 0) {
		long index = imnode_head(core->nodes);
		acore_node *node = (acore_node *)imnode_data(core->nodes, index);
		if (node->sock.fd >= 0 && core->pfd) ipoll_del(core->pfd, node->sock.fd);
		acore_node_free(core, node);
	}
	ACORE_ASSERT(ilist_is_empty(&core->head));
	ACORE_ASSERT(core->count == 0);
	if (core->wake_in >= 0) {
		if (core->pfd) ipoll_del(core->pfd, core->wake_in);
		close(core->wake_in);
	}
	if (core->wake_out >= 0) close(core->wake_out);
	if (core->pfd) ipoll_delete(core->pfd);
	ims_destroy(&core->events);
	iv_destroy(&core->buffer);
	imnode_delete(core->nodes);
	imnode_delete(core->cache);
	acore_unlock(core);
	pthread_mutex_destroy(&core->lock);
	pthread_mutex_destroy(&core->lock_wake);
	pthread_mutex_destroy(&core->lock_queue);
	imem_free(core);
}

/* Grows the shared buffer for a message of `need` bytes and repoints every
 * node's read buffer at the new receive half. */
static int acore_grow(async_core *core, long need)
{
	/* Grows in 1 MiB steps up to about 8 MiB and by half after that. Example: bufsize 4194304 and
	   need 6000000 give 5242880, then 6291456. */
	long size = core->bufsize;
	long index;
	while (size < need) {
		if (size <= 8388609)
			size += 1048576;
		else
			size += size / 2;
	}
	if (size == core->bufsize) return 0;
	/* When the resize fails, bufsize and every node's buffer pointer stay as they were. */
	if (iv_resize(&core->buffer, (size_t)size * 2 + 128) != 0) return -1;
	core->bufsize = size;
	/* Resizing may move the data, so every node's read pointer and size is refreshed, including
	   DEAD nodes. */
	for (index = imnode_head(core->nodes); index >= 0; index = imnode_next(core->nodes, index)) {
		acore_node *node = (acore_node *)imnode_data(core->nodes, index);
		node->sock.buffer = acore_recv_half(core);
		node->sock.bufsize = size;
	}
	return 0;
}

/*---------------------------------------------------------------------*/
/* node creators                                                        */
/*---------------------------------------------------------------------*/
long async_core_new_connect(async_core *core, const struct sockaddr *addr, int addrlen, int header)
{
	/* Returns the new hid, or -1 with no free node, -2 when the connect call fails and -3 when the
	   poll device refuses the descriptor. The initial IN|OUT|ERR mask lets writability report that
	   the connect has finished. */
	acore_node *node;
	long hid;
	acore_lock(core);
	node = acore_node_new(core);
	if (node == NULL) {
		acore_unlock(core);
		return -1;
	}
	if (async_sock_connect(&node->sock, addr, addrlen, header) != 0) {
		acore_node_free(core, node);
		acore_unlock(core);
		return -2;
	}
	node->ipv6 = node->sock.ipv6;
	node->mask = IPOLL_IN | IPOLL_OUT | IPOLL_ERR;
	if (ipoll_add(core->pfd, node->sock.fd, node->mask, (void *)(intptr_t)node->hid) != 0) {
		acore_node_free(core, node);
		acore_unlock(core);
		return -3;
	}
	node->kind = ASYNC_CORE_NODE_OUT;
	hid = node->hid;
	async_core_push_event(core, ASYNC_CORE_EVT_NEW, hid, 0, addr, addrlen);
	acore_unlock(core);
	return hid;
}

long async_core_new_listen(async_core *core, const struct sockaddr *addr, int addrlen, int flags)
{
	acore_node *node;
	/* A length of 20 bytes or less is taken as IPv4, and the length is then normalized to
	   sizeof(struct sockaddr_in). */
	int family = (addrlen <= 20) ? AF_INET : AF_INET6;
	int fd, one = 1;
	long hid;
	union {
		struct sockaddr sa;
		struct sockaddr_in6 sin6;
		char pad[128];
	} bound;
	int blen = (int)sizeof(bound);
	if (family == AF_INET) addrlen = (int)sizeof(struct sockaddr_in);
	fd = isocket(family, SOCK_STREAM, 0);
	if (fd < 0) return -1;
	if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
	/* Bit 0x8000 means the reuse bits are given explicitly: 0x200 REUSEADDR, 0x800 REUSEPORT,
	   0x1000 UNIXREUSE. Without it only UNIXREUSE is turned on. */
	if (flags & 0x8000) {
		if (flags & 0x200)
			isocket_enable(fd, ISOCK_REUSEADDR);
		else
			isocket_disable(fd, ISOCK_REUSEADDR);
		if (flags & 0x800)
			isocket_enable(fd, ISOCK_REUSEPORT);
		else
			isocket_disable(fd, ISOCK_REUSEPORT);
		if (flags & 0x1000)
			isocket_enable(fd, ISOCK_UNIXREUSE);
		else
			isocket_disable(fd, ISOCK_UNIXREUSE);
	} else {
		isocket_enable(fd, ISOCK_UNIXREUSE);
	}
	isocket_enable(fd, ISOCK_CLOEXEC);
	isocket_enable(fd, ISOCK_NOBLOCK);
	if (ibind(fd, addr, addrlen) != 0) {
		iclose(fd);
		return -2;
	}
	if (ilisten(fd, 20) != 0) {
		iclose(fd);
		return -3;
	}
	acore_lock(core);
	node = acore_node_new(core);
	if (node == NULL) {
		acore_unlock(core);
		iclose(fd);
		return -4;
	}
	node->sock.fd = fd;
	node->sock.state = ASYNC_SOCK_STATE_ESTAB;
	/* The low byte of flags is the header mode that accepted connections inherit; values of 15 and
	   above fall back to 0. */
	node->sock.header = flags & 0xff;
	if (node->sock.header >= 15) node->sock.header = 0;
	node->ipv6 = (family == AF_INET6);
	node->sock.ipv6 = node->ipv6;
	node->mask = IPOLL_IN | IPOLL_ERR;
	if (ipoll_add(core->pfd, fd, node->mask, (void *)(intptr_t)node->hid) != 0) {
		acore_node_free(core, node);
		acore_unlock(core);
		return -6;
	}
	node->kind = (family == AF_INET) ? ASYNC_CORE_NODE_LISTEN4 : ASYNC_CORE_NODE_LISTEN6;
	/* listeners never time out */
	ilist_unlink(&node->alive);
	hid = node->hid;
	/* The NEW payload is the address actually bound, which shows the port chosen when port 0 was
	   asked for. It is empty when getsockname fails; lparam -1 marks a listener. */
	if (igetsockname(fd, &bound.sa, &blen) != 0) blen = 0;
	async_core_push_event(core, ASYNC_CORE_EVT_NEW, hid, -1, &bound, blen);
	acore_unlock(core);
	return hid;
}

/* Adopts a descriptor the caller already has. With check, the call refuses a descriptor whose
   local name cannot be read (-2), whose zero-timeout poll reports an error (-3) or that has a
   pending SO_ERROR (-4). */
long async_core_new_assign(async_core *core, int fd, int header, int check)
{
	acore_node *node;
	union {
		struct sockaddr sa;
		char pad[128];
	} local, remote;
	int llen = 64, rlen = 64, ipv6 = 0;
	long hid;
	if (isocket_enable(fd, ISOCK_NOBLOCK) != 0) return -1;
	if (igetsockname(fd, &local.sa, &llen) != 0) {
		if (check) return -2;
		llen = 0;
	}
	/* A local address longer than 16 bytes is taken as IPv6. */
	ipv6 = (llen > 16);
	if (check) {
		int mask = isocket_poll(fd, IPOLL_OUT | IPOLL_ERR, 0);
		int error = 0, len = (int)sizeof(error);
		if (mask < 0 || (mask & IPOLL_ERR)) return -3;
		if (mask & IPOLL_OUT) {
			if (igetsockopt(fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) != 0 || error != 0) return -4;
		}
	}
	acore_lock(core);
	node = acore_node_new(core);
	if (node == NULL) {
		acore_unlock(core);
		return -1;
	}
	if (async_sock_assign(&node->sock, fd, header) != 0) {
		node->sock.fd = -1;
		acore_node_free(core, node);
		acore_unlock(core);
		return -1;
	}
	node->ipv6 = ipv6;
	node->sock.ipv6 = ipv6;
	node->mask = IPOLL_IN | IPOLL_OUT | IPOLL_ERR;
	if (ipoll_add(core->pfd, fd, node->mask, (void *)(intptr_t)node->hid) != 0) {
		/* the descriptor stays the caller's when adoption fails */
		node->sock.fd = -1;
		acore_node_free(core, node);
		acore_unlock(core);
		return -3;
	}
	node->kind = ASYNC_CORE_NODE_ASSIGN;
	hid = node->hid;
	/* The NEW payload is the peer address, or the local address when there is no peer. */
	if (igetpeername(fd, &remote.sa, &rlen) == 0)
		async_core_push_event(core, ASYNC_CORE_EVT_NEW, hid, 0, &remote, rlen);
	else
		async_core_push_event(core, ASYNC_CORE_EVT_NEW, hid, 0, &local, llen);
	acore_unlock(core);
	return hid;
}

long async_core_new_dgram(async_core *core, const struct sockaddr *addr, int addrlen, int flags)
{
	acore_node *node;
	long hid;
	/* Bits 8..15 of flags go to isocket_open_udp and the low byte becomes the poll mask. A
	   negative result of the open is returned unchanged. */
	int fd = isocket_open_udp(addr, addrlen, (flags >> 8) & 0xff);
	if (fd < 0) return fd;
	acore_lock(core);
	node = acore_node_new(core);
	if (node == NULL) {
		acore_unlock(core);
		iclose(fd);
		return -4;
	}
	node->sock.fd = fd;
	node->sock.state = ASYNC_SOCK_STATE_ESTAB;
	node->sock.header = 0;
	node->ipv6 = (addrlen > 20);
	node->sock.ipv6 = node->ipv6;
	node->mask = flags & 0xff;
	if (ipoll_add(core->pfd, fd, node->mask, (void *)(intptr_t)node->hid) != 0) {
		acore_node_free(core, node);
		acore_unlock(core);
		return -6;
	}
	node->kind = ASYNC_CORE_NODE_DGRAM;
	/* Datagram nodes never time out. */
	ilist_unlink(&node->alive);
	hid = node->hid;
	async_core_push_event(core, ASYNC_CORE_EVT_NEW, hid, -2, addr, addrlen);
	acore_unlock(core);
	return hid;
}

/*---------------------------------------------------------------------*/
/* sending and closing                                                  */
/*---------------------------------------------------------------------*/
int async_core_close(async_core *core, long hid, int code)
{
	acore_node *node;
	int hr = 0;
	acore_lock(core);
	node = acore_live(core, hid);
	/* Returns -1 for an unknown or dead hid and -2 when a close is already scheduled. */
	if (node == NULL)
		hr = -1;
	else if (node->closing != ACORE_OPEN)
		hr = -2;
	else
		acore_schedule_close(core, node, code);
	acore_unlock(core);
	return hr;
}

/* Frames one message into the node's socket. When the send stream runs
 * out of memory the socket closes itself with its broken stream: its
 * descriptor leaves the poll device too, and the node goes with 2005. */
static long acore_sock_send(async_core *core, acore_node *node, const void *const vecptr[],
                            const long veclen[], int count, int category)
{
	/* The descriptor is read before the send, because a failed send leaves the socket without it. */
	int fd = node->sock.fd;
	long hr = async_sock_send_vector(&node->sock, vecptr, veclen, count, category);
	if (hr == -2) {
		if (fd >= 0) ipoll_del(core->pfd, fd);
		acore_schedule_close(core, node, ASYNC_CORE_CLOSE_SEND_FAIL);
	}
	return hr;
}

/* queues one framed message on an unfiltered node (core locked) */
static long acore_send_plain(async_core *core, acore_node *node, const void *const vecptr[],
                             const long veclen[], int count, int category)
{
	long hr;
	if (node->closing != ACORE_OPEN) return -110;
	/* Example: with limit 65536 and 70000 bytes pending, a flush is tried first unless NOFLUSH is
	   set. If more than 65536 bytes are still pending, the node closes with SEND_LIMIT and the
	   call returns -200. */
	if (node->limit > 0 && async_sock_pending(&node->sock) > node->limit) {
		if ((node->flags & ACORE_FLAG_NOFLUSH) == 0) async_sock_step(&node->sock, 2);
		if (async_sock_pending(&node->sock) > node->limit) {
			acore_schedule_close(core, node, ASYNC_CORE_CLOSE_SEND_LIMIT);
			return -200;
		}
	}
	hr = acore_sock_send(core, node, vecptr, veclen, count, category);
	/* A result of -1 from the socket becomes -300; any other failure becomes -310. */
	if (hr == -1) return -300;
	if (hr < 0) return -310;
	/* Output left over asks for writability, so the pump flushes it later. */
	if (async_sock_pending(&node->sock) > 0 && (node->mask & IPOLL_OUT) == 0)
		acore_set_mask(core, node, node->mask | IPOLL_OUT);
	return hr;
}

long async_core_send_vector(async_core *core, long hid, const void *const vecptr[], const long veclen[],
                            int count, int category)
{
	acore_node *node;
	long hr;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL) {
		acore_unlock(core);
		return -1;
	}
	/* With a filter, the pieces are joined in the assembly half and handed over as one WRITE.
	   category, the send limit and the plain path are skipped, and the filter's return value is
	   the result. */
	if (node->filter) {
		long total = 0, pos = 0;
		int i;
		for (i = 0; i < count; i++)
			if (veclen[i] > 0) total += veclen[i];
		/* A total above bufsize grows the buffer first, or fails with -1000. */
		if (total > core->bufsize && acore_grow(core, total) != 0) {
			acore_unlock(core);
			return -1000;
		}
		for (i = 0; i < count; i++) {
			if (veclen[i] <= 0) continue;
			memcpy(core->buffer.data + pos, vecptr[i], (size_t)veclen[i]);
			pos += veclen[i];
		}
		async_core *prev = acore_enter_filter(core);
		hr = node->filter(core, node->filter_user, hid, ASYNC_CORE_FILTER_WRITE, core->buffer.data, total);
		acore_leave_filter(prev);
	} else {
		hr = acore_send_plain(core, node, vecptr, veclen, count, category);
	}
	acore_unlock(core);
	return hr;
}

long async_core_send(async_core *core, long hid, const void *data, long size)
{
	const void *ptrs[1];
	long lens[1];
	ptrs[0] = data;
	lens[0] = size;
	return async_core_send_vector(core, hid, ptrs, lens, 1, 0);
}

/* Writes a byte only when none is pending, so the pipe cannot fill however often this is called.
   It returns 1 when a wake is already pending; the pump clears the pending flag as it drains the
   pipe. */
int async_core_wake(async_core *core)
{
	int hr;
	ACORE_ASSERT(core);
	if (core->wake_out < 0) return -1;
	if (!core->nolock) pthread_mutex_lock(&core->lock_wake);
	if (core->wake_pending) {
		hr = 1;
	} else {
		char one = 1;
		hr = (write(core->wake_out, &one, 1) == 1) ? 0 : -1;
		if (hr == 0) core->wake_pending = 1;
	}
	if (!core->nolock) pthread_mutex_unlock(&core->lock_wake);
	return hr;
}

/*---------------------------------------------------------------------*/
/* the pump                                                             */
/*---------------------------------------------------------------------*/
static void acore_accept(async_core *core, acore_node *listener)
{
	union {
		struct sockaddr sa;
		char pad[128];
	} remote;
	int rlen = (int)sizeof(remote);
	int fd = iaccept(listener->sock.fd, &remote.sa, &rlen);
	acore_node *node;
	if (fd < 0) return;
	/* A refused connection is closed at once: the node cap is reached, or the accept filter
	   returned zero. */
	if (core->count >= ACORE_MAX_NODES ||
	    (core->accept && !core->accept(&remote.sa, rlen, core, listener->hid, core->accept_user))) {
		iclose(fd);
		return;
	}
	node = acore_node_new(core);
	if (node == NULL) {
		iclose(fd);
		return;
	}
	if (async_sock_assign(&node->sock, fd, listener->sock.header) != 0) {
		node->sock.fd = fd;
		acore_node_free(core, node);
		return;
	}
	/* An accepted node inherits the listener's send limit and maximum message size, not the core
	   defaults. */
	node->limit = listener->limit;
	node->maxsize = listener->maxsize;
	node->sock.maxsize = listener->maxsize;
	/* Any address length other than 16, the size of sockaddr_in, is taken as IPv6. */
	node->ipv6 = (rlen != 16);
	node->sock.ipv6 = node->ipv6;
	node->mask = IPOLL_IN | IPOLL_ERR;
	node->kind = ASYNC_CORE_NODE_IN;
	if (ipoll_add(core->pfd, fd, node->mask, (void *)(intptr_t)node->hid) != 0) {
		acore_node_free(core, node);
		return;
	}
	/* lparam of the NEW event is the listener's hid. */
	async_core_push_event(core, ASYNC_CORE_EVT_NEW, node->hid, listener->hid, &remote, rlen);
}

/* Takes every whole message of a node: 0, or the close code. */
static int acore_deliver(async_core *core, acore_node *node)
{
	/* The first recv with a NULL buffer only learns the size of the next whole message, and -1
	   there means none is complete yet. The loop runs until no whole message is left. */
	for (;;) {
		long size = async_sock_recv(&node->sock, NULL, 0);
		long got;
		char *half;
		if (size == -1) return 0;
		if (size == -3) return ASYNC_CORE_CLOSE_HEADER_SHORT;
		if (size == -4) return ASYNC_CORE_CLOSE_HEADER_LONG;
		if (size < 0) return ASYNC_CORE_CLOSE_HEADER_SHORT;
		if (size > core->bufsize && acore_grow(core, size) != 0) return ASYNC_CORE_CLOSE_NO_MEMORY;
		half = acore_recv_half(core);
		got = async_sock_recv(&node->sock, half, size);
		if (got < 0) return ASYNC_CORE_CLOSE_HEADER_SHORT;
		if (node->filter) {
			acore_filter_call(core, node, ASYNC_CORE_FILTER_INPUT, half, got);
			/* the filter may have closed the node through action 2 */
			if (node->closing != ACORE_OPEN) return 0;
		} else if (async_core_push_event(core, ASYNC_CORE_EVT_DATA, node->hid, (long)(IINT32)node->tag, half,
		                                 got) != 0) {
			/* a message that cannot be queued must not vanish unnoticed */
			return ASYNC_CORE_CLOSE_NO_MEMORY;
		}
	}
}

static void acore_handle(async_core *core, acore_node *node, int event)
{
	int code = -1;
	int tcp = (node->kind == ASYNC_CORE_NODE_IN || node->kind == ASYNC_CORE_NODE_OUT ||
	           node->kind == ASYNC_CORE_NODE_ASSIGN);
	/* Datagram nodes are not read here. Each readiness becomes a DGRAM event carrying the
	   descriptor, the low three ready bits and the IPv6 flag, and the owner does the I/O. */
	if (node->kind == ASYNC_CORE_NODE_DGRAM) {
		unsigned char payload[8];
		int m = event & 7;
		acore_put32(payload, (IUINT32)node->sock.fd);
		payload[4] = (unsigned char)(m & 0xff);
		payload[5] = (unsigned char)((m >> 8) & 0xff);
		payload[6] = (unsigned char)(node->ipv6 & 0xff);
		payload[7] = 0;
		async_core_push_event(core, ASYNC_CORE_EVT_DGRAM, node->hid, (long)(IINT32)node->tag, payload, 8);
		return;
	}
	if (node->kind == ASYNC_CORE_NODE_LISTEN4 || node->kind == ASYNC_CORE_NODE_LISTEN6) {
		if (event & (IPOLL_IN | IPOLL_ERR)) acore_accept(core, node);
		return;
	}
	if (!tcp || node->closing != ACORE_OPEN) return;
	if (event & (IPOLL_IN | IPOLL_ERR)) {
		int connecting =
		    (node->kind == ASYNC_CORE_NODE_OUT && node->sock.state == ASYNC_SOCK_STATE_CONNECTING);
		/* An error while still connecting keeps the kernel's SO_ERROR for the LEAVE. */
		if (connecting && (event & IPOLL_ERR)) {
			int error = 0, len = (int)sizeof(error);
			if (igetsockopt(node->sock.fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) == 0 && error)
				node->sock.error = error;
			code = ASYNC_CORE_CLOSE_CONNECT_ERROR;
		} else {
			/* Step 1 reads from the socket. -4 means an oversized header; any other negative
			   result closes with code 0. */
			int hr = async_sock_step(&node->sock, 1);
			if (hr == -4) {
				code = ASYNC_CORE_CLOSE_HEADER_LONG;
			} else if (hr < 0) {
				code = 0;
			} else {
				/* Only nodes still on the activity list move to its tail; listeners, datagram
				   nodes and closing nodes stay off it. */
				node->time = core->current;
				if (node->alive.next != &node->alive) {
					ilist_unlink(&node->alive);
					ilist_link_tail(&node->alive, &core->head);
				}
				code = acore_deliver(core, node);
				/* -1 means keep the node open, because 0 is itself a close code. */
				if (code == 0) code = -1;
			}
		}
	}
	if (code < 0 && node->closing == ACORE_OPEN && (event & IPOLL_OUT)) {
		if (node->kind == ASYNC_CORE_NODE_OUT && node->sock.state == ASYNC_SOCK_STATE_CONNECTING) {
			int error = 0, len = (int)sizeof(error);
			if (igetsockopt(node->sock.fd, SOL_SOCKET, SO_ERROR, (char *)&error, &len) != 0) error = ierrno();
			if (error != 0) {
				node->sock.error = error;
				code = ASYNC_CORE_CLOSE_CONNECT_FAIL;
			} else {
				/* Writability without SO_ERROR completes the connect, and ESTAB is queued. */
				node->sock.state = ASYNC_SOCK_STATE_ESTAB;
				async_core_push_event(core, ASYNC_CORE_EVT_ESTAB, node->hid, (long)(IINT32)node->tag, NULL,
				                      0);
				acore_set_mask(core, node, node->mask | IPOLL_IN | IPOLL_ERR);
			}
		}
		if (code < 0 && async_sock_pending(&node->sock) > 0) {
			if (async_sock_step(&node->sock, 2) < 0) code = ASYNC_CORE_CLOSE_SEND_FAIL;
		}
		/* Once all output is gone, OUT is dropped so the poll stops reporting writability. If
		   option 8 turned progress reporting on, PROGRESS is queued. */
		if (code < 0 && async_sock_pending(&node->sock) == 0 && (node->mask & IPOLL_OUT) &&
		    node->sock.state == ASYNC_SOCK_STATE_ESTAB) {
			acore_set_mask(core, node, node->mask & ~IPOLL_OUT);
			if (node->flags & ACORE_FLAG_PROGRESS)
				async_core_push_event(core, ASYNC_CORE_EVT_PROGRESS, node->hid, (long)(IINT32)node->tag, NULL,
				                      0);
		}
	}
	/* Set by option 17: the node closes with DRAINED as soon as nothing is pending. */
	if (code < 0 && node->closing == ACORE_OPEN && (node->flags & ACORE_FLAG_DRAIN) &&
	    async_sock_pending(&node->sock) == 0)
		code = ASYNC_CORE_CLOSE_DRAINED;
	if (code < 0 && node->closing == ACORE_OPEN && node->sock.state == ASYNC_SOCK_STATE_CLOSED)
		code = ASYNC_CORE_CLOSE_NOT_OPEN;
	if (code >= 0) acore_node_close(core, node, code);
}

/* Runs at most once per wall-clock second. Reads move nodes to the tail, so the list is in time
   order and the scan stops at the first node still young enough. Example: with timeout 30000,
   current 100000 and node time 69000, the gap of 31000 closes it. */
static void acore_timeouts(async_core *core)
{
	IINT64 second = (IINT64)(iclock64() / 1000);
	if (second == core->last_check) return;
	core->last_check = second;
	if (core->timeout <= 0) return;
	while (!ILIST_IS_EMPTY(&core->head)) {
		acore_node *node = ILIST_ENTRY(core->head.next, acore_node, alive);
		if (itimediff(core->current, node->time) < (IINT32)core->timeout) break;
		/* acore_node_close takes the node off the activity list whether it frees it or leaves it
		   DEAD, so the loop advances. */
		acore_node_close(core, node, ASYNC_CORE_CLOSE_TIMEOUT);
	}
}

void async_core_process_events(async_core *core, int millisec)
{
	int n, i;
	acore_lock(core);
	/* With no nodes and no wake pipe there is nothing to wait on, so the call just sleeps. */
	if (core->count == 0 && core->wake_in < 0) {
		acore_unlock(core);
		isleep(millisec);
		return;
	}
	/* Delayed LEAVEs go first; then the closes scheduled since the last round run, each queuing
	   its own LEAVE. */
	acore_retry_leaves(core);
	while (!ILIST_IS_EMPTY(&core->close_list)) {
		acore_node *node = ILIST_ENTRY(core->close_list.next, acore_node, close);
		ilist_unlink(&node->close);
		node->closing = ACORE_OPEN;
		acore_node_close(core, node, node->code);
	}
	/* With events already queued, the poll does not wait, so the caller gets back to reading them
	   at once. */
	n = ipoll_wait(core->pfd, acore_queued(core) > 0 ? 0 : millisec);
	core->current = (IUINT32)iclock64();
	for (i = 0; n > 0 && i < n * 2; i++) {
		int fd, event;
		void *user;
		acore_node *node;
		if (ipoll_event(core->pfd, &fd, &event, &user) != 0) break;
		/* Drains the wake pipe and clears wake_pending under its lock, so the next async_core_wake
		   writes again. */
		if (user == ACORE_WAKE_USER && fd == core->wake_in) {
			if (event & (IPOLL_IN | IPOLL_ERR)) {
				char drain[8];
				if (!core->nolock) pthread_mutex_lock(&core->lock_wake);
				while (read(core->wake_in, drain, sizeof(drain)) > 0) {
				}
				core->wake_pending = 0;
				if (!core->nolock) pthread_mutex_unlock(&core->lock_wake);
			}
			continue;
		}
		/* the node may have gone, and its descriptor number been reused,
		 * earlier in this round */
		node = acore_live(core, (long)(intptr_t)user);
		/* The descriptor is compared too, since a number closed and reused in this round may carry
		   an older event. */
		if (node == NULL || node->sock.fd != fd) continue;
		acore_handle(core, node, event);
	}
	acore_timeouts(core);
	acore_unlock(core);
}

void async_core_run(async_core *core, int millisec) { async_core_process_events(core, millisec); }

/*---------------------------------------------------------------------*/
/* queries and options                                                  */
/*---------------------------------------------------------------------*/
int async_core_node_kind(async_core *core, long hid)
{
	acore_node *node;
	int kind;
	acore_lock(core);
	node = acore_live(core, hid);
	kind = node ? node->kind : -1;
	acore_unlock(core);
	return kind;
}

int64_t async_core_get_tag(async_core *core, long hid)
{
	acore_node *node;
	int64_t tag;
	acore_lock(core);
	node = acore_live(core, hid);
	tag = node ? node->tag : -1;
	acore_unlock(core);
	return tag;
}

void async_core_set_tag(async_core *core, long hid, int64_t tag)
{
	acore_node *node;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node) node->tag = tag;
	acore_unlock(core);
}

long async_core_pending(async_core *core, long hid)
{
	acore_node *node;
	long n;
	acore_lock(core);
	node = acore_live(core, hid);
	n = node ? async_sock_pending(&node->sock) : -1;
	acore_unlock(core);
	return n;
}

/* what 0 gives the socket state, 1 the IPv6 flag, 2 the connect status. Errors: -10 unknown hid,
   -20 no descriptor, -100 other what. */
long async_core_status(async_core *core, long hid, int what)
{
	acore_node *node;
	long hr;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL)
		hr = -10;
	else if (what == 0)
		hr = node->sock.state;
	else if (what == 1)
		hr = node->ipv6;
	else if (what == 2)
		hr = node->sock.fd < 0 ? -20 : isocket_connect_status(node->sock.fd);
	else
		hr = -100;
	acore_unlock(core);
	return hr;
}

static int acore_sockopt(int fd, int level, int name, int value)
{
	return setsockopt(fd, level, name, &value, sizeof(value));
}

/* Options by number: 1-5 socket options, 6 send limit, 7 maximum message, 8 PROGRESS, 9 the
   descriptor, 10-11 reuse, 12 NOFLUSH, 13-16 datagram mask set, get, add and remove, 17 graceful
   close, 18 header mode. Unknown numbers give -100. */
static long acore_option(async_core *core, acore_node *node, int option, int64_t value)
{
	int fd = node->sock.fd;
	int on = (value != 0);
	int udp = (node->kind == ASYNC_CORE_NODE_DGRAM);
	switch (option) {
	case 1:
		return acore_sockopt(fd, IPPROTO_TCP, TCP_NODELAY, on);
	case 2:
		return acore_sockopt(fd, SOL_SOCKET, SO_REUSEADDR, on);
	case 3:
		acore_sockopt(fd, SOL_SOCKET, SO_KEEPALIVE, on);
		return 0;
	case 4:
		return acore_sockopt(fd, SOL_SOCKET, SO_SNDBUF, (int)value);
	case 5:
		return acore_sockopt(fd, SOL_SOCKET, SO_RCVBUF, (int)value);
	case 6:
		node->limit = (long)value;
		return 0;
	case 7:
		node->maxsize = (long)value;
		node->sock.maxsize = (long)value;
		return 0;
	case 8:
		if (on)
			node->flags |= ACORE_FLAG_PROGRESS;
		else
			node->flags &= ~ACORE_FLAG_PROGRESS;
		return -100;
	case 9:
		return fd;
	case 10:
		return acore_sockopt(fd, SOL_SOCKET, SO_REUSEPORT, on);
	case 11:
		return on ? isocket_enable(fd, ISOCK_UNIXREUSE) : isocket_disable(fd, ISOCK_UNIXREUSE);
	case 12:
		if (on)
			node->flags |= ACORE_FLAG_NOFLUSH;
		else
			node->flags &= ~ACORE_FLAG_NOFLUSH;
		return -100;
	case 13:
		if (!udp) return -30;
		/* A mask of -1 matches no real mask, so acore_set_mask always reaches the poll device. */
		node->mask = -1;
		return acore_set_mask(core, node, (int)(value & 7));
	case 14:
		return udp ? node->mask : 0;
	case 15:
		if (!udp) return -30;
		return acore_set_mask(core, node, node->mask | (int)(value & 7));
	case 16:
		if (!udp) return -30;
		return acore_set_mask(core, node, node->mask & ~(int)value);
	case 17:
		if (node->kind == ASYNC_CORE_NODE_LISTEN4 || node->kind == ASYNC_CORE_NODE_LISTEN6 || udp)
			return -100;
		if (node->closing != ACORE_OPEN) return -100;
		/* With output pending, option 17 sets DRAIN and asks for writability; the node later
		   closes with DRAINED and value is not used. With nothing pending, it schedules the close
		   with value as the code. */
		if (async_sock_pending(&node->sock) > 0) {
			node->flags |= ACORE_FLAG_DRAIN;
			acore_set_mask(core, node, node->mask | IPOLL_OUT);
		} else {
			acore_schedule_close(core, node, (int)value);
		}
		return -100;
	case 18:
		return node->sock.header;
	default:
		return -100;
	}
}

/* Returns -10 for an unknown or dead hid and -20 for a node without a descriptor. */
long async_core_option(async_core *core, long hid, int option, int64_t value)
{
	acore_node *node;
	long hr;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL)
		hr = -10;
	else if (node->sock.fd < 0)
		hr = -20;
	else
		hr = acore_option(core, node, option, value);
	acore_unlock(core);
	return hr;
}

static int acore_key(async_core *core, long hid, const void *key, int keylen, int send)
{
	acore_node *node;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node) {
		if (send)
			async_sock_set_send_key(&node->sock, key, keylen);
		else
			async_sock_set_recv_key(&node->sock, key, keylen);
	}
	acore_unlock(core);
	return node ? 0 : -1;
}

int async_core_set_send_key(async_core *core, long hid, const void *key, int keylen)
{
	return acore_key(core, hid, key, keylen, 1);
}

int async_core_set_recv_key(async_core *core, long hid, const void *key, int keylen)
{
	return acore_key(core, hid, key, keylen, 0);
}

/* A negative argument leaves its setting unchanged. The values are copied only into nodes created
   afterwards. */
void async_core_set_limits(async_core *core, long send_limit, long max_message)
{
	acore_lock(core);
	if (send_limit >= 0) core->limit = send_limit;
	if (max_message >= 0) core->maxsize = max_message;
	acore_unlock(core);
}

/* Pausing only removes IN from the poll mask; data already buffered stays in the socket. */
int async_core_pause_read(async_core *core, long hid, int pause)
{
	acore_node *node;
	int hr;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL)
		hr = -1;
	else
		hr = acore_set_mask(core, node, pause ? (node->mask & ~IPOLL_IN) : (node->mask | IPOLL_IN));
	acore_unlock(core);
	return hr;
}

void async_core_set_accept_filter(async_core *core, async_core_accept_fn filter, void *user)
{
	acore_lock(core);
	core->accept = filter;
	core->accept_user = user;
	acore_unlock(core);
}

/* Stored in milliseconds to match the clock that node times use. */
void async_core_set_timeout(async_core *core, long seconds)
{
	acore_lock(core);
	core->timeout = seconds > 0 ? seconds * 1000 : 0;
	acore_unlock(core);
}

/* A filter given for an unknown hid still gets its RELEASE. On a live node, the old filter gets
   RELEASE before the new one gets INIT. Calls from inside a filter of this core do nothing. */
void async_core_set_filter(async_core *core, long hid, async_core_filter_fn filter, void *user)
{
	acore_node *node;
	if (acore_in_filter(core)) return;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL) {
		if (filter) {
			async_core *prev = acore_enter_filter(core);
			filter(core, user, hid, ASYNC_CORE_FILTER_RELEASE, NULL, 0);
			acore_leave_filter(prev);
		}
	} else {
		if (node->filter) acore_filter_call(core, node, ASYNC_CORE_FILTER_RELEASE, NULL, 0);
		node->filter = filter;
		node->filter_user = user;
		if (filter) acore_filter_call(core, node, ASYNC_CORE_FILTER_INIT, NULL, 0);
	}
	acore_unlock(core);
}

/* Valid only inside a filter of this core, whose caller already holds the core lock, so nothing is
   locked here. Action 0 queues DATA, 1 sends the bytes past the filter and the send limit, 2
   schedules a close with size as the code. */
long async_core_filter_action(async_core *core, long hid, int action, const void *data, long size)
{
	acore_node *node;
	if (!acore_in_filter(core)) return -1;
	node = acore_live(core, hid);
	if (node == NULL) return -2;
	if (node->closing != ACORE_OPEN) return -3;
	switch (action) {
	case 0:
		if (async_core_push_event(core, ASYNC_CORE_EVT_DATA, hid, (long)(IINT32)node->tag, data, size) != 0) {
			acore_schedule_close(core, node, ASYNC_CORE_CLOSE_NO_MEMORY);
			return -3;
		}
		return 0;
	case 1: {
		const void *ptrs[1];
		long lens[1];
		long hr;
		ptrs[0] = data;
		lens[0] = size;
		hr = acore_sock_send(core, node, ptrs, lens, 1, 0);
		if (hr < 0) return -3;
		if (async_sock_pending(&node->sock) > 0) acore_set_mask(core, node, node->mask | IPOLL_OUT);
		return 0;
	}
	case 2:
		acore_schedule_close(core, node, (int)size);
		return 0;
	default:
		return 0;
	}
}

/* Returns -2 for an unknown or dead hid and -1 for a node without a descriptor. */
static int acore_address(async_core *core, long hid, struct sockaddr *addr, int *addrlen, int peer)
{
	acore_node *node;
	int hr;
	acore_lock(core);
	node = acore_live(core, hid);
	if (node == NULL)
		hr = -2;
	else if (node->sock.fd < 0)
		hr = -1;
	else
		hr = peer ? igetpeername(node->sock.fd, addr, addrlen) : igetsockname(node->sock.fd, addr, addrlen);
	acore_unlock(core);
	return hr;
}

int async_core_local_address(async_core *core, long hid, struct sockaddr *addr, int *addrlen)
{
	return acore_address(core, hid, addr, addrlen, 0);
}

int async_core_peer_address(async_core *core, long hid, struct sockaddr *addr, int *addrlen)
{
	return acore_address(core, hid, addr, addrlen, 1);
}

long async_core_node_count(async_core *core)
{
	long n;
	acore_lock(core);
	n = core->count;
	acore_unlock(core);
	return n;
}

static long acore_index_hid(async_core *core, long index)
{
	if (index < 0) return -1;
	return ((acore_node *)imnode_data(core->nodes, index))->hid;
}

long async_core_node_head(async_core *core)
{
	long hid;
	acore_lock(core);
	hid = acore_index_hid(core, imnode_head(core->nodes));
	acore_unlock(core);
	return hid;
}

/* Follows pool order, not creation or activity order. acore_get is used here, so DEAD nodes are
   included. */
long async_core_node_next(async_core *core, long hid)
{
	long next = -1;
	acore_lock(core);
	if (acore_get(core, hid))
		next = acore_index_hid(core, imnode_next(core->nodes, hid & (ASYNC_CORE_HID_SIZE - 1)));
	acore_unlock(core);
	return next;
}

long async_core_node_prev(async_core *core, long hid)
{
	long prev = -1;
	acore_lock(core);
	if (acore_get(core, hid))
		prev = acore_index_hid(core, imnode_prev(core->nodes, hid & (ASYNC_CORE_HID_SIZE - 1)));
	acore_unlock(core);
	return prev;
}
