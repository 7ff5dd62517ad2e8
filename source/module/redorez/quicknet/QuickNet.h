/* Plain-function face of QuickNet for embedding programs that work with
 * plain functions and opaque handles: the server and client endpoints, the
 * process-wide trace, waitable timers, the asynchronous socket core, its
 * framed sockets and the notify mesh. Every function forwards to the object behind the handle;
 * the behaviour and the results are those of the target, with the
 * conventions noted here. Null handles are accepted only where said.
 *
 * Also here (C++ only): QuickNet::QuickSocket, an abstract client socket
 * with a fixed order of operations, and QuickNet::QuickImp over one
 * QuickClient.
 *
 * Threads: as the targets (QuickServer: one thread; QuickClient: see its
 * header; the core and the timers: see theirs). The facade adds no state
 * and no lock. */
#ifndef REDOREZ_QUICKNET_QUICKNET_H
#define REDOREZ_QUICKNET_QUICKNET_H

#include <stdint.h>

#include "system/async_sock.h"
#include "system/inetcode.h"
#include "system/inetnot.h"
#include "system/ithread.h"

#ifdef __cplusplus
namespace QuickNet {
class QuickServer;
class QuickClient;
class QuickSocket;
}  // namespace QuickNet
typedef QuickNet::QuickServer qnet_server;
typedef QuickNet::QuickClient qnet_client;
typedef QuickNet::QuickSocket qnet_socket;
#else
typedef struct qnet_server qnet_server;
typedef struct qnet_client qnet_client;
typedef struct qnet_socket qnet_socket;
#endif

/* Room for any dotted IPv4 text with its terminating zero, and for the
 * "a.b.c.d:port" text of the core's addresses. */
#define QNET_HOST_TEXT 16
#define QNET_ADDRESS_TEXT 22

/* The client's counters: the nine totals, then the nine per-second rates
 * cut to their low 32 bits; 108 bytes without padding. */
#pragma pack(push, 4)
typedef struct qnet_client_stats_record {
	uint64_t counters[9];
	uint32_t rates[9];
} qnet_client_stats_record;
#pragma pack(pop)

typedef void (*qnet_trace_fn)(const char *text, void *user);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- server endpoint ---------------------------------------------- */
qnet_server *qnet_server_new(void);
void qnet_server_delete(qnet_server *server); /* null ignored */
/* 0 bound; -1 not */
int qnet_server_startup(qnet_server *server, int port, const char *address);
void qnet_server_shutdown(qnet_server *server);
void qnet_server_update(qnet_server *server);
void qnet_server_close(qnet_server *server, uint32_t hid, int code);
/* 1 queued; 0 not */
int qnet_server_send(qnet_server *server, uint32_t hid, int channel, const void *bytes, int length);
int qnet_server_send_limit(qnet_server *server, uint32_t hid, int channel, const void *bytes, int length,
                           int limit);
/* -1 none; -2 buffer too small (the event stays); else the payload length */
int qnet_server_read(qnet_server *server, int *event, uint32_t *wparam, uint32_t *lparam, void *buffer,
                     int size);
void qnet_server_timeout(qnet_server *server, int ping, int backlog);
void qnet_server_interval(qnet_server *server, int ms);
/* 0; -2 a pair refused or the hid unknown */
int qnet_server_options(qnet_server *server, uint32_t hid, const char *text);
/* the value; -1 for a null handle */
int qnet_server_option_get(qnet_server *server, uint32_t hid, int id);
int qnet_server_status(qnet_server *server, uint32_t hid);
/* records: count 8-byte records, the hid in the first 4 bytes of each;
 * the number of sends queued */
int qnet_server_send_records(qnet_server *server, const void *records, int count, int channel,
                             const void *bytes, int length, int limit);
int qnet_server_multicast(qnet_server *server, const uint32_t *hids, int count, int channel,
                          const void *bytes, int length, int limit);
int qnet_server_broadcast(qnet_server *server, int channel, const void *bytes, int length, int limit);
void qnet_server_mask(qnet_server *server, uint8_t mask);
int qnet_server_waitsnd(qnet_server *server, uint32_t hid);

