/*
 * Runs a mesh of numbered peers (sids) over the async core. Outgoing connections are opened on
 * demand by async_notify_send and log in with a signed message, incoming ones are checked by
 * nt_on_login, and both then carry DATA frames tagged with a user cmd. Public calls take the mutex
 * through nt_lock, while async_notify_wait holds it for a whole round: it pumps the core, turns
 * each core event into node changes through nt_on_new, nt_on_estab, nt_on_data and nt_on_leave,
 * and once per second pings and kicks idle connections. Nodes sit in a fixed table indexed by the
 * low bits of their hid, and sids map to hids per direction. Results reach the user as framed
 * records in an event stream read by async_notify_next_event, and a server table, an allow list
 * and a black list of failed sids decide who may connect and when.
 */
#include "system/inetnot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "system/iassert.h"
#include "system/imemdata.h"
#include "system/inetbase.h"
#include "system/inetcode.h"

/* Reports a failed expression through IASSERT_FAIL under the "inetnot" tag; it is a void
   expression, so it can stand wherever a statement can. */
#define NOTIFY_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("inetnot", #expr))

/* The node table has one slot per core hid slot; nt_node and nt_node_new mask the hid with
   NOTIFY_NODES - 1, which works only while this is a power of two. */
#define NOTIFY_NODES ASYNC_CORE_HID_SIZE
/* Sids from 0 up to this bound use the direct array, all others go through the sid_in and sid_out
   dictionaries. */
#define NOTIFY_DIRECT_SIDS 32768
/* nt_connect refuses a stored server address longer than this many bytes. */
#define NOTIFY_ADDR_MAX 128
#define NOTIFY_HEADER 2 /* the core's 4-byte little-endian length frame */

/* MODE_FREE marks an unused slot; nt_node_new takes only such a slot, and nt_node_reset returns a
   slot to it. */
enum { MODE_FREE = -1, MODE_IN = 1, MODE_OUT = 2, MODE_LISTEN4 = 3, MODE_LISTEN6 = 4 };
/* IN_REPLACED is set on an older incoming connection when a newer login claims its sid, so its
   later leave reports no CLOSED_IN event. */
enum { IN_CONNECTED = 1, IN_LOGGED = 2, IN_REPLACED = 3 };
/* An outgoing node stays connecting until ESTAB, then connected until a LOGIN_REPLY with
   NOTIFY_LOGIN_OK. Only logged nodes are pinged and report CLOSED_OUT, and a leave before login
   puts the sid on the black list. */
enum { OUT_CONNECTING = 0, OUT_CONNECTED = 1, OUT_LOGGED = 2 };
/* These values select the half of the sid tables and are also what async_notify_drop_sid accepts
   as direction. */
enum { DIR_IN = 1, DIR_OUT = 2 };

/* One entry per hid slot. The ping and idle links are indices into the node table, with -1 ending
   a list, so a node can sit in both lists at once. last_ping and last_send are seconds from the
   mesh clock; rtt comes from the last PONG in iclock units and stays -1 until one arrives. */
typedef struct notify_node {
	int ping_prev, ping_next;
	int idle_prev, idle_next;
	long hid;
	int mode;
	int state; /* a listener's port */
	int sid;
	long rtt;
	int64_t last_ping;
	int64_t last_send;
} notify_node;

/* Head and tail are node indices, both -1 when the list is empty. */
typedef struct notify_list {
	int head, tail;
} notify_list;

struct async_notify {
	notify_list ping_list;
	notify_list idle_list;
	/* Scratch space for one core event at a time; it starts at 2 MiB and async_notify_wait grows
	   it to the largest event seen. */
	unsigned char *buffer;
	long buffer_size;
	notify_node *nodes;
	long *sid_direct; /* incoming sid at its index, outgoing at + 32768 */
	idict_t *sid_in; /* sids out of the direct range */
	idict_t *sid_out;
	idict_t *servers; /* sid -> address bytes */
	idict_t *allow; /* address bytes -> 1 */
	idict_t *black; /* sid -> second its connection failed */
	/* The iclock value taken at the start of each round; PINGs carry it and PONG replies are
	   measured against it. */
	IUINT32 now_clock;
	int64_t now_seconds;
	/* nt_each_second runs whenever now_seconds differs from this, and then this takes the new
	   value. */
	int64_t last_second;
	/* When zero, nt_accept admits every incoming address whatever the allow list holds. */
	int allow_on;
	long count_nodes, count_in, count_out;
	/* Chooses which event kinds are queued; DATA events pass whatever the mask says. */
	int event_mask;
	int log_mask;
	int sid;
	/* Records of a 14-byte header and a payload, written by nt_push and read by
	   async_notify_next_event. */
	imstream_t events;
	long event_count;
	/* An owned copy of the key, zeroed before it is freed. */
	char *key;
	long keylen;
	pthread_mutex_t lock;
	/* calls waiting for the lock, which the pumping thread lets go first */
	atomic_int callers;
	async_core *core;
	/* Each of these is -1 when off; nt_settings_off resets them all together. */
	long idle_kick, ping_interval, keepalive, sndbuf, rcvbuf, send_limit, window, black_time, core_timeout;
	/* Lets listeners open and logins pass when no key is set; with a key, the digest is still
	   checked. */
	int insecure;
	async_notify_log_fn log_fn;
	void *log_user;
	async_notify_clock_fn clock; /* the mesh's seconds: time() unless a test set one */
};

/* The lock for a call other than the wait, counted while it waits: the
 * pumping thread takes the lock again at once after each round, and a mutex
 * is not fair, so a caller could wait for seconds on a busy machine. */
static void nt_lock(async_notify *m)
{
	/* The counter drops as soon as the lock is held, so async_notify_wait yields only to callers
	   that are still blocked. */
	atomic_fetch_add(&m->callers, 1);
	pthread_mutex_lock(&m->lock);
	atomic_fetch_sub(&m->callers, 1);
}

/*---------------------------------------------------------------------*/
/* logging and user events                                              */
/*---------------------------------------------------------------------*/
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static void
nt_log(async_notify *m, int category, const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	/* Nothing is formatted when the category is masked out or no logger is set; longer lines are
	   cut to 1023 characters. */
	if ((m->log_mask & category) == 0 || m->log_fn == NULL) return;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	m->log_fn(line, m->log_user);
}

