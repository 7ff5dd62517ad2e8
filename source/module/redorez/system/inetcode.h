/* Asynchronous socket core: many sockets (outgoing and accepted TCP
 * connections, listeners, adopted descriptors, UDP sockets) pumped by one
 * thread. Each socket is a node known by a 32-bit handle (hid =
 * salt << 16 | slot); whatever happens to a node becomes an event in one
 * queue that the owner reads with async_core_next_event.
 *
 * Also here: the proxy connector, which opens a TCP connection directly or
 * through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy without blocking.
 *
 * Threads: one thread at a time runs async_core_process_events; any thread
 * may create nodes, send, close, post, wake and read events. Unless the
 * core is lock-free, the core mutex guards the nodes, pools, shared buffer
 * and lists (held for a whole round, filter calls included); the event
 * mutex guards the event queue and its count; the wake mutex guards the
 * wake-pending flag. Filters run under the core mutex and may only call
 * async_core_filter_action and the event functions. */
#ifndef REDOREZ_SYSTEM_INETCODE_H
#define REDOREZ_SYSTEM_INETCODE_H

#include <stdint.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "system/async_sock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ASYNC_CORE_HID_SIZE 65536

/* node kinds */
#define ASYNC_CORE_NODE_IN 1 /* accepted connection */
#define ASYNC_CORE_NODE_OUT 2 /* outgoing connection */
#define ASYNC_CORE_NODE_LISTEN4 3
#define ASYNC_CORE_NODE_LISTEN6 4
#define ASYNC_CORE_NODE_ASSIGN 5 /* adopted descriptor */
#define ASYNC_CORE_NODE_DGRAM 6

/* event kinds */
#define ASYNC_CORE_EVT_NEW 0
#define ASYNC_CORE_EVT_LEAVE 1
#define ASYNC_CORE_EVT_ESTAB 2
#define ASYNC_CORE_EVT_DATA 3
#define ASYNC_CORE_EVT_PROGRESS 4
#define ASYNC_CORE_EVT_DGRAM 5
#define ASYNC_CORE_EVT_PUT 6

/* flags of async_core_new */
#define ASYNC_CORE_FLAG_NOLOCK 1
#define ASYNC_CORE_FLAG_NOPIPE 2

/* filter actions */
#define ASYNC_CORE_FILTER_INIT 0
#define ASYNC_CORE_FILTER_RELEASE 1
#define ASYNC_CORE_FILTER_WRITE 2
#define ASYNC_CORE_FILTER_INPUT 3

/* close codes besides 0 (peer closed or receive failed) */
#define ASYNC_CORE_CLOSE_CONNECT_ERROR 2000
#define ASYNC_CORE_CLOSE_HEADER_SHORT 2001
#define ASYNC_CORE_CLOSE_HEADER_LONG 2002
#define ASYNC_CORE_CLOSE_NO_MEMORY 2003
#define ASYNC_CORE_CLOSE_CONNECT_FAIL 2004
#define ASYNC_CORE_CLOSE_SEND_FAIL 2005
#define ASYNC_CORE_CLOSE_DRAINED 2006
#define ASYNC_CORE_CLOSE_TIMEOUT 2007
#define ASYNC_CORE_CLOSE_SEND_LIMIT 2008
#define ASYNC_CORE_CLOSE_NOT_OPEN 2010

typedef struct async_core async_core;

/* action: one of ASYNC_CORE_FILTER_*; data and size the message (or, for
 * INIT and RELEASE, nothing) */
typedef long (*async_core_filter_fn)(async_core *core, void *user, long hid, int action, const void *data,
                                     long size);
/* non-zero accepts the connection */
typedef int (*async_core_accept_fn)(const struct sockaddr *addr, int addrlen, async_core *core,
                                    long listen_hid, void *user);

async_core *async_core_new(int flags);
void async_core_delete(async_core *core);

/* hid; -1 no free slot; -2 socket or connect failed; -3 poll registration */
long async_core_new_connect(async_core *core, const struct sockaddr *addr, int addrlen, int header);
/* hid; -1 socket; -2 bind; -3 listen; -4 no free slot; -6 poll registration.
 * flags: bits 0-7 header kind of accepted connections; 0x8000 the options
 * below are given (0x200 SO_REUSEADDR, 0x800 SO_REUSEPORT, 0x1000 option
 * mode 16), else mode 16 is switched on */
long async_core_new_listen(async_core *core, const struct sockaddr *addr, int addrlen, int flags);
/* hid; -1 non-blocking or slot; -2 no local address (check); -3 error found
 * by the check or poll registration; -4 pending socket error (check) */
long async_core_new_assign(async_core *core, int fd, int header, int check);
/* hid; isocket_open_udp's negative result; -4 no free slot; -6 poll
 * registration. flags: bits 0-7 poll mask, bits 8-15 isocket_open_udp flags */
long async_core_new_dgram(async_core *core, const struct sockaddr *addr, int addrlen, int flags);

