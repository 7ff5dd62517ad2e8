/*
 * Exposes the QuickServer and QuickClient endpoints, the process-wide trace, waitable timers,
 * framed sockets, the asynchronous socket core and the notify mesh as plain functions over opaque
 * handles. Almost every function forwards to the object behind its handle, at most turning a bool
 * into 1/0 or 0/-1 and filling a default argument. Two local helpers do the only real conversions:
 * one turns (host, port) text into a zeroed IPv4 address, the other turns a core node's address
 * back into text. The notify mesh keeps a heap trace made here as its logger user, and the trace
 * is swapped or deleted on replacement and on deletion. QuickImp owns a Client, which owns one
 * QuickClient, and QuickImp deletes itself in Release.
 */
#include "quicknet/QuickNet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "network/trace.h"
#include "quicknet/QuickClient.h"
#include "quicknet/QuickServer.h"
#include "system/iassert.h"
#include "system/inetsock.h"

using QuickNet::QuickClient;
using QuickNet::QuickServer;

// The record is nine 8-byte counters plus nine 4-byte rates: 72 + 36 = 108 bytes, so pack(4) must
// leave no padding for callers in other languages.
static_assert(sizeof(qnet_client_stats_record) == 108, "the client statistics record is 108 bytes");
// qnet_client_stats copies exactly nine counters and nine rates, so the transport's count must
// match the record's arrays.
static_assert(QuickNet::TransportUdp::COUNTER_COUNT == 9, "nine traffic counters");

namespace {

// (host, port) as a 16-byte IPv4 address; false when the text gives none.
bool make_address(struct sockaddr_in* address, const char* host, int port)
{
    // Zeroing first means that a rejected host still leaves an all-zero address behind, and it
    // clears sin_zero for a successful parse.
    memset(address, 0, sizeof(*address));
    // A null host fails without calling the parser, and the parser's non-null return is taken as
    // success.
    return host != nullptr && isockaddr_make_text((struct sockaddr*)address, host, port) != nullptr;
}

// The shared signature of async_core_local_address and async_core_peer_address, so one text helper
// serves both sockname and peername.
typedef int (*address_fn)(async_core*, long, struct sockaddr*, int*);

// Writes "a.b.c.d:port" for node hid into text. It returns 0, then -1 when there is no IPv4
// address, then -2 when text is null, size is not positive or the text does not fit.
int address_text(address_fn get, async_core* core, long hid, char* text, int size)
{
    // Checked before text[0] is touched, so a null or zero-sized buffer is never written.
    if (text == nullptr || size <= 0) return -2;
    // The buffer is made empty before any failure path, so both -1 and -2 past this point leave an
    // empty string.
    text[0] = 0;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    // length is in/out: it gives the room in address and receives the size the core filled.
    int length = (int)sizeof(address);
    // Only IPv4 is formatted. Any other family, or a failed lookup, yields -1.
    if (get(core, hid, (struct sockaddr*)&address, &length) != 0 || address.sin_family != AF_INET) return -1;
    char full[32];
    isockaddr_str((const struct sockaddr*)&address, full);
    size_t n = strlen(full);
    if (n >= (size_t)size) return -2;
    memcpy(text, full, n + 1);
    return 0;
}

}  // namespace

/* ---- server endpoint ---------------------------------------------- */

qnet_server* qnet_server_new(void) { return new QuickServer(); }

// Deleting a null handle is a no-op in C++.
void qnet_server_delete(qnet_server* server) { delete server; }

int qnet_server_startup(qnet_server* server, int port, const char* address)
{
    // Startup's bool becomes 0 on success and -1 on failure.
    return server->Startup(port, address) ? 0 : -1;
}

void qnet_server_shutdown(qnet_server* server) { server->Shutdown(); }

// Update is called with false. Its meaning belongs to QuickServer.
void qnet_server_update(qnet_server* server) { server->Update(false); }

void qnet_server_close(qnet_server* server, uint32_t hid, int code) { server->Close(hid, code); }

int qnet_server_send(qnet_server* server, uint32_t hid, int channel, const void* bytes, int length)
{
    // A limit of -1 is passed as the default for the plain send. The send_limit form lets the
    // caller choose it.
    return server->Send(hid, channel, bytes, length, -1) ? 1 : 0;
}