/* Stores v little-endian in four bytes. */
static void nt_put32(unsigned char *p, uint32_t v)
{
	int i;
	for (i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

/* Read back as signed, so a wparam or lparam of -1 stored by nt_push comes out as -1 again. */
static int32_t nt_get32(const unsigned char *p)
{
	return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
	                 ((uint32_t)p[3] << 24));
}

/* A record holds a 4-byte total length (header included), a 2-byte kind, wparam and lparam as 4
   bytes each, then the payload. For example, 10 payload bytes give a length of 24. */
static void nt_push(async_notify *m, int kind, long wparam, long lparam, const void *data, long size)
{
	unsigned char head[14];
	nt_put32(head, (uint32_t)(14 + size));
	head[4] = (unsigned char)(kind & 0xff);
	head[5] = (unsigned char)((kind >> 8) & 0xff);
	nt_put32(head + 6, (uint32_t)wparam);
	nt_put32(head + 10, (uint32_t)lparam);
	ims_write(&m->events, head, 14);
	if (size > 0) ims_write(&m->events, data, size);
	m->event_count++;
}

static void nt_event(async_notify *m, int kind, long wparam, long lparam, const void *data, long size)
{
	/* With an event mask of 0, only DATA events are queued. */
	if (kind != NOTIFY_EVT_DATA && (m->event_mask & kind) == 0) return;
	nt_push(m, kind, wparam, lparam, data, size);
}

/* Packs two 32-bit values as an 8-byte payload; the close events use it for the error and the code
   from the core. */
static void nt_event_pair(async_notify *m, int kind, long wparam, long lparam, int a, int b)
{
	unsigned char pair[8];
	nt_put32(pair, (uint32_t)a);
	nt_put32(pair + 4, (uint32_t)b);
	nt_event(m, kind, wparam, lparam, pair, 8);
}

/* Formats "ip:port" into out; an unknown family or a length too short for its family gives "?:0". */
static const char *nt_addr_text(const void *addr, long len, char *out, int outlen)
{
	const struct sockaddr *sa = (const struct sockaddr *)addr;
	char ip[64] = "?";
	int port = 0;
	if (len >= (long)sizeof(struct sockaddr_in) && sa->sa_family == AF_INET) {
		const struct sockaddr_in *s4 = (const struct sockaddr_in *)addr;
		inet_ntop(AF_INET, &s4->sin_addr, ip, sizeof(ip));
		port = ntohs(s4->sin_port);
	} else if (len >= (long)sizeof(struct sockaddr_in6) && sa->sa_family == AF_INET6) {
		const struct sockaddr_in6 *s6 = (const struct sockaddr_in6 *)addr;
		inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof(ip));
		port = ntohs(s6->sin6_port);
	}
	snprintf(out, (size_t)outlen, "%s:%d", ip, port);
	return out;
}

/*---------------------------------------------------------------------*/
/* node entries, lists and sid tables                                   */
/*---------------------------------------------------------------------*/
static notify_node *nt_node(async_notify *m, long hid)
{
	notify_node *n;
	/* Negative hids find no node, so the -1 that nt_sid_get returns for an absent sid can be
	   passed in directly. */
	if (hid < 0) return NULL;
	n = &m->nodes[hid & (NOTIFY_NODES - 1)];
	/* Comparing the full hid rejects a stale hid whose slot now holds another hid with the same
	   low bits. */
	return n->hid == hid ? n : NULL;
}

/* hid -1 keeps nt_node from ever matching a free slot. */
static void nt_node_reset(notify_node *n)
{
	n->ping_prev = n->ping_next = -1;
	n->idle_prev = n->idle_next = -1;
	n->hid = -1;
	n->mode = MODE_FREE;
	n->state = 0;
	n->sid = -1;
	n->rtt = -1;
	n->last_ping = 0;
	n->last_send = 0;
}

/* the entry of a new hid; NULL when its slot is taken */
static notify_node *nt_node_new(async_notify *m, long hid, int mode)
{
	notify_node *n = &m->nodes[hid & (NOTIFY_NODES - 1)];
	/* A slot held by any live node refuses the new hid, even when the two hids differ; count_nodes
	   counts the occupied slots. */
	if (n->mode != MODE_FREE) return NULL;
	nt_node_reset(n);
	n->hid = hid;
	n->mode = mode;
	m->count_nodes++;
	return n;
}

/* These pick the link field of one of the two lists, so the same list code serves both. */
#define NT_PREV(n, ping) ((ping) ? &(n)->ping_prev : &(n)->idle_prev)
#define NT_NEXT(n, ping) ((ping) ? &(n)->ping_next : &(n)->idle_next)

static void nt_list_remove(async_notify *m, notify_list *l, notify_node *n, int ping)
{
	int idx = (int)(n - m->nodes);
	int prev = *NT_PREV(n, ping), next = *NT_NEXT(n, ping);
	/* A node with both links at -1 is either the only member (it is the head) or not in the list
	   at all. This check turns removal of a non-member into a no-op, which nt_node_free needs for
	   listeners and incoming nodes that were never appended. */
	if (prev < 0 && next < 0 && l->head != idx) return;
	if (prev >= 0)
		*NT_NEXT(&m->nodes[prev], ping) = next;
	else
		l->head = next;
	if (next >= 0)
		*NT_PREV(&m->nodes[next], ping) = prev;
	else
		l->tail = prev;
	*NT_PREV(n, ping) = *NT_NEXT(n, ping) = -1;
}

static void nt_list_append(async_notify *m, notify_list *l, notify_node *n, int ping)
{
	int idx = (int)(n - m->nodes);
	/* Removing first moves a member that is already listed to the tail. Each list therefore stays
	   ordered by last_ping or last_send, which lets nt_each_second stop at the first entry that is
	   not yet due. */
	nt_list_remove(m, l, n, ping);
	*NT_PREV(n, ping) = l->tail;
	*NT_NEXT(n, ping) = -1;
	if (l->tail >= 0)
		*NT_NEXT(&m->nodes[l->tail], ping) = idx;
	else
		l->head = idx;
	l->tail = idx;
}

static void nt_node_free(async_notify *m, notify_node *n)
{
	/* Both lists are left before the reset clears the links. */
	nt_list_remove(m, &m->ping_list, n, 1);
	nt_list_remove(m, &m->idle_list, n, 0);
	nt_node_reset(n);
	m->count_nodes--;
}

/* A sid reaches the direct table only inside its range; every other value
 * (a wire sid may be anything) goes to the dictionaries. */
static long nt_sid_get(async_notify *m, int sid, int dir)
{
	int64_t v;
	/* Direct slots hold -1 when unused, so a miss returns -1 here just as the dictionary path
	   does. */
	if (sid >= 0 && sid < NOTIFY_DIRECT_SIDS)
		return m->sid_direct[sid + (dir == DIR_OUT ? NOTIFY_DIRECT_SIDS : 0)];
	/* Any nonzero result from the search is taken as not found. */
	if (idict_search_ii(dir == DIR_OUT ? m->sid_out : m->sid_in, sid, &v) != 0) return -1;
	return (long)v;
}

static void nt_sid_set(async_notify *m, int sid, int dir, long hid)
{
	if (sid >= 0 && sid < NOTIFY_DIRECT_SIDS) {
		m->sid_direct[sid + (dir == DIR_OUT ? NOTIFY_DIRECT_SIDS : 0)] = hid;
		return;
	}
	/* A hid of -1 clears the entry: the direct slot stores -1, and a dictionary entry is removed. */
	if (hid < 0)
		idict_del_i(dir == DIR_OUT ? m->sid_out : m->sid_in, sid);
	else
		idict_update_ii(dir == DIR_OUT ? m->sid_out : m->sid_in, sid, hid);
}