/* 0; -1 unknown hid; -2 already closing */
int async_core_close(async_core *core, long hid, int code);

/* Payload size; -1 unknown hid; the filter's result for a filtered node;
 * -110 node closing; -200 send limit exceeded (the node is then closed with
 * 2008); -300 the message is too long for the node's header kind (nothing
 * queued); -310 out of memory (the node is closed with 2005);
 * -1000 a filtered message could not be assembled. */
long async_core_send(async_core *core, long hid, const void *data, long size);
long async_core_send_vector(async_core *core, long hid, const void *const vecptr[], const long veclen[],
                            int count, int category);

/* one round of the pump; waits at most millisec */
void async_core_process_events(async_core *core, int millisec);
void async_core_run(async_core *core, int millisec);

/* 0 a wake byte was written; 1 a wake was already pending; -1 no wake pipe
 * or the write failed */
int async_core_wake(async_core *core);

/* -1 queue empty; with a null buffer the next payload length (not taken);
 * -2 buffer too small (not taken); else the payload length (taken) */
long async_core_next_event(async_core *core, int *event, long *wparam, long *lparam, void *buffer, long size);
/* 0; -1 the event could not be queued (out of memory) */
int async_core_push_event(async_core *core, int event, long wparam, long lparam, const void *data, long size);
int async_core_post_event(async_core *core, long wparam, long lparam, const void *data, long size);

int async_core_node_kind(async_core *core, long hid);
int64_t async_core_get_tag(async_core *core, long hid);
void async_core_set_tag(async_core *core, long hid, int64_t tag);
long async_core_pending(async_core *core, long hid);
/* what 0 connection state, 1 IPv6 flag, 2 isocket_connect_status;
 * -100 other; -20 no descriptor; -10 unknown hid */
long async_core_status(async_core *core, long hid, int what);
long async_core_option(async_core *core, long hid, int option, int64_t value);
int async_core_set_send_key(async_core *core, long hid, const void *key, int keylen);
int async_core_set_recv_key(async_core *core, long hid, const void *key, int keylen);
/* defaults of nodes created later; a negative value keeps that default */
void async_core_set_limits(async_core *core, long send_limit, long max_message);
int async_core_pause_read(async_core *core, long hid, int pause);
void async_core_set_accept_filter(async_core *core, async_core_accept_fn filter, void *user);
void async_core_set_timeout(async_core *core, long seconds);
void async_core_set_filter(async_core *core, long hid, async_core_filter_fn filter, void *user);
/* inside a filter call only: 0 queue DATA, 1 send unfiltered, 2 close with
 * code size. 0; -1 outside a filter call; -2 unknown hid; -3 node closing */
long async_core_filter_action(async_core *core, long hid, int action, const void *data, long size);

int async_core_local_address(async_core *core, long hid, struct sockaddr *addr, int *addrlen);
int async_core_peer_address(async_core *core, long hid, struct sockaddr *addr, int *addrlen);

long async_core_node_count(async_core *core);
long async_core_node_head(async_core *core);
long async_core_node_next(async_core *core, long hid);
long async_core_node_prev(async_core *core, long hid);

/*---------------------------------------------------------------------*/
/* proxy connector                                                      */
/*---------------------------------------------------------------------*/
#define PROXY_TYPE_DIRECT 0
#define PROXY_TYPE_HTTP 1
#define PROXY_TYPE_SOCKS4 2
#define PROXY_TYPE_SOCKS5 3

#define PROXY_AREA_SIZE 400
#define PROXY_CRED_MAX 255

/* One connection attempt; the descriptor stays the caller's. Used by one
 * thread at a time. Replies are read into the 400-byte work area and never
 * past it; the first request has an area of its own, large enough for an
 * HTTP request with 255-byte credentials. */
typedef struct proxy_connector {
	int type;
	int state; /* 0..7, 10 done, -1 failed */
	int fd;
	int offset; /* bytes handled of the current request/reply */
	int total; /* bytes of the request being sent */
	int auth; /* credentials given */
	int errorcode;
	struct sockaddr_in target;
	struct sockaddr_in proxy;
	char data[PROXY_AREA_SIZE];
	char request[1024];
	char socks5_connect[32];
	int socks5_connect_len;
	char socks5_auth[3 + 2 * PROXY_CRED_MAX];
	int socks5_auth_len;
} proxy_connector;

/* 0; -1 a user name or password longer than 255 bytes: the connector is
 * then failed (errorcode 3) */
int proxy_connector_init(proxy_connector *pc, int fd, int type, const struct sockaddr *target,
                         const struct sockaddr *proxy, const char *user, const char *password);
/* -1 failed (see errorcode), 0 still working, 1 done */
int proxy_connector_step(proxy_connector *pc);

int proxy_select_one(int fd, int mask);
int proxy_send_pending(proxy_connector *pc);
int proxy_recv_some(proxy_connector *pc, int want);
void proxy_base64(const unsigned char *data, char *output, int length);

#ifdef __cplusplus
}
#endif

#endif