int qnet_server_send_limit(qnet_server* server, uint32_t hid, int channel, const void* bytes, int length, int limit)
{
    return server->Send(hid, channel, bytes, length, limit) ? 1 : 0;
}

int qnet_server_read(qnet_server* server, int* event, uint32_t* wparam, uint32_t* lparam, void* buffer, int size)
{
    return server->Read(event, wparam, lparam, buffer, size);
}

void qnet_server_timeout(qnet_server* server, int ping, int backlog) { server->SetTimeout(ping, backlog); }

void qnet_server_interval(qnet_server* server, int ms) { server->SetInterval(ms); }

int qnet_server_options(qnet_server* server, uint32_t hid, const char* text)
{
    // Any nonzero result from SetOptions, whatever the reason, is reported as -2.
    return server->SetOptions(hid, text) == 0 ? 0 : -2;
}

int qnet_server_option_get(qnet_server* server, uint32_t hid, int id)
{
    // The only null check on the server side. Every other server function uses the handle
    // directly.
    if (server == nullptr) return -1;
    return server->GetOption(hid, id);
}

int qnet_server_status(qnet_server* server, uint32_t hid) { return server->GetStatus(hid); }

int qnet_server_send_records(qnet_server* server, const void* records, int count, int channel, const void* bytes,
                             int length, int limit)
{
    // The records are walked as raw bytes with an 8-byte stride. Only the first 4 bytes of each
    // are read, and the rest is skipped.
    const unsigned char* p = (const unsigned char*)records;
    int sent = 0;
    // For example, count 3 reads hids at byte offsets 0, 8 and 16. A count of zero or less sends
    // nothing and returns 0.
    for (int i = 0; i < count; i++, p += 8) {
        uint32_t hid;
        // memcpy reads the hid in host byte order without needing the record to be 4-byte aligned.
        memcpy(&hid, p, sizeof(hid));
        // A failed send does not stop the loop. The result counts only the sends that were queued.
        if (server->Send(hid, channel, bytes, length, limit)) sent++;
    }
    return sent;
}

int qnet_server_multicast(qnet_server* server, const uint32_t* hids, int count, int channel, const void* bytes,
                          int length, int limit)
{
    int sent = 0;
    for (int i = 0; i < count; i++) {
        // Every hid is tried in turn, duplicates included, and the count of queued sends is
        // returned.
        if (server->Send(hids[i], channel, bytes, length, limit)) sent++;
    }
    return sent;
}

int qnet_server_broadcast(qnet_server* server, int channel, const void* bytes, int length, int limit)
{
    return server->Broadcast(channel, bytes, length, limit);
}

void qnet_server_mask(qnet_server* server, uint8_t mask) { server->SetMaskByte(mask); }

int qnet_server_waitsnd(qnet_server* server, uint32_t hid) { return server->GetWaitSend(hid); }

/* ---- client endpoint ---------------------------------------------- */

qnet_client* qnet_client_new(void) { return new QuickClient(); }

void qnet_client_delete(qnet_client* client) { delete client; }

int qnet_client_connect(qnet_client* client, const char* host, int port)
{
    // Unlike most client functions, connect accepts a null handle and returns -1.
    if (client == nullptr) return -1;
    // The router records the destination before Connect runs. A null host is stored as an empty
    // string but passed to Connect unchanged.
    client->Router().SetDestHost(host != nullptr ? host : "");
    client->Router().SetDestPort(port);
    return client->Connect(host, port) ? 1 : 0;
}

void qnet_client_route_id(qnet_client* client, uint32_t id)
{
    // The route setters all ignore a null handle.
    if (client != nullptr) client->Router().SetCuteId(id);
}

void qnet_client_route_server(qnet_client* client, const char* host, int port)
{
    if (client == nullptr) return;
    client->Router().SetCgiHost(host != nullptr ? host : "");
    client->Router().SetCgiPort(port);
}

void qnet_client_route_setting1(qnet_client* client, int value)
{
    // The three setting functions map to router slots 0, 1 and 2.
    if (client != nullptr) client->Router().SetSetting(0, value);
}

void qnet_client_route_setting2(qnet_client* client, int value)
{
    if (client != nullptr) client->Router().SetSetting(1, value);
}

void qnet_client_route_setting3(qnet_client* client, int value)
{
    if (client != nullptr) client->Router().SetSetting(2, value);
}