/* ---- client endpoint ---------------------------------------------- */
qnet_client *qnet_client_new(void);
void qnet_client_delete(qnet_client *client); /* null ignored */
/* 1 connecting; 0 failed; -1 null handle */
int qnet_client_connect(qnet_client *client, const char *host, int port);
/* the route picker's settings (null handle ignored) */
void qnet_client_route_id(qnet_client *client, uint32_t id);
void qnet_client_route_server(qnet_client *client, const char *host, int port);
void qnet_client_route_setting1(qnet_client *client, int value);
void qnet_client_route_setting2(qnet_client *client, int value);
void qnet_client_route_setting3(qnet_client *client, int value);
/* 0 for a null handle */
uint32_t qnet_client_route_id_get(qnet_client *client);
void qnet_client_route_start(qnet_client *client);
void qnet_client_disconnect(qnet_client *client);
/* 1 queued; 0 not */
int qnet_client_send(qnet_client *client, int channel, const void *bytes, int length);
int qnet_client_send_limit(qnet_client *client, int channel, const void *bytes, int length, int limit);
/* -1 nothing; -2 buffer too small (the message stays); else its length */
int qnet_client_recv(qnet_client *client, int *channel, void *buffer, int size);
void qnet_client_update(qnet_client *client);
void qnet_client_keepalive(qnet_client *client, int ms);
/* 0; -2 a pair refused */
int qnet_client_options(qnet_client *client, const char *text);
int qnet_client_option_get(qnet_client *client, int id);
int qnet_client_connected(qnet_client *client); /* 1 / 0 */
int qnet_client_status(qnet_client *client); /* 0..5 */
int qnet_client_rto(qnet_client *client);
void qnet_client_nack_stats(qnet_client *client, uint32_t *recv_sn, uint32_t *pulled_sns,
                            uint32_t *pull_packets, uint32_t *lost, uint32_t *late, uint32_t *skips,
                            uint32_t *skipped_sns);
/* 0 moving; -1 not */
int qnet_client_switch(qnet_client *client, const char *host, int port);
/* Compares (host, port) with the session's remote address: 0 the same
 * (nothing written); -1 different: the remote address is written into
 * host (size bytes, at least QNET_HOST_TEXT) as dotted text and into
 * port; -2 different but host cannot hold the text (nothing written). */
int qnet_client_peer(qnet_client *client, char *host, int size, int *port);
void qnet_client_mask(qnet_client *client, uint8_t mask);
void qnet_client_timeout(qnet_client *client, int ping, int connect);
int qnet_client_waitsnd(qnet_client *client);
void qnet_client_stats(qnet_client *client, qnet_client_stats_record *record);

/* a new QuickNet::QuickImp over a new client */
qnet_socket *qnet_socket_new(void);

/* ---- process-wide trace ------------------------------------------- */
void qnet_trace_output(qnet_trace_fn output, void *user);
void qnet_trace_open(const char *prefix, int console);
void qnet_trace_close(void);
void qnet_trace_mask(int bits);
void qnet_trace_enable(int bits);
void qnet_trace_disable(int bits);
int qnet_trace_color(int color); /* the previous colour */
void qnet_trace_out(int bits, const char *text);
/* 1 when an output is installed and the mask has one of the bits */
int qnet_trace_available(int bits);

/* ---- waitable timers ---------------------------------------------- */
iposix_timer *qnet_timer_new(void);
void qnet_timer_delete(iposix_timer *timer);
int qnet_timer_start(iposix_timer *timer, uint32_t period, int periodic);
void qnet_timer_stop(iposix_timer *timer);
int qnet_timer_wait_time(iposix_timer *timer, long millisec);
int qnet_timer_wait(iposix_timer *timer);
void qnet_timer_signal(iposix_timer *timer);
void qnet_timer_reset(iposix_timer *timer);

