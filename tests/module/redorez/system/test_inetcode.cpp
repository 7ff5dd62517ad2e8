// Asynchronous socket core against independent Python peers on 127.0.0.1
// and ::1, and against itself over loopback: framing across segments,
// refused connects, a peer that never reads, stale handles, idle timeout,
// filters, the event queue and what happens when it has no room.
#include "system/inetcode.h"
#include "system/inetbase.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/wait_until.h"

namespace {

struct Event {
    // Kind -1 marks "no event", which is what the wait helpers return on timeout.
    int kind = -1;
    long w = 0;
    long l = 0;
    std::string data;
    // Reads the i-th 4-byte integer of the payload in host byte order. In these tests a LEAVE
    // event carries an errno value in word 0 and a close code in word 1.
    int32_t word(int i) const
    {
        int32_t v = 0;
        memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
};

// A core and a pump that waits, bounded, for the next event.
class Core {
public:
    explicit Core(int flags = 0) : core(async_core_new(flags)) {}
    ~Core() { async_core_delete(core); }
    bool next(Event* e)
    {
        // A null buffer with length 0 only asks for the next payload size without removing the
        // event; a negative result means the queue is empty.
        long n = async_core_next_event(core, nullptr, nullptr, nullptr, nullptr, 0);
        if (n < 0) return false;
        e->data.assign((size_t)n, '\0');
        // A second call copies and removes the event; a result different from n is treated as
        // failure.
        long got = async_core_next_event(core, &e->kind, &e->w, &e->l, &e->data[0], n);
        return got == n;
    }
    // Runs the core for up to 10 ms per round until an event is queued or ms has passed; on
    // timeout it returns Event() with kind -1.
    Event wait(int ms = int(kWaitBound.count()))
    {
        Event e;
        IUINT64 end = iclock64() + (IUINT64)ms;
        while (!next(&e)) {
            if (iclock64() > end) return Event();
            async_core_process_events(core, 10);
        }
        return e;
    }
    // Waits for an event of the kind for the node, collecting the others.
    Event wait_for(int kind, long hid, std::vector<Event>* others = nullptr, int ms = int(kWaitBound.count()))
    {
        IUINT64 end = iclock64() + (IUINT64)ms;
        while (iclock64() < end) {
            // Each inner wait gets the time remaining plus 1 ms so it is never zero; a timeout
            // (kind < 0) ends the search.
            Event e = wait((int)(end - iclock64()) + 1);
            if (e.kind == kind && e.w == hid) return e;
            if (e.kind < 0) break;
            if (others) others->push_back(e);
        }
        return Event();
    }
    async_core* core;
};

// The Python peer of core_peer.py; hold and idle peers are ended by stop().
class Peer {
public:
    // Runs core_peer.py through popen with the mode, host and optional port; the script's first
    // output line gives "port pid", and port_ stays -1 when that cannot be read.
    Peer(const char* mode, const std::string& host, int port = 0)
    {
        std::string cmd = std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/system/core_peer.py " +
                          mode + " " + host;
        if (port) cmd += " " + std::to_string(port);
        pipe_ = popen(cmd.c_str(), "r");
        if (pipe_ == nullptr || fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = -1;
    }
    ~Peer()
    {
        // SIGTERM ends peers that would otherwise wait forever, and pclose then waits for the
        // process to exit.
        stop();
        finish();
    }
    void stop()
    {
        if (pid_ > 0 && pipe_) kill(pid_, SIGTERM);
    }
    // Returns the pclose status, which is 0 when the script exited cleanly; later calls return -1
    // because the pipe is already cleared.
    int finish()
    {
        int st = pipe_ ? pclose(pipe_) : -1;
        pipe_ = nullptr;
        return st;
    }
    int port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    int port_ = -1;
    int pid_ = -1;
};

iposix_addr address(const std::string& host, int port)
{
    iposix_addr a;
    // A ':' in the host selects IPv6.
    iposix_addr_make(&a, host.find(':') != std::string::npos ? AF_INET6 : AF_INET, host.c_str(), port);
    return a;
}

// A port nobody listens on: bound once, then closed again.
int closed_port(const std::string& host)
{
    // Binding port 0 lets the kernel pick a free port, which is read back and released, so a
    // connect to it is normally refused.
    iposix_addr a = address(host, 0);
    int fd = socket(a.sa.sa_family, SOCK_STREAM, 0);
    bind(fd, &a.sa, (socklen_t)iposix_addr_size(&a));
    socklen_t len = sizeof(a);
    getsockname(fd, &a.sa, &len);
    close(fd);
    return iposix_addr_get_port(&a);
}

long listen_on(Core& c, const std::string& host, int header, int* port)
{
    iposix_addr a = address(host, 0);
    // Port 0 asks for an ephemeral port; the chosen port is then read back from the node's local
    // address.
    long hid = async_core_new_listen(c.core, &a.sa, iposix_addr_size(&a), header);
    int len = (int)sizeof(a);
    async_core_local_address(c.core, hid, &a.sa, &len);
    *port = iposix_addr_get_port(&a);
    return hid;
}

long connect_to(Core& c, const std::string& host, int port, int header = 0)
{
    iposix_addr a = address(host, port);
    return async_core_new_connect(c.core, &a.sa, iposix_addr_size(&a), header);
}

class CorePeers : public ::testing::TestWithParam<std::string> {};

// Two frames in one segment give two DATA events, one frame in three sends
// gives one; the reply travels back; an orderly close is LEAVE (0, 0).
TEST_P(CorePeers, FramesAcrossSegments)
{
    Core c;
    Peer p("frames", GetParam());
    ASSERT_GT(p.port(), 0);
    long hid = connect_to(c, GetParam(), p.port());
    ASSERT_GE(hid, 0);
    // The NEW event's l field tells nodes apart: 0 for an outgoing connect, -1 for a listener, the
    // listener's handle for an accepted node, and -2 for a datagram node.
    Event e = c.wait();
    EXPECT_EQ(ASYNC_CORE_EVT_NEW, e.kind);
    EXPECT_EQ(hid, e.w);
    EXPECT_EQ(0, e.l);
    std::vector<std::string> data;
    bool estab = false;
    for (;;) {
        e = c.wait();
        ASSERT_GE(e.kind, 0) << "no event";
        if (e.kind == ASYNC_CORE_EVT_ESTAB) {
            estab = true;
            // The peer answers this with "echo:hello", the last DATA the test expects.
            EXPECT_EQ(5, async_core_send(c.core, hid, "hello", 5));
        } else if (e.kind == ASYNC_CORE_EVT_DATA) {
            data.push_back(e.data);
        } else if (e.kind == ASYNC_CORE_EVT_LEAVE) {
            EXPECT_EQ(hid, e.w);
            EXPECT_EQ(0, e.word(0));
            EXPECT_EQ(0, e.word(1));
            break;
        }
    }
    EXPECT_TRUE(estab);
    EXPECT_EQ((std::vector<std::string>{"abc", "defg", "split-into-three", "echo:hello"}), data);
    // Once LEAVE is delivered, the node no longer exists.
    EXPECT_EQ(0, async_core_node_count(c.core));
    EXPECT_EQ(0, p.finish());
}

TEST_P(CorePeers, ListenerAcceptsAPythonClient)
{
    Core c;
    int port = 0;
    long lhid = listen_on(c, GetParam(), 0, &port);
    ASSERT_GE(lhid, 0);
    Event e = c.wait();
    EXPECT_EQ(ASYNC_CORE_EVT_NEW, e.kind);
    EXPECT_EQ(-1, e.l);
    EXPECT_EQ(GetParam().find(':') != std::string::npos ? ASYNC_CORE_NODE_LISTEN6 : ASYNC_CORE_NODE_LISTEN4,
              async_core_node_kind(c.core, lhid));
    Peer p("client", GetParam(), port);
    e = c.wait();
    ASSERT_EQ(ASYNC_CORE_EVT_NEW, e.kind);
    EXPECT_EQ(lhid, e.l);
    long hid = e.w;
    EXPECT_EQ(ASYNC_CORE_NODE_IN, async_core_node_kind(c.core, hid));
    e = c.wait_for(ASYNC_CORE_EVT_DATA, hid);
    EXPECT_EQ("ping", e.data);
    EXPECT_EQ(9, async_core_send(c.core, hid, "echo:ping", 9));
    e = c.wait_for(ASYNC_CORE_EVT_LEAVE, hid);
    EXPECT_EQ(0, e.word(1));
    EXPECT_EQ(0, p.finish());
}

TEST_P(CorePeers, RefusedConnectLeavesWithoutEstab)
{
    Core c;
    long hid = connect_to(c, GetParam(), closed_port(GetParam()));
    ASSERT_GE(hid, 0);
    std::vector<Event> before;
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, hid, &before);
    ASSERT_EQ(ASYNC_CORE_EVT_LEAVE, e.kind);
    EXPECT_EQ(ECONNREFUSED, e.word(0));
    // Either close code is accepted for the refused connect.
    EXPECT_TRUE(e.word(1) == 2000 || e.word(1) == 2004) << e.word(1);
    // Exactly one event, the NEW, comes before the LEAVE; there is never an ESTAB.
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ(ASYNC_CORE_EVT_NEW, before[0].kind);
}

// The send limit holds against a peer that never reads: the send that
// finds the stream over it gets -200 and the node leaves with 2008.
TEST_P(CorePeers, PeerThatNeverReadsHitsTheSendLimit)
{
    Core c;
    Peer p("hold", GetParam());
    long hid = connect_to(c, GetParam(), p.port());
    ASSERT_EQ(ASYNC_CORE_EVT_ESTAB, c.wait_for(ASYNC_CORE_EVT_ESTAB, hid).kind);
    async_core_option(c.core, hid, 4, 4096);
    EXPECT_EQ(0, async_core_option(c.core, hid, 6, 1000));
    std::string msg(2000, 'x');
    long hr = 0;
    // Processing events between the 2000-byte sends moves data to the socket until the peer's
    // buffers fill; the loop stops at the first -200.
    for (int i = 0; i < 20000; i++) {
        hr = async_core_send(c.core, hid, msg.data(), (long)msg.size());
        if (hr == -200) break;
        async_core_process_events(c.core, 0);
    }
    ASSERT_EQ(-200, hr);
    // After the -200, the node refuses further sends with -110 while it closes.
    EXPECT_EQ(-110, async_core_send(c.core, hid, "x", 1));
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, hid);
    EXPECT_EQ(2008, e.word(1));
}

TEST_P(CorePeers, IdleNodeTimesOutButListenersAndUdpDoNot)
{
    Core c;
    Peer p("idle", GetParam());
    int port = 0;
    long lhid = listen_on(c, GetParam(), 0, &port);
    iposix_addr ua = address(GetParam(), 0);
    long uhid = async_core_new_dgram(c.core, &ua.sa, iposix_addr_size(&ua), 0);
    ASSERT_GE(uhid, 0);
    // With the timeout set, an established node that stays quiet is closed with code 2007.
    async_core_set_timeout(c.core, 1);
    IUINT64 start = iclock64();
    long hid = connect_to(c, GetParam(), p.port());
    ASSERT_EQ(ASYNC_CORE_EVT_ESTAB, c.wait_for(ASYNC_CORE_EVT_ESTAB, hid).kind);
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, hid);
    ASSERT_EQ(ASYNC_CORE_EVT_LEAVE, e.kind);
    EXPECT_EQ(2007, e.word(1));
    // The LEAVE may not come well before about 1000 ms; the check uses 900 to allow for clock
    // granularity.
    EXPECT_GE(iclock64() - start, 900u);
    // quiet for well past the timeout, they are still there
    c.wait(2200);
    EXPECT_GT(async_core_node_kind(c.core, lhid), 0);
    EXPECT_EQ(ASYNC_CORE_NODE_DGRAM, async_core_node_kind(c.core, uhid));
}