uint32_t qnet_client_route_id_get(qnet_client* client) { return client != nullptr ? client->Router().GetCuteId() : 0; }

void qnet_client_route_start(qnet_client* client)
{
    // Start runs only when the router reports ready, so calling this early does nothing. There is
    // no null check here.
    if (client->Router().IsReady()) client->Router().Start();
}

void qnet_client_disconnect(qnet_client* client) { client->Disconnect(); }

int qnet_client_send(qnet_client* client, int channel, const void* bytes, int length)
{
    // Sends through the same path as send_limit with the default limit of -1.
    return client->Send(channel, bytes, length, -1) ? 1 : 0;
}

int qnet_client_send_limit(qnet_client* client, int channel, const void* bytes, int length, int limit)
{
    return client->Send(channel, bytes, length, limit) ? 1 : 0;
}

int qnet_client_recv(qnet_client* client, int* channel, void* buffer, int size)
{
    return client->Recv(channel, buffer, size);
}

void qnet_client_update(qnet_client* client) { client->Update(); }

void qnet_client_keepalive(qnet_client* client, int ms) { client->SetKeepalive(ms); }

// As on the server, any nonzero SetOptions result becomes -2.
int qnet_client_options(qnet_client* client, const char* text) { return client->SetOptions(text) == 0 ? 0 : -2; }

int qnet_client_option_get(qnet_client* client, int id) { return client->GetOption(id); }

int qnet_client_connected(qnet_client* client) { return client->IsConnected() ? 1 : 0; }

int qnet_client_status(qnet_client* client) { return client->GetStatus(); }

int qnet_client_rto(qnet_client* client) { return client->GetRto(); }

void qnet_client_nack_stats(qnet_client* client, uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets,
                            uint32_t* lost, uint32_t* late, uint32_t* skips, uint32_t* skipped_sns)
{
    client->GetRepeatStats(recv_sn, pulled_sns, pull_packets, lost, late, skips, skipped_sns);
}

int qnet_client_switch(qnet_client* client, const char* host, int port)
{
    return client->SwitchAddress(host, port) ? 0 : -1;
}

int qnet_client_peer(qnet_client* client, char* host, int size, int* port)
{
    struct sockaddr_in address;
    // an unreadable text compares as 0.0.0.0, which no session talks to
    if (!make_address(&address, host, port != nullptr ? *port : 0)) {
        // Cleared again because make_address may have filled sin_family before failing.
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
    }
    // A match returns 0 before anything is written. On a mismatch, address now holds the session's
    // remote address.
    if (client->CheckRemoteAddress(&address)) return 0;
    // the caller's buffer is only as large as it says
    char text[QNET_HOST_TEXT];
    isockaddr_get_ip_text((const struct sockaddr*)&address, text);
    if (host == nullptr || size < (int)strlen(text) + 1) return -2;
    memcpy(host, text, strlen(text) + 1);
    // The port is converted from network order and written only when the caller gave a pointer.
    if (port != nullptr) *port = ntohs(address.sin_port);
    return -1;
}

void qnet_client_mask(qnet_client* client, uint8_t mask) { client->SetMaskByte(mask); }

void qnet_client_timeout(qnet_client* client, int ping, int connect) { client->SetTimeout(ping, connect); }

int qnet_client_waitsnd(qnet_client* client) { return client->GetWaitSend(); }

void qnet_client_stats(qnet_client* client, qnet_client_stats_record* record)
{
    QuickNet::UdpStatistics stats;
    client->Statistics(&stats);
    // Nine entries, matching the static_assert on COUNTER_COUNT.
    for (int i = 0; i < 9; i++) {
        record->counters[i] = stats.counters[i];
        // The rates are cut to their low 32 bits. For example, 0x100000005 becomes 5.
        record->rates[i] = (uint32_t)(stats.rates[i] & 0xFFFFFFFFu);
    }
}

// QuickImp must be released through Release, which deletes it, because it comes from new.
qnet_socket* qnet_socket_new(void) { return new QuickNet::QuickImp(); }

/* ---- process-wide trace ------------------------------------------- */

void qnet_trace_output(qnet_trace_fn output, void* user) { AsyncNet::Trace::Global.set_output(output, user); }

void qnet_trace_open(const char* prefix, int console) { AsyncNet::Trace::Global.open(prefix, console != 0); }

