// Echo server on the asynchronous socket core (poll backend) beside the
// same echo written directly on libevent, driven in the same run by one
// epoll client over loopback: messages per second and the 99th-percentile
// round trip for 1, 100 and 1000 connections, each connection keeping one
// 64-byte framed message (2-byte little-endian total) in flight. The first
// second after connecting is left out (the core accepts one connection
// per readiness report, from a backlog of 20).
//
//   bench_async_core_echo [seconds per case, default 2]
#include "system/inetcode.h"
#include "system/inetbase.h"
#include "system/inetsock.h"
#include "system/ipoll.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each client frame is this many bytes, and its first two bytes hold the same number little-endian
// (64, 0), so the total counts its own header.
constexpr int kFrame = 64;

// Microseconds on the monotonic clock; only differences are used, so the epoch does not matter.
int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------- servers
class Server {
public:
    virtual ~Server() = default;
    // The loopback port the server actually listens on, which lets main drive either server the
    // same way.
    virtual int port() const = 0;
};

// The core's pump and the owner's event loop share one thread.
class CoreServer : public Server {
public:
    // sin_port stays 0 from the memset, so the port actually bound is read back through
    // async_core_local_address. The pump thread starts last, after core_ and port_ are set,
    // because run() uses core_.
    CoreServer()
    {
        core_ = async_core_new(0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        long hid = async_core_new_listen(core_, (struct sockaddr*)&a, sizeof(a), 0);
        int len = sizeof(a);
        async_core_local_address(core_, hid, (struct sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set before the wake so the loop, once woken, sees it at its next check. The join
    // comes before async_core_delete so the core is never freed while the pump thread is still
    // using it.
    ~CoreServer() override
    {
        stop_ = true;
        async_core_wake(core_);
        thread_.join();
        async_core_delete(core_);
    }
    int port() const override { return port_; }

private:
    // Pumps the core, then drains every queued event until async_core_next_event returns a
    // negative value; for data events n is the number of payload bytes it copied into buf.
    void run()
    {
        // A 2-byte total caps a frame at 65535 bytes, so any one frame fits in this buffer.
        std::vector<char> buf(65536);
        while (!stop_.load(std::memory_order_relaxed)) {
            async_core_process_events(core_, 10);
            int kind;
            long w, l, n;
            while ((n = async_core_next_event(core_, &kind, &w, &l, buf.data(), (long)buf.size())) >= 0) {
                // Only new-connection events with a non-negative l get this option call on
                // connection w; every other event kind except data is ignored.
                if (kind == ASYNC_CORE_EVT_NEW && l >= 0) async_core_option(core_, w, 1, 1);
                // Echoes the n bytes just received back on the same connection w.
                if (kind == ASYNC_CORE_EVT_DATA) async_core_send(core_, w, buf.data(), n);
            }
        }
    }
    async_core* core_;
    int port_ = 0;
    // Written by the owner's thread in the destructor and read by the pump thread. Relaxed
    // ordering is enough because only the flag itself is shared.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EventServer : public Server {
public:
    EventServer()
    {
        base_ = event_base_new();
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Unlike the core's backlog of 20, this listener uses 128. CLOSE_ON_FREE makes
        // evconnlistener_free close the listening socket.
        listener_ = evconnlistener_new_bind(base_, on_accept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 128,
                                            (struct sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(evconnlistener_get_fd(listener_), (struct sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        // Dispatch starts only after base_, listener_ and port_ are set.
        thread_ = std::thread([this] { event_base_dispatch(base_); });
    }
    // Because main calls evthread_use_pthreads, loopbreak from this thread wakes the dispatching
    // one. Bufferevents are freed only after the join, so no callback can run during the free, and
    // CLOSE_ON_FREE closes each connection's socket.
    ~EventServer() override
    {
        event_base_loopbreak(base_);
        thread_.join();
        for (auto* bev : conns_) bufferevent_free(bev);
        evconnlistener_free(listener_);
        event_base_free(base_);
    }
    int port() const override { return port_; }

private:
    // Runs on the loop thread. It disables Nagle just as the client does, so a small echo is not
    // held back. A bufferevent is never removed from conns_ when its peer closes; each one is
    // freed only in the destructor.
    static void on_accept(struct evconnlistener*, evutil_socket_t fd, struct sockaddr*, int, void* self)
    {
        auto* s = static_cast<EventServer*>(self);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        struct bufferevent* bev = bufferevent_socket_new(s->base_, fd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(bev, on_read, nullptr, nullptr, s);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        s->conns_.push_back(bev);
    }
    // echoes whole frames, as the core does
    static void on_read(struct bufferevent* bev, void*)
    {
        struct evbuffer* in = bufferevent_get_input(bev);
        for (;;) {
            unsigned char head[2];
            if (evbuffer_copyout(in, head, 2) < 2) return;
            // For example, head {64, 0} gives a total of 64, which includes these two bytes.
            size_t total = (size_t)(head[0] | (head[1] << 8));
            // A total below 2 cannot cover its own header, so that data stays in the buffer.
            // Otherwise the loop waits until the whole frame is buffered.
            if (total < 2 || evbuffer_get_length(in) < total) return;
            // 65536 bytes hold the largest possible total, 65535.
            unsigned char frame[65536];
            evbuffer_remove(in, frame, total);
            bufferevent_write(bev, frame, total);
        }
    }
    struct event_base* base_;
    struct evconnlistener* listener_;
    std::vector<struct bufferevent*> conns_;  // event-loop thread only, then the destructor
    int port_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------- client
struct Result {
    double msgs_per_s = 0;
    double p99_us = 0;
    long errors = 0;
};

// Connects conns sockets and registers each with epoll under its index. It primes one frame per
// connection, then, on each readable event, counts the echoed bytes; every 64 of them complete a
// round trip, which is recorded once the warm-up second has passed and is followed at once by the
// next send.
Result drive(int port, int conns, double seconds)
{
    struct Conn {
        int fd;
        // Bytes received toward the frame still in flight; any remainder of a partial read stays
        // here.
        int got;
        int64_t sent_at;
    };
    Result r;
    std::vector<Conn> cs((size_t)conns);
    int ep = epoll_create1(0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char frame[kFrame];
    memset(frame, 'e', sizeof(frame));
    frame[0] = kFrame;
    frame[1] = 0;
    for (int i = 0; i < conns; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The connect is blocking and happens before the socket is switched, so it completes here.
        // A failed connection keeps fd -1, is never registered, and is skipped for the rest of the
        // run.
        if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
            r.errors++;
            close(fd);
            cs[(size_t)i].fd = -1;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        isocket_enable(fd, ISOCK_NOBLOCK);
        cs[(size_t)i] = {fd, 0, 0};
        struct epoll_event ev;
        ev.events = EPOLLIN;
        // The index into cs, so each event maps back to its Conn.
        ev.data.u32 = (uint32_t)i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<int64_t> rtts;
    // Recording does not reallocate until the count passes 1,048,576 samples.
    rtts.reserve(1 << 20);
    long done = 0;
    // With seconds = 2: warm = start + 1,000,000 µs and end = start + 3,000,000 µs. Samples come
    // only from [warm, end), so done covers the measured window alone.
    int64_t start = now_us(), warm = start + 1000000, end = warm + (int64_t)(seconds * 1e6);
    for (auto& c : cs) {
        if (c.fd < 0) continue;
        c.sent_at = now_us();
        if (send(c.fd, frame, kFrame, MSG_NOSIGNAL) != kFrame) r.errors++;
    }
    std::vector<struct epoll_event> evs(1024);
    unsigned char buf[4096];
    for (;;) {
        int64_t t = now_us();
        if (t >= end) break;
        // The 100 ms timeout lets the loop notice end even when every connection stalls.
        int n = epoll_wait(ep, evs.data(), (int)evs.size(), 100);
        for (int k = 0; k < n; k++) {
            Conn& c = cs[evs[(size_t)k].data.u32];
            // One recv per readiness report is enough: level-triggered EPOLLIN reports again while
            // data remains.
            ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
            if (got <= 0) {
                // EAGAIN and EINTR only retry. EOF or a real error counts as an error and
                // unregisters the connection, which then has nothing in flight.
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    r.errors++;
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                }
                continue;
            }
            c.got += (int)got;
            // Every echo is 64 bytes, so counting bytes is enough to split frames. Each completed
            // frame is timed and immediately replaced, which keeps exactly one frame in flight.
            while (c.got >= kFrame) {
                c.got -= kFrame;
                int64_t back = now_us();
                if (back >= warm) {
                    rtts.push_back(back - c.sent_at);
                    done++;
                }
                // The arrival time doubles as the send time of the next frame sent just below.
                c.sent_at = back;
                if (send(c.fd, frame, kFrame, MSG_NOSIGNAL) != kFrame) r.errors++;
            }
        }
    }
    for (auto& c : cs)
        if (c.fd >= 0) close(c.fd);
    close(ep);
    // The count is divided by the requested seconds, not the elapsed time; the loop can pass end
    // by up to one epoll_wait pass.
    r.msgs_per_s = (double)done / seconds;
    if (!rtts.empty()) {
        // With 1000 samples, i = 990, the 991st smallest. nth_element places only that element in
        // its sorted position.
        size_t i = (size_t)((double)rtts.size() * 0.99);
        std::nth_element(rtts.begin(), rtts.begin() + (long)std::min(i, rtts.size() - 1), rtts.end());
        r.p99_us = (double)rtts[std::min(i, rtts.size() - 1)];
    }
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    struct rlimit lim;
    // The soft descriptor limit is raised to the hard one because, with 1000 connections, both the
    // client end and the server end live in this process, which makes 2000 sockets.
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // This must happen before any event base is created, so that EventServer's cross-thread
    // loopbreak can wake its loop.
    evthread_use_pthreads();
    ipoll_init(IDEVICE_POLL);
    printf("poll device: %s, %.1f s per case, 64-byte messages, one in flight per connection\n", ipoll_name(), seconds);
    printf("%6s | %14s %10s | %14s %10s | %8s %8s\n", "conns", "core msg/s", "core p99", "libevent msg/s", "lev p99",
           "rate", "p99");
    // Each scoped block destroys its server before the next one starts, so the two servers never
    // run at the same time.
    for (int conns : {1, 100, 1000}) {
        Result core, lev;
        {
            CoreServer s;
            core = drive(s.port(), conns, seconds);
        }
        {
            EventServer s;
            lev = drive(s.port(), conns, seconds);
        }
        // rate above 1 means the core echoed more; p99 above 1 means the core's tail was slower.
        // Each ratio prints 0 when libevent measured nothing.
        printf("%6d | %14.0f %8.0fus | %14.0f %8.0fus | %8.2f %8.2f%s\n", conns, core.msgs_per_s, core.p99_us,
               lev.msgs_per_s, lev.p99_us, lev.msgs_per_s > 0 ? core.msgs_per_s / lev.msgs_per_s : 0.0,
               lev.p99_us > 0 ? core.p99_us / lev.p99_us : 0.0,
               core.errors + lev.errors ? "  (connection errors)" : "");
    }
    printf("rate = core msg/s / libevent msg/s; p99 = core p99 / libevent p99\n");
    return 0;
}