// A peer's reset while we keep sending ends the node, not the process.
TEST_P(CorePeers, ResetPeerDoesNotRaiseSigpipe)
{
    Core c;
    Peer p("reset", GetParam());
    long hid = connect_to(c, GetParam(), p.port());
    ASSERT_EQ(ASYNC_CORE_EVT_ESTAB, c.wait_for(ASYNC_CORE_EVT_ESTAB, hid).kind);
    EXPECT_EQ(2, async_core_send(c.core, hid, "go", 2));
    async_core_process_events(c.core, 0);
    // Waiting for the peer process to exit means its reset has happened before the large sends
    // start.
    EXPECT_EQ(0, p.finish());
    std::string msg(60000, 'y');
    Event e;
    // pump_until repeats the lambda until it returns true. Each round sends, runs the core, and
    // drains events looking for the LEAVE.
    pump_until([&] {
        async_core_send(c.core, hid, msg.data(), (long)msg.size());
        async_core_process_events(c.core, 5);
        while (c.next(&e) && e.kind != ASYNC_CORE_EVT_LEAVE) {
        }
        return e.kind == ASYNC_CORE_EVT_LEAVE;
    });
    ASSERT_EQ(ASYNC_CORE_EVT_LEAVE, e.kind);
    EXPECT_TRUE(e.word(1) == 0 || e.word(1) == 2005) << e.word(1);
    EXPECT_NE(0, e.word(0));
}