void qnet_trace_close(void) { AsyncNet::Trace::Global.close(); }

void qnet_trace_mask(int bits) { AsyncNet::Trace::Global.set_mask(bits); }

void qnet_trace_enable(int bits) { AsyncNet::Trace::Global.enable(bits); }

void qnet_trace_disable(int bits) { AsyncNet::Trace::Global.disable(bits); }

int qnet_trace_color(int color) { return AsyncNet::Trace::Global.set_color(color); }

void qnet_trace_out(int bits, const char* text)
{
    // The text goes through "%s", so any '%' in it is printed literally rather than read as a
    // format. A null text prints as empty.
    AsyncNet::Trace::Global.out(bits, "%s", text != nullptr ? text : "");
}

int qnet_trace_available(int bits) { return AsyncNet::Trace::Global.available(bits) ? 1 : 0; }

/* ---- waitable timers ---------------------------------------------- */

iposix_timer* qnet_timer_new(void) { return iposix_timer_new(); }

void qnet_timer_delete(iposix_timer* timer)
{
    // A null timer reaches the assertion before iposix_timer_delete is called.
    if (timer == nullptr) IASSERT_FAIL("timer", "timer");
    iposix_timer_delete(timer);
}

int qnet_timer_start(iposix_timer* timer, uint32_t period, int periodic)
{
    return iposix_timer_start(timer, period, periodic);
}

void qnet_timer_stop(iposix_timer* timer) { iposix_timer_stop(timer); }

int qnet_timer_wait_time(iposix_timer* timer, long millisec) { return iposix_timer_wait_time(timer, millisec); }

int qnet_timer_wait(iposix_timer* timer) { return iposix_timer_wait(timer); }

void qnet_timer_signal(iposix_timer* timer) { iposix_timer_signal(timer); }

void qnet_timer_reset(iposix_timer* timer) { iposix_timer_reset(timer); }

/* ---- framed sockets ----------------------------------------------- */

async_sock* qnet_sock_new(void)
{
    // The socket comes from malloc and is initialised in place, so it must be freed through
    // qnet_sock_delete, not delete.
    async_sock* sock = (async_sock*)malloc(sizeof(async_sock));
    // An allocation failure returns null without calling init.
    if (sock == nullptr) return nullptr;
    async_sock_init(sock, nullptr);
    return sock;
}

void qnet_sock_delete(async_sock* sock)
{
    if (sock == nullptr) return;
    // Destroyed before free, which reverses the order of qnet_sock_new.
    async_sock_destroy(sock);
    free(sock);
}

int qnet_sock_connect(async_sock* sock, const char* host, int port, int header)
{
    struct sockaddr_in address;
    // -2 is returned before any connect attempt when the text gives no IPv4 address.
    if (!make_address(&address, host, port)) return -2;
    return async_sock_connect(sock, (const struct sockaddr*)&address, (int)sizeof(address), header);
}

int qnet_sock_assign(async_sock* sock, int fd, int header) { return async_sock_assign(sock, fd, header); }

int qnet_sock_close(async_sock* sock) { return async_sock_close(sock); }

int qnet_sock_state(const async_sock* sock) { return async_sock_state(sock); }

int qnet_sock_fd(const async_sock* sock) { return async_sock_descriptor(sock); }

long qnet_sock_remain(const async_sock* sock) { return async_sock_pending(sock); }

long qnet_sock_send(async_sock* sock, const void* data, long size, int category)
{
    return async_sock_send(sock, data, size, category);
}

long qnet_sock_recv(async_sock* sock, void* data, long size) { return async_sock_recv(sock, data, size); }

long qnet_sock_send_vector(async_sock* sock, const void* const vecptr[], const long veclen[], int count, int category)
{
    return async_sock_send_vector(sock, vecptr, veclen, count, category);
}

long qnet_sock_recv_vector(async_sock* sock, void* const vecptr[], const long veclen[], int count)
{
    return async_sock_recv_vector(sock, vecptr, veclen, count);
}

int qnet_sock_step(async_sock* sock, int mask) { return async_sock_step(sock, mask); }

int qnet_sock_update(async_sock* sock) { return async_sock_update(sock); }

void qnet_sock_send_key(async_sock* sock, const void* key, int keylen) { async_sock_set_send_key(sock, key, keylen); }