/* forgets the sid's registration only when it names this connection */
static void nt_sid_release(async_notify *m, notify_node *n, int dir)
{
	if (n->sid == -1) return;
	/* A newer connection may already own the sid; comparing the hid leaves that mapping in place. */
	if (nt_sid_get(m, n->sid, dir) == n->hid) nt_sid_set(m, n->sid, dir, -1);
}

static void nt_apply_socket_settings(async_notify *m, long hid)
{
	/* Each setting above zero is passed to the core under its own option code; keepalive is only
	   switched on. */
	if (m->keepalive > 0) async_core_option(m->core, hid, 3, 1);
	if (m->sndbuf > 0) async_core_option(m->core, hid, 4, m->sndbuf);
	if (m->rcvbuf > 0) async_core_option(m->core, hid, 5, m->rcvbuf);
	if (m->send_limit > 0) async_core_option(m->core, hid, 6, m->send_limit);
}

static void nt_send_head(async_notify *m, long hid, int cmd, int word)
{
	unsigned char head[4];
	/* A 4-byte control message built by notify_msg_head from cmd and word. */
	notify_msg_head(head, cmd, word);
	async_core_send(m->core, hid, head, 4);
}

static void nt_send_stamp(async_notify *m, long hid, int cmd, uint32_t stamp)
{
	unsigned char msg[8];
	/* An 8-byte message that carries a stamp, used for PING and PONG. */
	notify_msg_stamp(msg, cmd, stamp);
	async_core_send(m->core, hid, msg, 8);
}

/* A key counts only when its pointer is set and its length is positive. */
static int nt_has_key(const async_notify *m) { return m->key != NULL && m->keylen > 0; }

/*---------------------------------------------------------------------*/
/* creation and settings                                                */
/*---------------------------------------------------------------------*/
static int nt_accept(const struct sockaddr *addr, int addrlen, async_core *core, long listen_hid, void *user);

static int64_t nt_time_seconds(void) { return (int64_t)time(NULL); }

/* -1 switches off every tunable; event_mask, log_mask and insecure are left as they are. */
static void nt_settings_off(async_notify *m)
{
	m->idle_kick = m->ping_interval = m->keepalive = -1;
	m->sndbuf = m->rcvbuf = m->send_limit = -1;
	m->window = m->black_time = m->core_timeout = -1;
}

async_notify *async_notify_new(int sid)
{
	/* Every allocation is tried first and all are checked together; ims_init and the mutex are set
	   up before the check, so async_notify_delete can release a half-built mesh. */
	async_notify *m = (async_notify *)calloc(1, sizeof(async_notify));
	long i;
	if (m == NULL) return NULL;
	m->nodes = (notify_node *)malloc(sizeof(notify_node) * NOTIFY_NODES);
	m->sid_direct = (long *)malloc(sizeof(long) * NOTIFY_NODES);
	m->buffer_size = 2 * 1024 * 1024;
	m->buffer = (unsigned char *)malloc((size_t)m->buffer_size);
	m->sid_in = idict_create();
	m->sid_out = idict_create();
	m->servers = idict_create();
	m->allow = idict_create();
	m->black = idict_create();
	m->core = async_core_new(0);
	ims_init(&m->events, NULL, 0, 0);
	pthread_mutex_init(&m->lock, NULL);
	if (!m->nodes || !m->sid_direct || !m->buffer || !m->sid_in || !m->sid_out || !m->servers || !m->allow ||
	    !m->black || !m->core) {
		async_notify_delete(m);
		return NULL;
	}
	/* Every node slot starts free and every direct sid entry starts unmapped. */
	for (i = 0; i < NOTIFY_NODES; i++) {
		nt_node_reset(&m->nodes[i]);
		m->sid_direct[i] = -1;
	}
	m->ping_list.head = m->ping_list.tail = -1;
	m->idle_list.head = m->idle_list.tail = -1;
	m->sid = sid;
	nt_settings_off(m);
	/* a captured login must not stay good for ever */
	m->window = 300;
	m->now_clock = iclock();
	m->clock = nt_time_seconds;
	m->now_seconds = m->last_second = m->clock();
	/* The core asks nt_accept about each incoming connection, which is how the allow list takes
	   effect. */
	async_core_set_accept_filter(m->core, nt_accept, m);
	async_core_set_limits(m->core, 4194304, 2097152);
	return m;
}

void async_notify_delete(async_notify *m)
{
	/* A null mesh is ignored; the key is zeroed before it is freed. */
	if (m == NULL) return;
	if (m->core) {
		async_core_wake(m->core);
		async_core_delete(m->core);
	}
	if (m->key) {
		memset(m->key, 0, (size_t)m->keylen);
		free(m->key);
	}
	if (m->sid_in) idict_delete(m->sid_in);
	if (m->sid_out) idict_delete(m->sid_out);
	if (m->servers) idict_delete(m->servers);
	if (m->allow) idict_delete(m->allow);
	if (m->black) idict_delete(m->black);
	ims_destroy(&m->events);
	pthread_mutex_destroy(&m->lock);
	free(m->buffer);
	free(m->sid_direct);
	free(m->nodes);
	free(m);
}

void async_notify_wake(async_notify *m) { async_core_wake(m->core); }

/* Returns the payload size of the oldest record and -1 when none is queued. A null buffer only
   reports the size, and a buffer smaller than the payload gives -2 with the record left queued, so
   the caller can retry with a larger one. The outputs are filled after unlocking, from a local
   copy of the header. */
long async_notify_next_event(async_notify *m, int *event, long *wparam, long *lparam, void *buffer, long size)
{
	unsigned char head[14];
	long payload;
	nt_lock(m);
	/* nt_push writes header and payload under one hold of the lock, so a whole header means its
	   payload is there too. */
	if (ims_dsize(&m->events) < 14) {
		pthread_mutex_unlock(&m->lock);
		return -1;
	}
	ims_peek(&m->events, head, 14);
	/* The stored length includes the header; for example, 24 gives a 10-byte payload. */
	payload = (long)(uint32_t)nt_get32(head) - 14;
	if (buffer == NULL || size < payload) {
		pthread_mutex_unlock(&m->lock);
		return buffer == NULL ? payload : -2;
	}
	ims_drop(&m->events, 14);
	if (payload > 0) ims_read(&m->events, buffer, payload);
	m->event_count--;
	pthread_mutex_unlock(&m->lock);
	/* The kind is stored in two little-endian bytes. */
	if (event) *event = head[4] | (head[5] << 8);
	if (wparam) *wparam = nt_get32(head + 6);
	if (lparam) *lparam = nt_get32(head + 10);
	return payload;
}