/* ---- framed sockets ----------------------------------------------- */
async_sock *qnet_sock_new(void);
void qnet_sock_delete(async_sock *sock);
/* as async_sock_connect; -2 also when (host, port) gives no IPv4 address */
int qnet_sock_connect(async_sock *sock, const char *host, int port, int header);
int qnet_sock_assign(async_sock *sock, int fd, int header);
int qnet_sock_close(async_sock *sock);
int qnet_sock_state(const async_sock *sock);
int qnet_sock_fd(const async_sock *sock);
long qnet_sock_remain(const async_sock *sock);
long qnet_sock_send(async_sock *sock, const void *data, long size, int category);
long qnet_sock_recv(async_sock *sock, void *data, long size);
long qnet_sock_send_vector(async_sock *sock, const void *const vecptr[], const long veclen[], int count,
                           int category);
long qnet_sock_recv_vector(async_sock *sock, void *const vecptr[], const long veclen[], int count);
int qnet_sock_step(async_sock *sock, int mask);
int qnet_sock_update(async_sock *sock);
void qnet_sock_send_key(async_sock *sock, const void *key, int keylen);
void qnet_sock_recv_key(async_sock *sock, const void *key, int keylen);
int qnet_sock_nodelay(async_sock *sock, int nodelay);
int qnet_sock_buffers(async_sock *sock, long recvbuf, long sendbuf);
int qnet_sock_keepalive(async_sock *sock, int count, int idle, int interval);

/* ---- asynchronous socket core ------------------------------------- */
async_core *qnet_core_new(void);
void qnet_core_delete(async_core *core);
void qnet_core_wait(async_core *core, int millisec);
int qnet_core_notify(async_core *core);
long qnet_core_read(async_core *core, int *event, long *wparam, long *lparam, void *buffer, long size);
long qnet_core_send(async_core *core, long hid, const void *data, long size);
int qnet_core_close(async_core *core, long hid, int code);
long qnet_core_send_vector(async_core *core, long hid, const void *const vecptr[], const long veclen[],
                           int count, int category);
/* one message in one piece, with a category */
long qnet_core_send_mask(async_core *core, long hid, const void *data, long size, int category);
/* as async_core_new_connect; -2 also when (host, port) gives no IPv4 address */
long qnet_core_new_connect(async_core *core, const char *host, int port, int header);
/* as async_core_new_listen; -2 also when (host, port) gives no IPv4 address */
long qnet_core_new_listen(async_core *core, const char *host, int port, int flags);
long qnet_core_new_assign(async_core *core, int fd, int header, int check);
int qnet_core_kind(async_core *core, long hid);
int64_t qnet_core_get_tag(async_core *core, long hid);
void qnet_core_set_tag(async_core *core, long hid, int64_t tag);
long qnet_core_remain(async_core *core, long hid);
void qnet_core_limit(async_core *core, long send_limit, long max_message);
long qnet_core_node_head(async_core *core);
long qnet_core_node_next(async_core *core, long hid);
long qnet_core_node_prev(async_core *core, long hid);
long qnet_core_option(async_core *core, long hid, int option, int64_t value);
int qnet_core_send_key(async_core *core, long hid, const void *key, int keylen);
int qnet_core_recv_key(async_core *core, long hid, const void *key, int keylen);
void qnet_core_accept_filter(async_core *core, async_core_accept_fn filter, void *user);
void qnet_core_timeout(async_core *core, long seconds);
/* "a.b.c.d:port" into text (size bytes): 0; -1 no address (text made
 * empty when it has room); -2 text too small for the address (made empty) */
int qnet_core_sockname(async_core *core, long hid, char *text, int size);
int qnet_core_peername(async_core *core, long hid, char *text, int size);
int qnet_core_pause(async_core *core, long hid, int pause);
long qnet_core_status(async_core *core, long hid, int what);
long qnet_core_count(async_core *core);
int qnet_core_post(async_core *core, long wparam, long lparam, const void *data, long size);