void qnet_sock_recv_key(async_sock* sock, const void* key, int keylen) { async_sock_set_recv_key(sock, key, keylen); }

int qnet_sock_nodelay(async_sock* sock, int nodelay) { return async_sock_nodelay(sock, nodelay); }

int qnet_sock_buffers(async_sock* sock, long recvbuf, long sendbuf)
{
    return async_sock_set_buffers(sock, recvbuf, sendbuf);
}

int qnet_sock_keepalive(async_sock* sock, int count, int idle, int interval)
{
    return async_sock_keepalive(sock, count, idle, interval);
}

/* ---- asynchronous socket core ------------------------------------- */

async_core* qnet_core_new(void) { return async_core_new(0); }

void qnet_core_delete(async_core* core) { async_core_delete(core); }

void qnet_core_wait(async_core* core, int millisec) { async_core_process_events(core, millisec); }

int qnet_core_notify(async_core* core) { return async_core_wake(core); }

long qnet_core_read(async_core* core, int* event, long* wparam, long* lparam, void* buffer, long size)
{
    return async_core_next_event(core, event, wparam, lparam, buffer, size);
}

long qnet_core_send(async_core* core, long hid, const void* data, long size)
{
    return async_core_send(core, hid, data, size);
}

int qnet_core_close(async_core* core, long hid, int code) { return async_core_close(core, hid, code); }

long qnet_core_send_vector(async_core* core, long hid, const void* const vecptr[], const long veclen[], int count,
                           int category)
{
    return async_core_send_vector(core, hid, vecptr, veclen, count, category);
}

long qnet_core_send_mask(async_core* core, long hid, const void* data, long size, int category)
{
    // A single buffer wrapped as a one-piece vector, because the vector send is the call that
    // takes a category.
    const void* pieces[1] = {data};
    long lengths[1] = {size};
    return async_core_send_vector(core, hid, pieces, lengths, 1, category);
}

long qnet_core_new_connect(async_core* core, const char* host, int port, int header)
{
    struct sockaddr_in address;
    if (!make_address(&address, host, port)) return -2;
    // The address is passed with its own length, 16 bytes.
    return async_core_new_connect(core, (const struct sockaddr*)&address, (int)sizeof(address), header);
}

long qnet_core_new_listen(async_core* core, const char* host, int port, int flags)
{
    struct sockaddr_in address;
    if (!make_address(&address, host, port)) return -2;
    return async_core_new_listen(core, (const struct sockaddr*)&address, (int)sizeof(address), flags);
}

long qnet_core_new_assign(async_core* core, int fd, int header, int check)
{
    return async_core_new_assign(core, fd, header, check);
}

int qnet_core_kind(async_core* core, long hid) { return async_core_node_kind(core, hid); }

int64_t qnet_core_get_tag(async_core* core, long hid) { return async_core_get_tag(core, hid); }

void qnet_core_set_tag(async_core* core, long hid, int64_t tag) { async_core_set_tag(core, hid, tag); }

long qnet_core_remain(async_core* core, long hid) { return async_core_pending(core, hid); }

void qnet_core_limit(async_core* core, long send_limit, long max_message)
{
    async_core_set_limits(core, send_limit, max_message);
}

long qnet_core_node_head(async_core* core) { return async_core_node_head(core); }

long qnet_core_node_next(async_core* core, long hid) { return async_core_node_next(core, hid); }

long qnet_core_node_prev(async_core* core, long hid) { return async_core_node_prev(core, hid); }

long qnet_core_option(async_core* core, long hid, int option, int64_t value)
{
    return async_core_option(core, hid, option, value);
}

int qnet_core_send_key(async_core* core, long hid, const void* key, int keylen)
{
    return async_core_set_send_key(core, hid, key, keylen);
}

int qnet_core_recv_key(async_core* core, long hid, const void* key, int keylen)
{
    return async_core_set_recv_key(core, hid, key, keylen);
}

void qnet_core_accept_filter(async_core* core, async_core_accept_fn filter, void* user)
{
    async_core_set_accept_filter(core, filter, user);
}

void qnet_core_timeout(async_core* core, long seconds) { async_core_set_timeout(core, seconds); }

int qnet_core_sockname(async_core* core, long hid, char* text, int size)
{
    // Local address of the node.
    return address_text(async_core_local_address, core, hid, text, size);
}