/* Every setting is switched off first; a value of 1 then loads the preset, and any other value
   leaves them all off. */
static void nt_preset(async_notify *m, long value)
{
	nt_settings_off(m);
	if (value != 1) return;
	m->idle_kick = 300;
	m->ping_interval = 300;
	m->keepalive = 1;
	m->send_limit = 4194304;
	m->window = 300;
	m->black_time = 10;
	m->core_timeout = 600;
	async_core_set_timeout(m->core, m->core_timeout);
}

/* Setters return 0. NOTIFY_OPT_RTT, COUNT_OUT and COUNT_IN return their value instead, and an
   unknown option returns -1. */
long async_notify_setting(async_notify *m, int option, long value)
{
	long hr = 0;
	notify_node *n;
	nt_lock(m);
	switch (option) {
	case NOTIFY_OPT_PRESET:
		nt_preset(m, value);
		break;
	case NOTIFY_OPT_IDLE_KICK:
		m->idle_kick = value;
		break;
	case NOTIFY_OPT_PING_INTERVAL:
		m->ping_interval = value;
		break;
	case NOTIFY_OPT_KEEPALIVE:
		m->keepalive = value;
		break;
	case NOTIFY_OPT_SNDBUF:
		m->sndbuf = value;
		break;
	case NOTIFY_OPT_RCVBUF:
		m->rcvbuf = value;
		break;
	case NOTIFY_OPT_SEND_LIMIT:
		m->send_limit = value;
		break;
	case NOTIFY_OPT_WINDOW:
		m->window = value;
		break;
	case NOTIFY_OPT_BLACK_TIME:
		m->black_time = value;
		break;
	case NOTIFY_OPT_CORE_TIMEOUT:
		/* Values below -1 are clamped to -1 before they reach the core. */
		m->core_timeout = value < -1 ? -1 : value;
		async_core_set_timeout(m->core, m->core_timeout);
		break;
	case NOTIFY_OPT_EVENT_MASK:
		m->event_mask = (int)value;
		break;
	case NOTIFY_OPT_LOG_MASK:
		m->log_mask = (int)value;
		break;
	case NOTIFY_OPT_RTT:
		/* Looks up the outgoing connection to the sid given as value; with no connection the
		   result is -1, and it is also -1 until a PONG has arrived. */
		n = nt_node(m, nt_sid_get(m, (int)value, DIR_OUT));
		hr = n ? n->rtt : -1;
		break;
	case NOTIFY_OPT_COUNT_OUT:
		hr = m->count_out;
		break;
	case NOTIFY_OPT_COUNT_IN:
		hr = m->count_in;
		break;
	case NOTIFY_OPT_INSECURE:
		/* Only exactly 1 turns insecure mode on; any other value turns it off. */
		m->insecure = value == 1;
		break;
	default:
		hr = -1;
		break;
	}
	pthread_mutex_unlock(&m->lock);
	return hr;
}

/* Returns the previous logger so the caller can restore it. */
async_notify_log_fn async_notify_set_logger(async_notify *m, async_notify_log_fn fn)
{
	async_notify_log_fn old;
	nt_lock(m);
	old = m->log_fn;
	m->log_fn = fn;
	pthread_mutex_unlock(&m->lock);
	return old;
}

void *async_notify_set_logger_user(async_notify *m, void *user)
{
	void *old;
	nt_lock(m);
	old = m->log_user;
	m->log_user = user;
	pthread_mutex_unlock(&m->lock);
	return old;
}

void async_notify_set_clock(async_notify *m, async_notify_clock_fn seconds)
{
	nt_lock(m);
	/* A null function restores time(). now_seconds is refreshed at once, but last_second is not,
	   so the next wait runs the per-second work if the new clock reads differently. */
	m->clock = seconds != NULL ? seconds : nt_time_seconds;
	m->now_seconds = m->clock();
	pthread_mutex_unlock(&m->lock);
}

/* Prefixes each line with the local time and flushes, so lines appear at once. */
void async_notify_console_log(const char *text, void *user)
{
	time_t t = time(NULL);
	struct tm tm;
	char stamp[80];
	(void)user;
	localtime_r(&t, &tm);
	snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
	         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	printf("[%s] %s\n", stamp, text);
	fflush(stdout);
}

void async_notify_set_own_sid(async_notify *m, int sid)
{
	nt_lock(m);
	/* Later incoming logins must target this sid; connections that have already logged in are
	   kept. */
	m->sid = sid;
	nt_log(m, NOTIFY_LOG_INFO, "change sid to %d", sid);
	pthread_mutex_unlock(&m->lock);
}

void async_notify_set_key(async_notify *m, const void *key, int length)
{
	nt_lock(m);
	/* The old key is zeroed and freed first. A null key, a non-positive length or a failed
	   allocation leave no key, and then listeners and logins are refused unless insecure is set. */
	if (m->key) {
		memset(m->key, 0, (size_t)m->keylen);
		free(m->key);
	}
	m->key = NULL;
	m->keylen = 0;
	if (key != NULL && length > 0) {
		m->key = (char *)malloc((size_t)length);
		if (m->key) {
			memcpy(m->key, key, (size_t)length);
			m->keylen = length;
		}
	}
	pthread_mutex_unlock(&m->lock);
}

/*---------------------------------------------------------------------*/
/* server list, allow list, black list                                  */
/*---------------------------------------------------------------------*/
void async_notify_server_set(async_notify *m, int sid, const struct sockaddr *addr, int addrlen)
{
	char text[96];
	/* A non-positive length is taken as 16, the size of an IPv4 sockaddr_in. */
	if (addrlen <= 0) addrlen = 16;
	if (addr == NULL) return;
	nt_lock(m);
	/* The address is stored as raw bytes, and dropping the sid from the black list lets the next
	   send try it at once. */
	idict_update_is(m->servers, sid, (const char *)addr, addrlen);
	idict_del_i(m->black, sid);
	nt_log(m, NOTIFY_LOG_INFO, "server add: sid=%d address=%s", sid,
	       nt_addr_text(addr, addrlen, text, sizeof(text)));
	pthread_mutex_unlock(&m->lock);
}

void async_notify_server_forget(async_notify *m, int sid)
{
	nt_lock(m);
	/* Only the address is forgotten; an open connection to the sid stays. */
	idict_del_i(m->servers, sid);
	nt_log(m, NOTIFY_LOG_INFO, "server del: sid=%d", sid);
	pthread_mutex_unlock(&m->lock);
}

void async_notify_server_forget_all(async_notify *m)
{
	ilong pos;
	nt_lock(m);
	for (pos = idict_pos_head(m->servers); pos >= 0; pos = idict_pos_next(m->servers, pos))
		nt_log(m, NOTIFY_LOG_INFO, "server del: sid=%d",
		       (int)idict_pos_get_key(m->servers, pos)->value.integer);
	idict_clear(m->servers);
	pthread_mutex_unlock(&m->lock);
}