// The name generator turns the two hosts into the suffixes ipv4 and ipv6.
INSTANTIATE_TEST_SUITE_P(Loopback, CorePeers, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.param == "::1" ? "ipv6" : "ipv4"; });

// A handle whose node has gone is refused even after its slot is reused.
TEST(AsyncCore, StaleHidAfterSlotReuse)
{
    Core c;
    int port = 0;
    long old = listen_on(c, "127.0.0.1", 0, &port);
    ASSERT_GE(old, 0);
    // The first close returns 0; a second close on the closing node returns -2, and the LEAVE
    // carries the code 5 given here.
    ASSERT_EQ(0, async_core_close(c.core, old, 5));
    EXPECT_EQ(-2, async_core_close(c.core, old, 5));
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, old);
    EXPECT_EQ(5, e.word(1));
    long fresh = listen_on(c, "127.0.0.1", 0, &port);
    // The low 16 bits of a handle name the slot; the differing upper bits are what let the core
    // reject the old handle.
    ASSERT_EQ(old & 0xffff, fresh & 0xffff);  // same slot
    ASSERT_NE(old, fresh);
    // Every call below must reject the stale handle, each with its own error value, and must leave
    // the new node alone.
    EXPECT_EQ(-1, async_core_send(c.core, old, "x", 1));
    EXPECT_EQ(-1, async_core_close(c.core, old, 0));
    EXPECT_EQ(-10, async_core_option(c.core, old, 9, 0));
    EXPECT_EQ(-10, async_core_status(c.core, old, 0));
    EXPECT_EQ(-1, async_core_pending(c.core, old));
    EXPECT_EQ(-1, async_core_node_kind(c.core, old));
    EXPECT_EQ(-1, async_core_get_tag(c.core, old));
    EXPECT_EQ(-1, async_core_set_send_key(c.core, old, "k", 1));
    EXPECT_EQ(ASYNC_CORE_NODE_LISTEN4, async_core_node_kind(c.core, fresh));
    // The new listener is the only node, so it is the head and has no next.
    EXPECT_EQ(fresh, async_core_node_head(c.core));
    EXPECT_EQ(-1, async_core_node_next(c.core, fresh));
}