int qnet_core_peername(async_core* core, long hid, char* text, int size)
{
    // Remote address of the node.
    return address_text(async_core_peer_address, core, hid, text, size);
}

int qnet_core_pause(async_core* core, long hid, int pause) { return async_core_pause_read(core, hid, pause); }

long qnet_core_status(async_core* core, long hid, int what) { return async_core_status(core, hid, what); }

long qnet_core_count(async_core* core) { return async_core_node_count(core); }

int qnet_core_post(async_core* core, long wparam, long lparam, const void* data, long size)
{
    return async_core_post_event(core, wparam, lparam, data, size);
}

/* ---- notify mesh -------------------------------------------------- */

namespace {

// Lines are written with bit 1, which is why qnet_notify_trace sets the mask to 1.
void notify_trace_line(const char* text, void* user) { static_cast<AsyncNet::Trace*>(user)->out(1, "%s", text); }

// Hands the mesh a new logger and deletes the trace it had from us.
void notify_replace_trace(async_notify* notify, AsyncNet::Trace* trace)
{
    // no line is written between the two calls: the pumping thread is
    // the one changing the logger
    async_notify_log_fn old_fn = async_notify_set_logger(notify, nullptr);
    // The old user pointer is read back here so it can be freed below.
    void* old_user = async_notify_set_logger_user(notify, trace);
    // The logger is reinstalled only for a non-null trace, so passing null leaves the mesh with no
    // logger.
    if (trace != nullptr) async_notify_set_logger(notify, notify_trace_line);
    // Only a user installed with our own function is deleted. A logger set by other code keeps its
    // user object.
    if (old_fn == notify_trace_line) delete static_cast<AsyncNet::Trace*>(old_user);
}

// A null ip fails without parsing. A zero result from isocket_pton is taken as a parsed address,
// written as 4 bytes into out.
bool ip_bytes(const char* ip, unsigned char out[4]) { return ip != nullptr && isocket_pton(AF_INET, ip, out) == 0; }

}  // namespace

async_notify* qnet_notify_new(int sid) { return async_notify_new(sid); }

void qnet_notify_delete(async_notify* notify)
{
    if (notify == nullptr) return;
    // The trace is removed and freed before the mesh goes, so no log line can reach a deleted
    // trace.
    notify_replace_trace(notify, nullptr);
    async_notify_delete(notify);
}

void qnet_notify_wait(async_notify* notify, int millisec) { async_notify_wait(notify, millisec); }

void qnet_notify_wake(async_notify* notify) { async_notify_wake(notify); }

long qnet_notify_read(async_notify* notify, int* event, long* wparam, long* lparam, void* buffer, long size)
{
    return async_notify_next_event(notify, event, wparam, lparam, buffer, size);
}

long qnet_notify_listen(async_notify* notify, const char* host, int port, int flags)
{
    struct sockaddr_in address;
    if (!make_address(&address, host, port)) return -2;
    return async_notify_listen(notify, (const struct sockaddr*)&address, (int)sizeof(address), flags);
}

int qnet_notify_remove(async_notify* notify, long hid, int code)
{
    return async_notify_close_listener(notify, hid, code);
}

void qnet_notify_change(async_notify* notify, int sid) { async_notify_set_own_sid(notify, sid); }

int qnet_notify_send(async_notify* notify, int sid, int cmd, const void* data, long size)
{
    return async_notify_send(notify, sid, cmd, data, size);
}

int qnet_notify_close(async_notify* notify, int sid, int direction, int code)
{
    return async_notify_drop_sid(notify, sid, direction, code);
}

int qnet_notify_get_port(async_notify* notify, long hid) { return async_notify_listener_port(notify, hid); }

void qnet_notify_allow_clear(async_notify* notify) { async_notify_allowlist_clear(notify); }

int qnet_notify_allow_add(async_notify* notify, const char* ip)
{
    unsigned char bytes[4];
    // a text that is no address must not become 0.0.0.0 on the list
    if (!ip_bytes(ip, bytes)) return -1;
    async_notify_allowlist_add(notify, bytes, 4);
    return 0;
}

int qnet_notify_allow_del(async_notify* notify, const char* ip)
{
    unsigned char bytes[4];
    // An unparsable text returns -1 without touching the allowlist, as in allow_add.
    if (!ip_bytes(ip, bytes)) return -1;
    async_notify_allowlist_remove(notify, bytes, 4);
    return 0;
}