/* Returns the number of servers. A null sids array only counts them, and a capacity below the
   count writes nothing and returns the count negated: 5 servers with capacity 3 give -5. */
int async_notify_sid_list(async_notify *m, int *sids, int capacity)
{
	ilong pos;
	int count, i = 0;
	nt_lock(m);
	count = (int)m->servers->count;
	if (sids != NULL) {
		if (capacity < count) {
			pthread_mutex_unlock(&m->lock);
			return -count;
		}
		for (pos = idict_pos_head(m->servers); pos >= 0 && i < count; pos = idict_pos_next(m->servers, pos))
			sids[i++] = (int)idict_pos_get_key(m->servers, pos)->value.integer;
	}
	pthread_mutex_unlock(&m->lock);
	return count;
}

void async_notify_allowlist_add(async_notify *m, const void *addr, int length)
{
	/* Entries are raw 4-byte IPv4 or 16-byte IPv6 addresses; other lengths are ignored. */
	if (addr == NULL || (length != 4 && length != 16)) return;
	nt_lock(m);
	idict_update_si(m->allow, (const char *)addr, length, 1);
	pthread_mutex_unlock(&m->lock);
}

void async_notify_allowlist_remove(async_notify *m, const void *addr, int length)
{
	if (addr == NULL || (length != 4 && length != 16)) return;
	nt_lock(m);
	idict_del_s(m->allow, (const char *)addr, length);
	pthread_mutex_unlock(&m->lock);
}

void async_notify_allowlist_clear(async_notify *m)
{
	nt_lock(m);
	idict_clear(m->allow);
	pthread_mutex_unlock(&m->lock);
}

void async_notify_allowlist_enable(async_notify *m, int on)
{
	nt_lock(m);
	m->allow_on = on;
	pthread_mutex_unlock(&m->lock);
}

/* runs inside the core round, which holds the mesh mutex */
static int nt_accept(const struct sockaddr *addr, int addrlen, async_core *core, long listen_hid, void *user)
{
	async_notify *m = (async_notify *)user;
	const void *bytes = NULL;
	int len = 0;
	char text[96];
	(void)core;
	(void)listen_hid;
	if (!m->allow_on) return 1;
	if (addr->sa_family == AF_INET && addrlen >= (int)sizeof(struct sockaddr_in)) {
		bytes = &((const struct sockaddr_in *)addr)->sin_addr;
		len = 4;
	} else if (addr->sa_family == AF_INET6 && addrlen >= (int)sizeof(struct sockaddr_in6)) {
		bytes = &((const struct sockaddr_in6 *)addr)->sin6_addr;
		len = 16;
	}
	if (bytes != NULL && idict_search_si(m->allow, (const char *)bytes, len, NULL) == 0) return 1;
	nt_log(m, NOTIFY_LOG_DENY, "deny from %s", nt_addr_text(addr, addrlen, text, sizeof(text)));
	return 0;
}

/*---------------------------------------------------------------------*/
/* listeners                                                            */
/*---------------------------------------------------------------------*/
long async_notify_listen(async_notify *m, const struct sockaddr *addr, int addrlen, int flags)
{
	long hid;
	int port = 0;
	notify_node *n;
	struct sockaddr_storage local;
	int locallen = (int)sizeof(local);
	/* sin_port sits at the same offset in sockaddr_in and sockaddr_in6, so this works for both; it
	   only feeds the log lines. */
	if (addr != NULL && addrlen >= (int)sizeof(struct sockaddr_in))
		port = ntohs(((const struct sockaddr_in *)addr)->sin_port);
	nt_lock(m);
	if (!nt_has_key(m) && !m->insecure) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] failed to create new listener on port=%d: no key set", port);
		pthread_mutex_unlock(&m->lock);
		return NOTIFY_LISTEN_NO_KEY;
	}
	/* A negative flags value or one with bit 4 set is refused before anything opens. */
	if (flags < 0 || (flags & 4) != 0) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] failed to create new listener on port=%d: flags %d", port,
		       flags);
		pthread_mutex_unlock(&m->lock);
		return NOTIFY_LISTEN_BAD_FLAGS;
	}
	hid = async_core_new_listen(m->core, addr, addrlen, NOTIFY_HEADER);
	if (hid < 0) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] failed to create new listener on port=%d", port);
		pthread_mutex_unlock(&m->lock);
		return hid;
	}
	/* An address of up to 16 bytes makes an IPv4 listener, a longer one an IPv6 listener. */
	n = nt_node_new(m, hid, addrlen <= 16 ? MODE_LISTEN4 : MODE_LISTEN6);
	if (n == NULL) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_CONFLICT);
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal error to create node hid=%lxh conflict", hid);
		pthread_mutex_unlock(&m->lock);
		return -4;
	}
	/* Rereading the bound address reports the port actually used, so a listener asked for port 0
	   shows the port it was given. */
	if (async_core_local_address(m->core, hid, (struct sockaddr *)&local, &locallen) == 0)
		port = ntohs(((struct sockaddr_in *)&local)->sin_port);
	n->state = port;
	nt_log(m, NOTIFY_LOG_INFO, "create new listener hid=%lx on port=%d", hid, port);
	pthread_mutex_unlock(&m->lock);
	return hid;
}

/* Returns -1 for an unknown hid and -2 for a hid that is not a listener; the node itself is freed
   when its LEAVE arrives. */
int async_notify_close_listener(async_notify *m, long hid, int code)
{
	notify_node *n;
	int hr = 0;
	nt_lock(m);
	n = nt_node(m, hid);
	if (n == NULL)
		hr = -1;
	else if (n->mode != MODE_LISTEN4 && n->mode != MODE_LISTEN6)
		hr = -2;
	else
		async_core_close(m->core, hid, code);
	pthread_mutex_unlock(&m->lock);
	return hr;
}

int async_notify_listener_port(async_notify *m, long hid)
{
	notify_node *n;
	int hr;
	nt_lock(m);
	n = nt_node(m, hid);
	if (n == NULL)
		hr = -1;
	else if (n->mode != MODE_LISTEN4 && n->mode != MODE_LISTEN6)
		hr = -2;
	else
		hr = n->state;
	pthread_mutex_unlock(&m->lock);
	return hr;
}

