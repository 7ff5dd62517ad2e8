// The event layer on one thread over loopback: timer expiries as events
// (a one-shot's expiry included), dropped events, a node slot reused
// before the old node's LEAVE is read, session time-outs and filters.
#include "network/AsyncNet.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "system/inetbase.h"
#include "system/inetsock.h"

namespace {

struct Event {
    int kind = -1;
    int64_t w = 0;
    int64_t l = 0;
    std::string data;
    int32_t word(int i) const
    {
        int32_t v = 0;
        if (data.size() >= (size_t)(4 * i + 4)) memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
};

// Reads everything queued.
std::vector<Event> drain(AsyncNet::AsyncNet& net)
{
    std::vector<Event> out;
    Event e;
    while (net.read(e.kind, e.w, e.l, e.data) >= 0) out.push_back(e);
    return out;
}

// Pumps and reads until `done` holds for what was read (bounded).
bool pump_until(AsyncNet::AsyncNet& net, std::vector<Event>& seen,
                const std::function<bool(const std::vector<Event>&)>& done, int ms = 5000)
{
    IUINT64 end = iclock64() + (IUINT64)ms;
    while (!done(seen)) {
        if (iclock64() > end) return false;
        net.process(5);
        for (Event& e : drain(net)) seen.push_back(e);
    }
    return true;
}

bool has(const std::vector<Event>& v, int kind, int64_t w)
{
    for (const Event& e : v)
        if (e.kind == kind && e.w == w) return true;
    return false;
}

int count(const std::vector<Event>& v, int kind, int64_t w)
{
    int n = 0;
    for (const Event& e : v) n += (e.kind == kind && e.w == w);
    return n;
}

int local_port(AsyncNet::AsyncNet& net, long hid)
{
    iposix_addr a;
    int len = (int)sizeof(a);
    net.local_address(hid, &a.sa, &len);
    return iposix_addr_get_port(&a);
}

// A listener, an outgoing connection to it and the accepted end, all
// established and their NEW/ESTAB events read.
struct Pair {
    AsyncNet::AsyncNet net;
    long listener = -1, out = -1, in = -1;
    std::vector<Event> seen;