TEST(AsyncCore, EventQueueAndWake)
{
    Core c;
    ASSERT_EQ(0, async_core_post_event(c.core, 7, -8, "0123456789", 10));
    char small[4];
    int kind;
    long w, l;
    // A buffer too small for the payload gets -2 and the event stays queued, so the size query and
    // the full read that follow still find it.
    EXPECT_EQ(-2, async_core_next_event(c.core, &kind, &w, &l, small, 4));
    EXPECT_EQ(10, async_core_next_event(c.core, &kind, &w, &l, nullptr, 0));
    char buf[16];
    ASSERT_EQ(10, async_core_next_event(c.core, &kind, &w, &l, buf, 16));
    EXPECT_EQ(ASYNC_CORE_EVT_PUT, kind);
    EXPECT_EQ(7, w);
    EXPECT_EQ(-8, l);
    // The queue is now empty.
    EXPECT_EQ(-1, async_core_next_event(c.core, &kind, &w, &l, buf, 16));
    // the post woke the core once; one round drains it
    async_core_process_events(c.core, 0);
    // After one round has drained the post's wake, the first wake returns 0 and the ones after it
    // return 1.
    EXPECT_EQ(0, async_core_wake(c.core));
    for (int i = 0; i < 9; i++) EXPECT_EQ(1, async_core_wake(c.core));
    IUINT64 start = iclock64();
    // The pending wake makes this round return long before its 4000 ms limit.
    async_core_process_events(c.core, 4000);
    EXPECT_LT(iclock64() - start, 3000u);
    EXPECT_EQ(0, async_core_wake(c.core));
    Core nopipe(ASYNC_CORE_FLAG_NOPIPE);
    // A core created without a wake pipe cannot be woken and returns -1.
    EXPECT_EQ(-1, async_core_wake(nopipe.core));
}