/*---------------------------------------------------------------------*/
/* sending                                                              */
/*---------------------------------------------------------------------*/
static long nt_connect(async_notify *m, int sid, int *fail)
{
	char *addr = NULL;
	ilong addrlen = 0;
	int64_t listed;
	long hid;
	notify_node *n;
	unsigned char login[NOTIFY_LOGIN_SIZE];
	if (sid == -1 || idict_search_is(m->servers, sid, &addr, &addrlen) != 0 || addrlen <= 0 ||
	    addrlen > NOTIFY_ADDR_MAX) {
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] cannot send to sid=%d: sid unknow", sid);
		*fail = -1;
		return -1;
	}
	if (idict_search_ii(m->black, sid, &listed) == 0) {
		/* With black_time 10 and a failure at second 100, a send at 105 is refused, while at 111
		   the entry is dropped and the connect goes ahead. A black_time of 0 or less never blocks. */
		if (m->black_time > 0 && m->now_seconds - listed <= m->black_time) {
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] cannot send to sid=%d: retry must wait a while", sid);
			*fail = -2;
			return -1;
		}
		idict_del_i(m->black, sid);
	}
	hid = async_core_new_connect(m->core, (const struct sockaddr *)addr, (int)addrlen, NOTIFY_HEADER);
	if (hid < 0) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] cannot send to sid=%d: hid failed: %ld", sid, hid);
		*fail = -3;
		return -1;
	}
	n = nt_node_new(m, hid, MODE_OUT);
	if (n == NULL) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_CONFLICT);
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] cannot send to sid=%d: create node failed", sid);
		*fail = -4;
		return -1;
	}
	nt_apply_socket_settings(m, hid);
	n->state = OUT_CONNECTING;
	n->sid = sid;
	/* Stamping both times now keeps the new node from being due in either list straight away. */
	n->last_ping = n->last_send = m->now_seconds;
	nt_list_append(m, &m->ping_list, n, 1);
	nt_list_append(m, &m->idle_list, n, 0);
	/* The sid is mapped before login succeeds, so later sends reuse this connection instead of
	   opening another. */
	nt_sid_set(m, sid, DIR_OUT, hid);
	/* The login carries our sid, the target sid, the current mesh second and a digest under the
	   key, and a PING follows it right away. */
	notify_msg_login(login, (uint32_t)m->sid, (uint32_t)sid, (uint64_t)m->now_seconds, m->key, m->keylen);
	async_core_send(m->core, hid, login, NOTIFY_LOGIN_SIZE);
	nt_send_stamp(m, hid, NOTIFY_CMD_PING, iclock());
	nt_log(m, NOTIFY_LOG_INFO, "create new connection hid=%lx to sid=%d", hid, sid);
	return hid;
}

/* Returns 0 when sent, -5 for a cmd outside 0..0x7fff, -6 when addressed to our own sid, one of
   nt_connect's codes, or a core send failure less 1000. A negative size or a null data pointer
   sends the header alone. */
int async_notify_send(async_notify *m, int sid, int cmd, const void *data, long size)
{
	static const char no_connection[] = "can not get connection for this sid";
	unsigned char head[4];
	const void *vec[2];
	long len[2], hr;
	notify_node *n;
	long hid;
	int fail = 0;
	if (cmd < 0 || cmd >= 0x8000) return -5;
	if (size < 0 || (size > 0 && data == NULL)) size = 0;
	nt_lock(m);
	if (sid == m->sid) {
		pthread_mutex_unlock(&m->lock);
		return -6;
	}
	/* The clock is refreshed because sends happen between rounds, and nt_connect uses it for the
	   black list and the login stamp. */
	m->now_seconds = m->clock();
	hid = nt_sid_get(m, sid, DIR_OUT);
	n = nt_node(m, hid);
	if (n == NULL) {
		hid = nt_connect(m, sid, &fail);
		n = nt_node(m, hid);
	}
	if (n == NULL) {
		/* An ERROR event with wparam -1 tells the user that no connection could be had. */
		nt_event(m, NOTIFY_EVT_ERROR, -1, 0, no_connection, (long)sizeof(no_connection) - 1);
		pthread_mutex_unlock(&m->lock);
		return fail;
	}
	notify_msg_head(head, NOTIFY_CMD_DATA, cmd);
	vec[0] = head;
	len[0] = 4;
	vec[1] = data;
	len[1] = size;
	hr = async_core_send_vector(m->core, hid, vec, len, size > 0 ? 2 : 1, 0);
	n->last_send = m->now_seconds;
	/* Moving to the idle tail restarts the idle countdown for this connection. */
	nt_list_append(m, &m->idle_list, n, 0);
	pthread_mutex_unlock(&m->lock);
	return hr < 0 ? (int)(hr - 1000) : 0;
}

/* Returns 0 when a connection was found and closed, -1 otherwise; its node goes when the LEAVE
   arrives. */
int async_notify_drop_sid(async_notify *m, int sid, int direction, int code)
{
	long hid;
	int hr = -1;
	if (direction != DIR_IN && direction != DIR_OUT) return -1;
	nt_lock(m);
	hid = nt_sid_get(m, sid, direction);
	if (nt_node(m, hid) != NULL) {
		async_core_close(m->core, hid, code);
		hr = 0;
	}
	pthread_mutex_unlock(&m->lock);
	return hr;
}

/*---------------------------------------------------------------------*/
/* one round                                                            */
/*---------------------------------------------------------------------*/
static void nt_refuse_login(async_notify *m, notify_node *n, int code)
{
	/* The peer gets the refusal code, and the close code is that code plus 8000. */
	nt_send_head(m, n->hid, NOTIFY_CMD_LOGIN_REPLY, code);
	async_core_close(m->core, n->hid, 8000 + code);
}

/* whether the peer's stamp lies within window seconds of now; the stamp is
   the peer's to choose, so its distance is taken without a signed overflow */
static int nt_within_window(int64_t now, uint64_t seconds, int64_t window)
{
	uint64_t gap;
	if (seconds > (uint64_t)INT64_MAX) return 0;
	if (now >= (int64_t)seconds)
		gap = (uint64_t)now - seconds;
	else
		gap = seconds - (uint64_t)now;
	return gap <= (uint64_t)window;
}

/* Runs the checks in order (incoming mode, not yet logged in, our sid as target, a key or insecure
   mode, the digest, then the time window), and any failure refuses the login and closes. The time
   window applies only when a key is set. */