/* ---- notify mesh -------------------------------------------------- */
async_notify *qnet_notify_new(int sid);
/* the mesh and the trace given by qnet_notify_trace (null ignored) */
void qnet_notify_delete(async_notify *notify);
void qnet_notify_wait(async_notify *notify, int millisec);
void qnet_notify_wake(async_notify *notify);
long qnet_notify_read(async_notify *notify, int *event, long *wparam, long *lparam, void *buffer, long size);
/* as async_notify_listen; -2 also when (host, port) gives no IPv4 address */
long qnet_notify_listen(async_notify *notify, const char *host, int port, int flags);
int qnet_notify_remove(async_notify *notify, long hid, int code);
void qnet_notify_change(async_notify *notify, int sid);
int qnet_notify_send(async_notify *notify, int sid, int cmd, const void *data, long size);
int qnet_notify_close(async_notify *notify, int sid, int direction, int code);
int qnet_notify_get_port(async_notify *notify, long hid);
void qnet_notify_allow_clear(async_notify *notify);
/* a dotted IPv4 text; 0, or -1 (nothing changed) for any other text */
int qnet_notify_allow_add(async_notify *notify, const char *ip);
int qnet_notify_allow_del(async_notify *notify, const char *ip);
void qnet_notify_allow_enable(async_notify *notify, int on);
/* 0; -1 (nothing changed) when (host, port) gives no IPv4 address */
int qnet_notify_sid_add(async_notify *notify, int sid, const char *host, int port);
void qnet_notify_sid_del(async_notify *notify, int sid);
int qnet_notify_sid_list(async_notify *notify, int *sids, int capacity);
void qnet_notify_sid_clear(async_notify *notify);
long qnet_notify_option(async_notify *notify, int option, long value);
void qnet_notify_token(async_notify *notify, const void *key, int length);
/* The mesh's log lines go to a new trace (prefix, console, colour) with
 * mask 1, which replaces the one given before. */
void qnet_notify_trace(async_notify *notify, const char *prefix, int console, int color);

#ifdef __cplusplus
}

namespace QuickNet {

// A client socket behind a fixed order of operations, for programs that
// hold it by its interface alone. Release deletes it.
class QuickSocket {
  public:
	virtual void Release() = 0;
	virtual int Connect(const char *host, int port) = 0;
	virtual void Disconnect() = 0;
	virtual int Send(int channel, const void *bytes, int length, int limit) = 0;
	virtual int Recv(int *channel, void *buffer, int size) = 0;
	virtual void Update() = 0;
	virtual void SetKeepalive(int ms) = 0;
	virtual int SetOptions(const char *text) = 0;
	virtual int GetOption(int id) = 0;
	virtual int IsConnected() = 0;
	virtual int GetStatus() = 0;
	virtual int GetRto() = 0;
	virtual void GetRepeatStats(uint32_t *recv_sn, uint32_t *pulled_sns, uint32_t *pull_packets,
	                            uint32_t *lost, uint32_t *late, uint32_t *skips, uint32_t *skipped_sns) = 0;
	virtual int SwitchAddress(const char *host, int port) = 0;
	// As qnet_client_peer: host holds size bytes.
	virtual int GetRemoteAddress(char *host, int size, int *port) = 0;
	virtual void SetMaskByte(uint8_t mask) = 0;
	virtual ~QuickSocket() {}
};

// Owns one QuickClient and deletes it with itself.
class Client {
  public:
	Client();
	virtual ~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	QuickClient *Get() const { return _client; }

  private:
	QuickClient *_client;
};

// QuickSocket over its own client; each operation is the facade function
// of the same meaning.
class QuickImp : public QuickSocket {
  public:
	QuickImp() = default;
	void Release() override;
	int Connect(const char *host, int port) override;
	void Disconnect() override;
	int Send(int channel, const void *bytes, int length, int limit) override;
	int Recv(int *channel, void *buffer, int size) override;
	void Update() override;
	void SetKeepalive(int ms) override;
	int SetOptions(const char *text) override;
	int GetOption(int id) override;
	int IsConnected() override;
	int GetStatus() override;
	int GetRto() override;
	void GetRepeatStats(uint32_t *recv_sn, uint32_t *pulled_sns, uint32_t *pull_packets, uint32_t *lost,
	                    uint32_t *late, uint32_t *skips, uint32_t *skipped_sns) override;
	int SwitchAddress(const char *host, int port) override;
	int GetRemoteAddress(char *host, int size, int *port) override;
	void SetMaskByte(uint8_t mask) override;

  private:
	Client _client;
};

}  // namespace QuickNet
#endif

#endif