// A UDP node reports readiness and leaves the reading to its owner; an
// adopted descriptor frames like any other connection.
TEST(AsyncCore, DatagramReadinessAndAdoptedDescriptor)
{
    Core c;
    iposix_addr a = address("127.0.0.1", 0);
    long uhid = async_core_new_dgram(c.core, &a.sa, iposix_addr_size(&a), IPOLL_IN);
    ASSERT_GE(uhid, 0);
    EXPECT_EQ(-2, c.wait().l);
    // Option 9 returns the node's descriptor, which the test then reads directly.
    int ufd = (int)async_core_option(c.core, uhid, 9, 0);
    int len = (int)sizeof(a);
    ASSERT_EQ(0, async_core_local_address(c.core, uhid, &a.sa, &len));
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(4, sendto(tx, "dgrm", 4, 0, &a.sa, (socklen_t)len));
    Event e = c.wait_for(ASYNC_CORE_EVT_DGRAM, uhid);
    // A DGRAM payload is 8 bytes: the descriptor in word 0 and the event mask at byte 4. The
    // datagram itself is left in the socket for recv.
    ASSERT_EQ(8u, e.data.size());
    EXPECT_EQ(ufd, e.word(0));
    EXPECT_EQ(IPOLL_IN, (unsigned char)e.data[4]);
    char buf[8];
    EXPECT_EQ(4, recv(ufd, buf, sizeof(buf), 0));
    close(tx);
    EXPECT_EQ(IPOLL_IN, async_core_option(c.core, uhid, 14, 0));
    EXPECT_EQ(-100, async_core_option(c.core, uhid, 17, 0));  // refused, nothing done
    async_core_process_events(c.core, 0);
    EXPECT_EQ(ASYNC_CORE_NODE_DGRAM, async_core_node_kind(c.core, uhid));

    int fds[2];
    ASSERT_EQ(0, isocket_local_pair(fds, 1));
    long hid = async_core_new_assign(c.core, fds[0], 7, 1);
    ASSERT_GE(hid, 0);
    e = c.wait();
    EXPECT_EQ(ASYNC_CORE_EVT_NEW, e.kind);
    EXPECT_EQ(0, e.l);
    EXPECT_EQ(7, async_core_option(c.core, hid, 18, 0));
    EXPECT_EQ(-30, async_core_option(c.core, hid, 13, 1));  // UDP only
    // A two-byte length 0x0003 followed by three bytes forms one frame, delivered as DATA "xyz".
    ASSERT_EQ(5, write(fds[1], "\x00\x03xyz", 5));
    e = c.wait_for(ASYNC_CORE_EVT_DATA, hid);
    EXPECT_EQ("xyz", e.data);
    close(fds[1]);
    // Closing the other end gives an orderly LEAVE with code 0.
    e = c.wait_for(ASYNC_CORE_EVT_LEAVE, hid);
    EXPECT_EQ(0, e.word(1));
}

// Connects the core to its own listener; returns the outgoing and accepted
// handles, both established.
void self_pair(Core& c, int header, long* out, long* in)
{
    int port = 0;
    // The accepted node's NEW may come before or after the outgoing ESTAB, so skipped events are
    // kept and scanned for a NEW whose l is the listener; *in stays -1 if none arrives, which
    // callers assert against.
    long lhid = listen_on(c, "127.0.0.1", header, &port);
    *out = connect_to(c, "127.0.0.1", port, header);
    *in = -1;
    std::vector<Event> others;
    c.wait_for(ASYNC_CORE_EVT_ESTAB, *out, &others);
    pump_until([&] {
        for (auto& e : others)
            if (e.kind == ASYNC_CORE_EVT_NEW && e.l == lhid) *in = e.w;
        if (*in >= 0) return true;
        Event e = c.wait(50);
        if (e.kind >= 0) others.push_back(e);
        return false;
    });
}