static void nt_on_login(async_notify *m, notify_node *n, const notify_msg *msg, const unsigned char *raw)
{
	long old;
	notify_node *prev;
	int sender = (int)msg->sender_sid;
	if (n->mode != MODE_IN) {
		nt_refuse_login(m, n, NOTIFY_LOGIN_NOT_INCOMING);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: not an incoming connection",
		       n->hid);
		return;
	}
	if (n->state != IN_CONNECTED) {
		nt_refuse_login(m, n, NOTIFY_LOGIN_BAD_STATE);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: state error", n->hid);
		return;
	}
	/* -1 is the "no sid" mark of the tables: nobody may log in as it */
	if ((int)msg->target_sid != m->sid || sender == -1) {
		nt_refuse_login(m, n, NOTIFY_LOGIN_BAD_TARGET);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: sid incorrect %d/%d", n->hid,
		       (int)msg->target_sid, m->sid);
		return;
	}
	if (!nt_has_key(m) && !m->insecure) {
		nt_refuse_login(m, n, NOTIFY_LOGIN_BAD_DIGEST);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: no key set", n->hid);
		return;
	}
	if (nt_has_key(m)) {
		char want[33];
		/* The digest is recomputed over the raw message and compared in constant time. */
		notify_login_digest(raw, m->key, m->keylen, want);
		if (!notify_equal_const(want, msg->digest, 32)) {
			nt_refuse_login(m, n, NOTIFY_LOGIN_BAD_DIGEST);
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: signature mismatch", n->hid);
			return;
		}
		if (m->window > 0 && !nt_within_window(m->now_seconds, msg->seconds, m->window)) {
			nt_refuse_login(m, n, NOTIFY_LOGIN_BAD_TIME);
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error login for hid=%lx: signature timeout %ld/%ld",
			       n->hid, (long)m->now_seconds, (long)msg->seconds);
			return;
		}
	}
	old = nt_sid_get(m, sender, DIR_IN);
	prev = nt_node(m, old);
	/* The older connection gets an ERROR and is closed. It is marked replaced and loses its sid,
	   so its LEAVE neither clears the new mapping nor reports CLOSED_IN. */
	if (prev != NULL && prev != n) {
		nt_send_head(m, old, NOTIFY_CMD_ERROR, 0);
		async_core_close(m->core, old, NOTIFY_CLOSE_REPLACED);
		prev->state = IN_REPLACED;
		prev->sid = -1;
		nt_sid_set(m, sender, DIR_IN, -1);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] login conflict: hid=%lx to hid=%lx sid=%d", old, n->hid,
		       sender);
	}
	n->state = IN_LOGGED;
	n->sid = sender;
	nt_sid_set(m, sender, DIR_IN, n->hid);
	nt_send_head(m, n->hid, NOTIFY_CMD_LOGIN_REPLY, NOTIFY_LOGIN_OK);
	nt_event(m, NOTIFY_EVT_LOGIN_IN, sender, n->hid, NULL, 0);
	nt_log(m, NOTIFY_LOG_INFO, "login from remote successful: hid=%lx sid=%d", n->hid, sender);
}

static void nt_on_data(async_notify *m, long hid, const unsigned char *data, long size)
{
	notify_node *n = nt_node(m, hid);
	notify_msg msg;
	int hr;
	if (n == NULL) return;
	hr = notify_msg_parse(data, size, &msg);
	/* A positive parse result is ignored and the connection stays open; a negative one closes it. */
	if (hr > 0) return;
	if (hr < 0) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_SHORT);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] short message for hid=%lx sid=%d size=%ld", hid, n->sid,
		       size);
		return;
	}
	switch (msg.cmd) {
	case NOTIFY_CMD_LOGIN_REPLY:
		/* Only outgoing connections take login replies; anywhere else the reply is ignored. */
		if (n->mode != MODE_OUT) break;
		if (msg.word != NOTIFY_LOGIN_OK) {
			unsigned char code[4];
			nt_put32(code, (uint32_t)msg.word);
			async_core_close(m->core, hid, NOTIFY_CLOSE_REFUSED + msg.word);
			nt_event(m, NOTIFY_EVT_ERROR, n->sid, hid, code, 4);
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] login error for hid=%lx sid=%d code=%d", hid, n->sid,
			       msg.word);
		} else {
			n->state = OUT_LOGGED;
			/* A successful login clears any black-list entry for the sid. */
			idict_del_i(m->black, n->sid);
			nt_event(m, NOTIFY_EVT_LOGIN_OUT, n->sid, hid, NULL, 0);
			nt_log(m, NOTIFY_LOG_INFO, "login to remote successful: hid=%lx sid=%d", hid, n->sid);
		}
		break;
	case NOTIFY_CMD_DATA:
		/* Data on a connection that has not logged in closes it instead of reaching the user. */
		if ((n->mode == MODE_IN && n->state == IN_LOGGED) ||
		    (n->mode == MODE_OUT && n->state == OUT_LOGGED)) {
			nt_event(m, NOTIFY_EVT_DATA, n->sid, msg.word, msg.payload, msg.payload_size);
		} else {
			async_core_close(m->core, hid, NOTIFY_CLOSE_NOT_LOGGED_IN);
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] can not receive data for hid=%lx sid=%d cmd=%d", hid,
			       n->sid, msg.word);
		}
		break;
	case NOTIFY_CMD_PING:
		/* PINGs are answered in any state, echoing the peer's stamp. */
		nt_send_stamp(m, hid, NOTIFY_CMD_PONG, msg.stamp);
		break;
	case NOTIFY_CMD_PONG:
		/* The stamp is our own from an earlier PING, so a 32-bit difference survives wraparound:
		   now_clock 5000 and stamp 4980 give 20. */
		n->rtt = (long)(int32_t)(m->now_clock - msg.stamp);
		break;
	case NOTIFY_CMD_ERROR:
		/* The close code is the error notice base plus the peer's word. */
		async_core_close(m->core, hid, NOTIFY_CLOSE_ERROR_NOTICE + msg.word);
		nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] error encounter: hid=%lx sid=%d error=%d", hid, n->sid,
		       msg.word);
		break;
	case NOTIFY_CMD_LOGIN:
		nt_on_login(m, n, &msg, data);
		break;
	default:
		break;
	}
}

static void nt_on_new(async_notify *m, long hid, long lparam, const unsigned char *addr, long size)
{
	notify_node *n = nt_node(m, hid);
	char text[96];
	/* Listeners and outgoing connections already have nodes from async_notify_listen and
	   nt_connect; any other hid without a node is an accepted incoming connection. */
	if (n != NULL && (n->mode == MODE_LISTEN4 || n->mode == MODE_LISTEN6)) {
		nt_log(m, NOTIFY_LOG_INFO, "new listener hid=%lx", hid);
		return;
	}
	if (n != NULL && n->mode == MODE_OUT) {
		/* count_out is raised here, when the core reports the connection, and not in nt_connect. */
		m->count_out++;
		nt_log(m, NOTIFY_LOG_INFO, "new connection-out hid=%lx", hid);
		return;
	}
	if (n != NULL) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal mode error for hid=%lxh mode=%d", hid, n->mode);
		return;
	}
	(void)lparam;
	n = nt_node_new(m, hid, MODE_IN);
	if (n == NULL) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_CONFLICT);
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal error to create node hid=%lxh conflict", hid);
		NOTIFY_ASSERT(n != NULL);
		return;
	}
	n->state = IN_CONNECTED;
	nt_apply_socket_settings(m, hid);
	m->count_in++;
	nt_log(m, NOTIFY_LOG_INFO, "new connection-in hid=%lx from %s", hid,
	       nt_addr_text(addr, size, text, sizeof(text)));
}

