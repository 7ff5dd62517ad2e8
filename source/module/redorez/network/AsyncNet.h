// The object front of the asynchronous socket core and an event loop on
// it. AsyncNet adds to the core a session per node (events of nodes the
// owner closed are dropped, idle connections time out), millisecond timers
// whose expiries arrive as events, and a locked queue of messages posted
// from other threads. AsyncService pumps it and hands every event to a
// virtual hook and an optional callable per kind.
//
// Threads: one thread runs process() (AsyncService::process/run) and reads
// the events. Any thread may post, send, close, create nodes and use the
// timers. In AsyncNet, _session_lock guards _sessions, _expired and the
// scratch buffer, and is held around every node-creating call and every
// event read; _timer_lock guards _timers. Locks are taken session lock
// first, then timer lock, then the core's own; the message queue has its
// own lock. AsyncService's members belong to the loop thread except
// `running`, which any thread may clear (then call net().notify()).
#ifndef REDOREZ_NETWORK_ASYNCNET_H
#define REDOREZ_NETWORK_ASYNCNET_H

#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "network/AsyncKit.h"
#include "network/KernelTimer.h"
#include "system/byte_array.h"
#include "system/critical_section.h"
#include "system/inetcode.h"
#include "system/system_error.h"
#include "system/system_queue.h"

namespace System {

// Owner of one asynchronous socket core.
class AsyncCore {
public:
    explicit AsyncCore(int flags = 0) : _core(async_core_new(flags))
    {
        if (_core == nullptr) throw SystemError("cannot create async core", -1, __LINE__, __FILE__);
    }
    virtual ~AsyncCore() { async_core_delete(_core); }
    AsyncCore(const AsyncCore&) = delete;
    AsyncCore& operator=(const AsyncCore&) = delete;
    async_core* get() const { return _core; }

private:
    async_core* _core;
};

}  // namespace System

namespace AsyncNet {

// event kinds this layer adds to the core's (ASYNC_CORE_EVT_*)
enum {
    ASYNC_EVT_TIMER = 9,
    ASYNC_EVT_DROPPED = 10,
    ASYNC_EVT_MESSAGE = 11,
};

// close code of a connection idle past its session time-out
enum { ASYNC_CLOSE_SESSION_TIMEOUT = 2100 };

class AsyncNet {
public:
    AsyncNet();
    virtual ~AsyncNet();
    AsyncNet(const AsyncNet&) = delete;
    AsyncNet& operator=(const AsyncNet&) = delete;

    // one pump round: wait up to ms (0 while posted messages wait), run the
    // timers, close sessions idle past their time-out
    void process(int ms);
    void notify();

    // The next event into the array at offset (exact: the size becomes
    // offset + payload, else it only grows to that); the payload length,
    // -1 when nothing is queued. Sized from the event actually taken.
    long read(int& kind, int64_t& wparam, int64_t& lparam, System::ByteArray& data, int offset = 0, bool exact = true);
    long read(int& kind, int64_t& wparam, int64_t& lparam, std::string& data);
    // Raw read: with a null buffer the length of the next payload (an upper
    // bound: timer events deliver none); -2 buffer too small (the event
    // stays); -1 nothing queued. Dropped events come back as kind 10, 0.
    long core_read(int& kind, int64_t& wparam, int64_t& lparam, void* buffer, long size);

    long send(int64_t hid, const void* data, long size);
    // count -1: to the end; an empty range gives -1
    long send(int64_t hid, const System::ByteArray& data, int offset = 0, int count = -1);
    long send(int64_t hid, const std::string& data);
    long send_vector(int64_t hid, const void* const pieces[], const long lengths[], int count, int mask);
    int close(int64_t hid, int code);
    int shutdown(int64_t hid, int code);

    // The core's results. The text forms take a numeric IPv4 or IPv6
    // address; text that is none gives -2 (new_dgram: -1).
    long new_connect(const struct sockaddr* addr, int addrlen, int header);
    long new_connect(const char* ip, int port, int header);
    long new_listen(const struct sockaddr* addr, int addrlen, int flags);
    long new_listen(const char* ip, int port, int flags);
    long new_assign(int fd, int header, bool check);
    long new_dgram(const struct sockaddr* addr, int addrlen, int mode);
    long new_dgram(const char* ip, int port, int mode);