TEST(AsyncCore, DrainThenCloseAndScheduledClose)
{
    Core c;
    long out, in;
    self_pair(c, 2, &out, &in);
    ASSERT_GE(in, 0);
    std::string big(300000, 'd');
    ASSERT_EQ((long)big.size(), async_core_send(c.core, out, big.data(), (long)big.size()));
    // Option 17 returns -100 yet schedules a close. With 300000 bytes queued, the node first
    // drains them and then leaves with 2006.
    EXPECT_EQ(-100, async_core_option(c.core, out, 17, 99));
    std::vector<Event> others;
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, out, &others);
    EXPECT_EQ(2006, e.word(1));
    Event d = c.wait_for(ASYNC_CORE_EVT_DATA, in);
    // The DATA may already have arrived while waiting for the LEAVE, so it is taken from the
    // collected events.
    for (auto& o : others)
        if (o.kind == ASYNC_CORE_EVT_DATA) d = o;
    EXPECT_EQ(big.size(), d.data.size());
    // with nothing queued the close comes with the given code
    long out2, in2;
    self_pair(c, 2, &out2, &in2);
    EXPECT_EQ(-100, async_core_option(c.core, out2, 17, 4242));
    e = c.wait_for(ASYNC_CORE_EVT_LEAVE, out2);
    EXPECT_EQ(4242, e.word(1));
}

struct FilterLog {
    // Action codes in the order the filter was called.
    std::vector<int> actions;
};

// Answers each received message on the socket, then delivers it: the
// answer is encrypted while the received message sits in the shared
// receive area, which must stay intact.
long answering_filter(async_core* core, void* user, long hid, int action, const void* data, long size)
{
    static_cast<FilterLog*>(user)->actions.push_back(action);
    // On input the filter first sends a 10000-byte reply through action 1 and then delivers the
    // message as DATA through action 0. The reply is sent while the message is still held, and the
    // message must come through unchanged.
    if (action == ASYNC_CORE_FILTER_INPUT) {
        std::string reply(10000, 'r');
        EXPECT_EQ(0, async_core_filter_action(core, hid, 1, reply.data(), (long)reply.size()));
        EXPECT_EQ(0, async_core_filter_action(core, hid, 0, data, size));
    } else if (action == ASYNC_CORE_FILTER_WRITE) {
        std::string tagged = "f:" + std::string(static_cast<const char*>(data), (size_t)size);
        // Outgoing data is sent with an "f:" prefix; the filter reports the caller's size on
        // success and -5 on failure.
        return async_core_filter_action(core, hid, 1, tagged.data(), (long)tagged.size()) == 0 ? size : -5;
    }
    return 0;
}

TEST(AsyncCore, KeyedFilterAnswersWithoutTouchingTheMessage)
{
    Core c;
    long out, in;
    self_pair(c, 0, &out, &in);
    ASSERT_GE(in, 0);
    for (long h : {out, in}) {
        async_core_set_send_key(c.core, h, "key", 3);
        async_core_set_recv_key(c.core, h, "key", 3);
    }
    FilterLog log;
    async_core_set_filter(c.core, in, answering_filter, &log);
    // Filter actions are refused with -1 when no filter call is in progress.
    EXPECT_EQ(-1, async_core_filter_action(c.core, in, 0, "x", 1));  // outside a filter call
    std::string msg(3000, 'm');
    ASSERT_EQ(3000, async_core_send(c.core, out, msg.data(), (long)msg.size()));
    Event e = c.wait_for(ASYNC_CORE_EVT_DATA, in);
    EXPECT_EQ(msg, e.data);
    e = c.wait_for(ASYNC_CORE_EVT_DATA, out);
    EXPECT_EQ(std::string(10000, 'r'), e.data);
    EXPECT_EQ(3, async_core_send(c.core, in, "abc", 3));
    e = c.wait_for(ASYNC_CORE_EVT_DATA, out);
    EXPECT_EQ("f:abc", e.data);
    async_core_close(c.core, in, 1);
    c.wait_for(ASYNC_CORE_EVT_LEAVE, in);
    // The actions must have been recorded in exactly this order of codes.
    EXPECT_EQ((std::vector<int>{0, 3, 2, 1}), log.actions);
}

// Allocation hook that refuses the event queue's 1024-byte pages while armed.
bool g_fail_pages = false;
bool g_fail_big = false;  // and the page pool's growth
// Fails exact 1024-byte requests while g_fail_pages is set, and requests of 500000 bytes or more
// while g_fail_big is set; everything else goes to malloc.
void* failing_alloc(size_t size)
{
    if (g_fail_pages && size == 1024) return nullptr;
    if (g_fail_big && size >= 500000) return nullptr;
    return malloc(size);
}