    bool open()
    {
        listener = net.new_listen("127.0.0.1", 0, 0);
        if (listener < 0) return false;
        out = net.new_connect("127.0.0.1", local_port(net, listener), 0);
        if (out < 0) return false;
        bool ok = pump_until(net, seen, [&](const std::vector<Event>& v) {
            if (!has(v, ASYNC_CORE_EVT_ESTAB, out)) return false;
            for (const Event& e : v)
                if (e.kind == ASYNC_CORE_EVT_NEW && e.l == listener) in = e.w;
            return in >= 0;
        });
        seen.clear();
        return ok;
    }
};

// Counts what reaches it and what it lets through; counts its release
// and its own destruction.
struct CountingFilter : AsyncNet::AsyncFilter {
    static int released, destroyed;
    int* received;
    explicit CountingFilter(int* r) : received(r) {}
    ~CountingFilter() override { destroyed++; }
    long on_recv(const void* data, long size) override
    {
        (*received)++;
        return deliver(data, size);
    }
    long on_release() override
    {
        released++;
        return 0;
    }
};
int CountingFilter::released = 0;
int CountingFilter::destroyed = 0;

TEST(AsyncNet, TimerExpiriesReachTheReader)
{
    AsyncNet::AsyncNet net;
    std::vector<Event> seen;
    // one-shot: its only (and last) expiry is delivered, not dropped
    ASSERT_EQ(net.timer_start(5, 20, 1), 0);
    // three calls, the last one too
    ASSERT_EQ(net.timer_start(6, 10, 3), 0);
    int32_t dyn = net.timer_create(77);
    EXPECT_EQ(dyn, 1025);
    ASSERT_EQ(net.timer_start(dyn, 15, 1), 0);
    ASSERT_TRUE(pump_until(net, seen, [&](const std::vector<Event>& v) {
        return count(v, AsyncNet::ASYNC_EVT_TIMER, 5) == 1 && count(v, AsyncNet::ASYNC_EVT_TIMER, 6) == 3 &&
               count(v, AsyncNet::ASYNC_EVT_TIMER, dyn) == 1;
    }));
    for (const Event& e : seen) {
        EXPECT_NE(e.kind, AsyncNet::ASYNC_EVT_DROPPED);
        if (e.kind == AsyncNet::ASYNC_EVT_TIMER) {
            EXPECT_TRUE(e.data.empty());
        }
        if (e.kind == AsyncNet::ASYNC_EVT_TIMER && e.w == dyn) {
            EXPECT_EQ(e.l, 77);
        }
        if (e.kind == AsyncNet::ASYNC_EVT_TIMER && e.w == 5) {
            EXPECT_EQ(e.l, -1);
        }
    }
    EXPECT_EQ(net.timer_start(-7, 100, 0), -1);
}

// An expiry already queued belongs to the start that made it: a stop,
// restart or release before it is read turns it into a dropped event.
TEST(AsyncNet, ExpiryQueuedBeforeAStopIsDropped)
{
    struct Case {
        const char* name;
        std::function<void(AsyncNet::AsyncNet&, int32_t)> after_queue;
    } cases[] = {
        {"stop", [](AsyncNet::AsyncNet& n, int32_t id) { n.timer_stop(id); }},
        {"restart", [](AsyncNet::AsyncNet& n, int32_t id) { n.timer_start(id, 100000, 1); }},
        {"release", [](AsyncNet::AsyncNet& n, int32_t id) { n.timer_release(id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncNet::AsyncNet net;
        int32_t id = net.timer_create(3);
        ASSERT_EQ(net.timer_start(id, 5, 1), 0);
        // pump without reading until the expiry is queued
        IUINT64 end = iclock64() + 5000;
        long n = -1;
        while (n < 0 && iclock64() < end) {
            net.process(5);
            int k;
            int64_t w, l;
            n = net.core_read(k, w, l, nullptr, 0);
        }
        ASSERT_GE(n, 0);
        c.after_queue(net, id);
        std::vector<Event> got = drain(net);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, AsyncNet::ASYNC_EVT_DROPPED);
        EXPECT_EQ(got[0].w, id);
        EXPECT_TRUE(got[0].data.empty());
    }
}

// DATA queued before the owner's close is dropped; the slot of the closed
// node is given to a new node before the old LEAVE is read, and the old
// node's events are still told apart from the new node's.
TEST(AsyncNet, SlotReusedBeforeTheLeaveIsRead)
{
    Pair p;
    ASSERT_TRUE(p.open());
    AsyncNet::AsyncNet& net = p.net;
    int received = 0;
    ASSERT_TRUE(net.set_filter(p.in, new CountingFilter(&received)));
    // keeps the outgoing end from noticing the close in the same round,
    // so the accepted end's slot is the one freed last
    net.pause_read(p.out, true);
    for (const char* m : {"one", "two", "three"}) ASSERT_EQ(net.send(p.out, std::string(m)), (long)strlen(m));
    IUINT64 end = iclock64() + 5000;
    while (received < 3 && iclock64() < end) net.process(5);
    ASSERT_EQ(received, 3);

    ASSERT_EQ(net.close(p.in, 1234), 0);
    net.process(0);  // closes it: LEAVE queued, slot free
    EXPECT_LT(net.node_kind(p.in), 0);
    long reuse = net.new_dgram("127.0.0.1", 0, 0);
    ASSERT_GE(reuse, 0);
    ASSERT_EQ(reuse & 0xFFFF, p.in & 0xFFFF) << "slot not reused; the case is not exercised";
    EXPECT_TRUE(net.has_session(reuse));
    EXPECT_FALSE(net.has_session(p.in));

    std::vector<Event> got = drain(net);
    EXPECT_EQ(count(got, ASYNC_CORE_EVT_DATA, p.in), 0);
    EXPECT_EQ(count(got, AsyncNet::ASYNC_EVT_DROPPED, p.in), 3);
    ASSERT_TRUE(has(got, ASYNC_CORE_EVT_LEAVE, p.in));
    for (const Event& e : got)
        if (e.kind == ASYNC_CORE_EVT_LEAVE) {
            EXPECT_EQ(e.word(1), 1234);
        }
    EXPECT_TRUE(has(got, ASYNC_CORE_EVT_NEW, reuse));
    // the new node's session survived the old node's LEAVE
    EXPECT_TRUE(net.has_session(reuse));
    ASSERT_EQ(net.close(reuse, 0), 0);
    std::vector<Event> seen;
    ASSERT_TRUE(
        pump_until(net, seen, [&](const std::vector<Event>& v) { return has(v, ASYNC_CORE_EVT_LEAVE, reuse); }));
    EXPECT_FALSE(net.has_session(reuse));
}

TEST(AsyncNet, IdleSessionClosesWith2100OnlyForConnections)
{
    Pair p;
    ASSERT_TRUE(p.open());
    AsyncNet::AsyncNet& net = p.net;
    long udp = net.new_dgram("127.0.0.1", 0, 0);
    ASSERT_GE(udp, 0);
    net.set_session_timeout(p.listener, 100);
    net.set_session_timeout(udp, 100);
    net.set_session_timeout(p.in, 300);
    std::vector<Event> seen;
    ASSERT_TRUE(pump_until(net, seen, [&](const std::vector<Event>& v) { return has(v, ASYNC_CORE_EVT_LEAVE, p.in); }));
    for (const Event& e : seen)
        if (e.kind == ASYNC_CORE_EVT_LEAVE && e.w == p.in) {
            EXPECT_EQ(e.word(1), AsyncNet::ASYNC_CLOSE_SESSION_TIMEOUT);
        }
    // the listener and the UDP node are untouched
    EXPECT_EQ(net.node_kind(p.listener), ASYNC_CORE_NODE_LISTEN4);
    EXPECT_EQ(net.node_kind(udp), ASYNC_CORE_NODE_DGRAM);
    EXPECT_FALSE(has(seen, ASYNC_CORE_EVT_LEAVE, p.listener));
    EXPECT_FALSE(has(seen, ASYNC_CORE_EVT_LEAVE, udp));
}

TEST(AsyncNet, DefaultFilterPassesMessagesAndFreesItselfWithTheNode)
{
    Pair p;
    ASSERT_TRUE(p.open());
    AsyncNet::AsyncNet& net = p.net;
    int received = 0;
    CountingFilter::released = CountingFilter::destroyed = 0;
    ASSERT_TRUE(net.set_filter(p.out, new CountingFilter(&received)));
    // no session for a made-up hid: the filter is freed at once
    EXPECT_FALSE(net.set_filter((7 << 16) | 999, new CountingFilter(&received)));
    EXPECT_EQ(CountingFilter::destroyed, 1);

    // a filtered send answers with the filter's result (0: sent raw)
    ASSERT_EQ(net.send(p.out, std::string("through the filter")), 0);
    std::vector<Event> seen;
    ASSERT_TRUE(pump_until(net, seen, [&](const std::vector<Event>& v) { return has(v, ASYNC_CORE_EVT_DATA, p.in); }));
    for (const Event& e : seen)
        if (e.kind == ASYNC_CORE_EVT_DATA) {
            EXPECT_EQ(e.data, "through the filter");
        }
    ASSERT_EQ(net.close(p.out, 0), 0);
    ASSERT_TRUE(
        pump_until(net, seen, [&](const std::vector<Event>& v) { return has(v, ASYNC_CORE_EVT_LEAVE, p.out); }));
    EXPECT_EQ(CountingFilter::released, 1);
    EXPECT_EQ(CountingFilter::destroyed, 2);
}

}  // namespace