    long option(int64_t hid, int option, int64_t value);
    // filter: heap object, owned by the core once installed (true); freed
    // at once when the node has no session (false)
    bool set_filter(int64_t hid, AsyncFilter* filter);
    // accepted, outgoing and adopted nodes only; ms > 0 arms, else stops
    void set_session_timeout(int64_t hid, int64_t ms);
    void close_later(int64_t hid, int64_t ms, bool drain);

    // from any thread: queued as kind 11 and the loop is woken
    int post(int64_t wparam, int64_t lparam, const void* data, long size);
    int push_event(int kind, int64_t wparam, int64_t lparam, const void* data, long size);
    int push_message(int kind, int64_t wparam, int64_t lparam, const void* data, long size);

    int32_t timer_create(int32_t data);
    int timer_release(int32_t id);
    int timer_start(int32_t id, uint32_t period, int32_t repeat);
    int timer_stop(int32_t id);
    int timer_set_data(int32_t id, int32_t data);

    int node_kind(int64_t hid);
    int64_t get_tag(int64_t hid);
    void set_tag(int64_t hid, int64_t tag);
    long pending(int64_t hid);
    void set_limits(long send_limit, long max_message);
    long node_head();
    long node_next(int64_t hid);
    long node_prev(int64_t hid);
    void set_core_timeout(long seconds);
    int pause_read(int64_t hid, bool pause);
    int local_address(int64_t hid, struct sockaddr* addr, int* addrlen);
    int peer_address(int64_t hid, struct sockaddr* addr, int* addrlen);
    int set_send_key(int64_t hid, const void* key, int length);
    int set_recv_key(int64_t hid, const void* key, int length);
    long node_count();
    int post_event(int64_t wparam, int64_t lparam, const void* data, long size);

    // whether the layer keeps a session for exactly this hid
    bool has_session(int64_t hid);

private:
    static void on_timer(void* user, int32_t id, int32_t data);
    static long on_filter(void* user, long hid, int action, const void* data, long size);
    // under the session lock
    long take(int& kind, int64_t& wparam, int64_t& lparam, void* buffer, long size);
    long take_into(int& kind, int64_t& wparam, int64_t& lparam);
    void bind_session(long hid);

    uint32_t _current = 0;
    KernelTimer _timers;
    SessionManager _sessions;
    System::AsyncCore _core;
    System::MemNode _pages;
    System::MessageQueue _messages;
    std::vector<int32_t> _expired;
    std::vector<unsigned char> _scratch;
    System::CriticalSection _session_lock;
    System::CriticalSection _timer_lock;
};

class AsyncService {
public:
    typedef std::function<void(int64_t wparam, int64_t lparam, System::ByteArray& data)> Callable;

    AsyncService();
    virtual ~AsyncService();
    AsyncService(const AsyncService&) = delete;
    AsyncService& operator=(const AsyncService&) = delete;

    // one round; false when not running
    bool process(int ms);
    bool run(int ms);
    void start_hook();
    void stop_hook();
    AsyncNet& net() { return _net; }

    virtual void on_start(int ms) { (void)ms; }
    virtual void on_stop() {}
    virtual void on_new(int64_t hid, int64_t lparam, System::ByteArray& payload)
    {
        (void)hid, (void)lparam, (void)payload;
    }
    virtual void on_leave(int64_t hid, int64_t tag, System::ByteArray& payload) { (void)hid, (void)tag, (void)payload; }
    virtual void on_estab(int64_t hid, int64_t tag) { (void)hid, (void)tag; }
    virtual void on_data(int64_t hid, int64_t tag, System::ByteArray& payload) { (void)hid, (void)tag, (void)payload; }
    virtual void on_dgram(int64_t hid, int64_t tag, System::ByteArray& payload) { (void)hid, (void)tag, (void)payload; }
    virtual void on_put(int64_t wparam, int64_t lparam, System::ByteArray& payload)
    {
        (void)wparam, (void)lparam, (void)payload;
    }
    virtual void on_message(int64_t wparam, int64_t lparam, System::ByteArray& payload)
    {
        (void)wparam, (void)lparam, (void)payload;
    }
    virtual void on_timer(int32_t id, int32_t data) { (void)id, (void)data; }
    virtual void on_dropped() {}
    virtual void on_idle() {}

    std::atomic<bool> running;

protected:
    System::ByteArray _buffer;
    AsyncNet _net;

public:
    struct Callables {
        Callable on_new, on_leave, on_estab, on_data, on_dgram, on_put, on_message, on_timer, on_idle;
    } callbacks;
    bool started;
};

}  // namespace AsyncNet

#endif