class NoRoom : public ::testing::Test {
protected:
    void SetUp() override { imem_alloc_hook = failing_alloc; }
    // Resetting both flags and the hook keeps a failed assertion from leaving allocation broken
    // for later tests.
    void TearDown() override
    {
        g_fail_pages = false;
        g_fail_big = false;
        imem_alloc_hook = nullptr;
    }
};

// A message whose DATA event cannot be queued closes its node with a code
// instead of vanishing.
TEST_F(NoRoom, DataEventThatCannotBeQueuedClosesTheNode)
{
    Core c;
    long out, in;
    self_pair(c, 2, &out, &in);
    ASSERT_GE(in, 0);
    Event e;
    // Draining the queue first means the only events left are the ones this test causes.
    while (c.next(&e)) {
    }
    std::string msg(20000, 'q');
    g_fail_pages = true;
    ASSERT_EQ(20000, async_core_send(c.core, out, msg.data(), (long)msg.size()));
    std::vector<Event> seen;
    // While pages are refused, the incoming 20000-byte message cannot be queued as DATA; the node
    // must close with 2003 instead, and no DATA may appear.
    for (int i = 0; i < 50; i++) async_core_process_events(c.core, 10);
    g_fail_pages = false;
    e = c.wait_for(ASYNC_CORE_EVT_LEAVE, in, &seen);
    ASSERT_EQ(ASYNC_CORE_EVT_LEAVE, e.kind);
    EXPECT_EQ(2003, e.word(1));
    for (auto& s : seen) EXPECT_NE(ASYNC_CORE_EVT_DATA, s.kind);
}

// A message the send stream has no memory for is refused whole, and the
// node, whose stream could no longer be framed, leaves with 2005.
TEST_F(NoRoom, SendWithoutMemoryClosesTheNode)
{
    Core c;
    long out, in;
    self_pair(c, 2, &out, &in);
    ASSERT_GE(in, 0);
    std::string big(4000000, 'b');
    g_fail_big = true;
    // Growing the send stream for 4000000 bytes needs a block of at least 500000 bytes, so the
    // whole message is refused with -310.
    EXPECT_EQ(-310, async_core_send(c.core, out, big.data(), (long)big.size()));
    EXPECT_EQ(-110, async_core_send(c.core, out, "x", 1));
    g_fail_big = false;
    Event e = c.wait_for(ASYNC_CORE_EVT_LEAVE, out);
    EXPECT_EQ(2005, e.word(1));
    // The LEAVE reports ENOMEM as its errno and 2005 as its code.
    EXPECT_EQ(ENOMEM, e.word(0));
    // the core goes on: a new pair works
    long out2, in2;
    self_pair(c, 2, &out2, &in2);
    ASSERT_GE(in2, 0);
    EXPECT_EQ(2, async_core_send(c.core, out2, "ok", 2));
    EXPECT_EQ("ok", c.wait_for(ASYNC_CORE_EVT_DATA, in2).data);
}

// A LEAVE that finds the queue full stays pending, and is queued once there
// is room: the owner learns of every close.
TEST_F(NoRoom, LeaveWaitsForRoom)
{
    Core c;
    int port = 0;
    long hid = listen_on(c, "127.0.0.1", 0, &port);
    Event e;
    while (c.next(&e)) {
    }
    g_fail_pages = true;
    int posted = 0;
    while (async_core_push_event(c.core, ASYNC_CORE_EVT_PUT, posted, 0, nullptr, 0) == 0) posted++;
    ASSERT_EQ(0, async_core_close(c.core, hid, 77));
    async_core_process_events(c.core, 0);
    // The node leaves the table at once, even though its LEAVE could not be queued yet.
    EXPECT_EQ(-1, async_core_node_kind(c.core, hid));
    g_fail_pages = false;
    int puts = 0;
    bool left = false;
    // Every queued PUT must come back in order, and the held LEAVE must follow once pages can be
    // had again.
    for (int i = 0; i < posted + 10 && !left; i++) {
        e = c.wait(1000);
        if (e.kind == ASYNC_CORE_EVT_PUT) {
            EXPECT_EQ(puts, e.w);
            puts++;
        }
        if (e.kind == ASYNC_CORE_EVT_LEAVE) {
            left = true;
            EXPECT_EQ(hid, e.w);
            EXPECT_EQ(77, e.word(1));
        }
    }
    EXPECT_EQ(posted, puts);
    EXPECT_TRUE(left);
    EXPECT_EQ(0, async_core_node_count(c.core));
}

}  // namespace