void qnet_notify_allow_enable(async_notify* notify, int on) { async_notify_allowlist_enable(notify, on); }

int qnet_notify_sid_add(async_notify* notify, int sid, const char* host, int port)
{
    struct sockaddr_in address;
    // On failure the server table is left unchanged and -1 is returned.
    if (!make_address(&address, host, port)) return -1;
    async_notify_server_set(notify, sid, (const struct sockaddr*)&address, (int)sizeof(address));
    return 0;
}

void qnet_notify_sid_del(async_notify* notify, int sid) { async_notify_server_forget(notify, sid); }

int qnet_notify_sid_list(async_notify* notify, int* sids, int capacity)
{
    return async_notify_sid_list(notify, sids, capacity);
}

void qnet_notify_sid_clear(async_notify* notify) { async_notify_server_forget_all(notify); }

long qnet_notify_option(async_notify* notify, int option, long value)
{
    return async_notify_setting(notify, option, value);
}

void qnet_notify_token(async_notify* notify, const void* key, int length) { async_notify_set_key(notify, key, length); }

void qnet_notify_trace(async_notify* notify, const char* prefix, int console, int color)
{
    // The trace is heap-owned. The mesh's logger user holds it until it is replaced or the mesh is
    // deleted.
    AsyncNet::Trace* trace = new AsyncNet::Trace(prefix, console != 0, color);
    trace->open(prefix, console != 0);
    // Mask 1 matches the bit that notify_trace_line writes, so every mesh line passes.
    trace->set_mask(1);
    notify_replace_trace(notify, trace);
}

/* ---- the socket interface ----------------------------------------- */

namespace QuickNet {

// Each Client creates its own QuickClient. Copying is deleted, so there is never a second owner.
Client::Client() : _client(new QuickClient()) {}

// The client is deleted with its owner, so QuickImp's client lives exactly as long as the
// QuickImp.
Client::~Client() { delete _client; }

// After this call the object is gone, so it must not be touched again.
void QuickImp::Release() { delete this; }

// Goes through the facade, so the router gets the destination first and the result is 1/0.
int QuickImp::Connect(const char* host, int port) { return qnet_client_connect(_client.Get(), host, port); }

void QuickImp::Disconnect() { _client.Get()->Disconnect(); }

int QuickImp::Send(int channel, const void* bytes, int length, int limit)
{
    // The facade turns Send's bool into 1/0.
    return qnet_client_send_limit(_client.Get(), channel, bytes, length, limit);
}

// Calls the client directly, so the results are Recv's own: -1, -2 or a length.
int QuickImp::Recv(int* channel, void* buffer, int size) { return _client.Get()->Recv(channel, buffer, size); }

void QuickImp::Update() { _client.Get()->Update(); }

void QuickImp::SetKeepalive(int ms) { _client.Get()->SetKeepalive(ms); }

// Through the facade, so any refusal is -2.
int QuickImp::SetOptions(const char* text) { return qnet_client_options(_client.Get(), text); }

int QuickImp::GetOption(int id) { return _client.Get()->GetOption(id); }

int QuickImp::IsConnected() { return qnet_client_connected(_client.Get()); }

int QuickImp::GetStatus() { return _client.Get()->GetStatus(); }

int QuickImp::GetRto() { return _client.Get()->GetRto(); }

void QuickImp::GetRepeatStats(uint32_t* recv_sn, uint32_t* pulled_sns, uint32_t* pull_packets, uint32_t* lost,
                              uint32_t* late, uint32_t* skips, uint32_t* skipped_sns)
{
    _client.Get()->GetRepeatStats(recv_sn, pulled_sns, pull_packets, lost, late, skips, skipped_sns);
}

// Through the facade: 0 when moving, -1 when not.
int QuickImp::SwitchAddress(const char* host, int port) { return qnet_client_switch(_client.Get(), host, port); }

int QuickImp::GetRemoteAddress(char* host, int size, int* port)
{
    // The same compare-and-write rules as qnet_client_peer, including -2 when host is too small.
    return qnet_client_peer(_client.Get(), host, size, port);
}

void QuickImp::SetMaskByte(uint8_t mask) { _client.Get()->SetMaskByte(mask); }

}  // namespace QuickNet