static void nt_on_leave(async_notify *m, long hid, const unsigned char *data, long size)
{
	notify_node *n = nt_node(m, hid);
	/* Error and code come from the first 8 bytes of the payload; a shorter payload gives 0 for
	   both. */
	int error = size >= 8 ? nt_get32(data) : 0;
	int code = size >= 8 ? nt_get32(data + 4) : 0;
	const char *what = "unknow";
	int sid;
	if (n == NULL) {
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal node null hid=%lxh", hid);
		NOTIFY_ASSERT(n != NULL);
		return;
	}
	sid = n->sid;
	if (n->mode == MODE_IN) {
		what = "connection-in";
		nt_sid_release(m, n, DIR_IN);
		m->count_in--;
		if (n->state == IN_LOGGED) nt_event_pair(m, NOTIFY_EVT_CLOSED_IN, sid, hid, error, code);
	} else if (n->mode == MODE_OUT) {
		what = "connection-out";
		nt_sid_release(m, n, DIR_OUT);
		/* An outgoing connection that ends before its login succeeded puts the sid on the black
		   list at the current second. */
		if (n->state != OUT_LOGGED) {
			idict_update_ii(m->black, sid, m->now_seconds);
			nt_log(m, NOTIFY_LOG_WARNING, "[WARNING] server black add sid=%d for %d seconds", sid,
			       (int)m->black_time);
		}
		m->count_out--;
		if (n->state == OUT_LOGGED) nt_event_pair(m, NOTIFY_EVT_CLOSED_OUT, sid, hid, error, code);
	} else if (n->mode == MODE_LISTEN4 || n->mode == MODE_LISTEN6) {
		what = "listener";
	}
	/* The slot is freed for every mode, after the sid mapping and counters are updated. */
	nt_node_free(m, n);
	nt_log(m, NOTIFY_LOG_INFO, "closed %s hid=%lx sid=%d error=%d code=%d", what, hid, sid, error, code);
}

static void nt_on_estab(async_notify *m, long hid)
{
	notify_node *n = nt_node(m, hid);
	if (n == NULL) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_ESTAB_NODE);
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal error on estab connection hid=%lx", hid);
		NOTIFY_ASSERT(n != NULL);
		return;
	}
	/* ESTAB belongs only to outgoing connections; any other mode is closed. */
	if (n->mode != MODE_OUT) {
		async_core_close(m->core, hid, NOTIFY_CLOSE_ESTAB_MODE);
		nt_log(m, NOTIFY_LOG_ERROR, "[ERROR] fatal error on connection mode hid=%lx mode=%d", hid, n->mode);
		NOTIFY_ASSERT(n->mode == ASYNC_CORE_NODE_OUT);
		return;
	}
	n->state = OUT_CONNECTED;
	nt_log(m, NOTIFY_LOG_INFO, "eastiblish hid=%lx", hid);
}

/* Both lists are ordered by their stamps, so each walk stops at the first entry that is not yet
   due. */
static void nt_each_second(async_notify *m)
{
	notify_node *n;
	if (m->ping_interval > 0) {
		while (m->ping_list.head >= 0) {
			n = &m->nodes[m->ping_list.head];
			/* With ping_interval 300 and last_ping 100, the node is due at second 401 but not at
			   400. */
			if (m->now_seconds - n->last_ping <= m->ping_interval) break;
			n->last_ping = m->now_seconds;
			nt_list_append(m, &m->ping_list, n, 1);
			/* Nodes that have not logged in still move to the tail, but only logged outgoing
			   connections are sent a PING. */
			if (n->state == OUT_LOGGED) nt_send_stamp(m, n->hid, NOTIFY_CMD_PING, m->now_clock);
		}
	}
	if (m->idle_kick > 0) {
		while (m->idle_list.head >= 0) {
			n = &m->nodes[m->idle_list.head];
			if (m->now_seconds - n->last_send <= m->idle_kick) break;
			/* moved on so that the walk ends; the entry goes with its LEAVE */
			n->last_send = m->now_seconds;
			nt_list_append(m, &m->idle_list, n, 0);
			async_core_close(m->core, n->hid, NOTIFY_CLOSE_IDLE);
			nt_log(m, NOTIFY_LOG_INFO, "kick idle connection hid=%lx timeout=%d seconds", n->hid,
			       (int)m->idle_kick);
		}
	}
}

/* Yields first to callers waiting on nt_lock, then holds the lock for the whole round: core
   processing up to millisec, refreshed clocks, every pending core event, and the per-second work
   once when the second changes. */
void async_notify_wait(async_notify *m, int millisec)
{
	int kind;
	long wparam, lparam, size;
	/* a call waiting for the lock goes first (it holds it for a moment) */
	while (atomic_load(&m->callers) > 0) sched_yield();
	pthread_mutex_lock(&m->lock);
	async_core_process_events(m->core, millisec);
	m->now_seconds = m->clock();
	m->now_clock = iclock();
	for (;;) {
		/* The first call, with no buffer, is used for the size of the next event; the second reads
		   it into a buffer at least that large. */
		size = async_core_next_event(m->core, NULL, NULL, NULL, NULL, 0);
		if (size < 0) break;
		if (size > m->buffer_size) {
			unsigned char *grown = (unsigned char *)realloc(m->buffer, (size_t)size);
			int hr = grown != NULL ? 0 : -1;
			NOTIFY_ASSERT(hr == 0);
			m->buffer = grown;
			m->buffer_size = size;
		}
		size = async_core_next_event(m->core, &kind, &wparam, &lparam, m->buffer, m->buffer_size);
		if (size < 0) break;
		/* nt_push is used directly, so only this mask bit decides whether raw core events are
		   mirrored, with their kind offset by NOTIFY_EVT_CORE. */
		if (m->event_mask & NOTIFY_EVT_CORE)
			nt_push(m, NOTIFY_EVT_CORE + kind, wparam, lparam, m->buffer, size);
		nt_log(m, NOTIFY_LOG_DEBUG, "[DEBUG] node %s: hid=%lx cmode=%d nmode=%d",
		       kind == ASYNC_CORE_EVT_NEW         ? "new"
		           : kind == ASYNC_CORE_EVT_LEAVE ? "leave"
		           : kind == ASYNC_CORE_EVT_ESTAB ? "estab"
		           : kind == ASYNC_CORE_EVT_DATA  ? "data"
		                                          : "other",
		       wparam, async_core_node_kind(m->core, wparam),
		       nt_node(m, wparam) ? nt_node(m, wparam)->mode : -1);
		switch (kind) {
		case ASYNC_CORE_EVT_NEW:
			nt_on_new(m, wparam, lparam, m->buffer, size);
			break;
		case ASYNC_CORE_EVT_LEAVE:
			nt_on_leave(m, wparam, m->buffer, size);
			break;
		case ASYNC_CORE_EVT_ESTAB:
			nt_on_estab(m, wparam);
			break;
		case ASYNC_CORE_EVT_DATA:
			nt_on_data(m, wparam, m->buffer, size);
			break;
		default:
			break;
		}
	}
	/* Several rounds in one second run the per-second work only once, and a skipped second runs it
	   once. */
	if (m->now_seconds != m->last_second) {
		m->last_second = m->now_seconds;
		nt_each_second(m);
	}
	pthread_mutex_unlock(&m->lock);
}
