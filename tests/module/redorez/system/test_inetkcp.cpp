// KCP engine: two engines over the virtual-clock lossy link, checked with
// independent digests (Python hashlib for what was sent, coreutils
// sha256sum for what arrived), the engine's fixed tables, and malformed or
// hostile segments.
#include "system/inetkcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/lossy_link.h"
#include "common/peer.h"
#include "common/sha256_peers.h"
#include "common/temp_dir.h"

namespace {

// ---- wire helpers (little-endian, written byte by byte) ------------------
void put32(std::string* s, uint32_t v)
{
    // Byte i holds bits 8*i to 8*i+7, so the lowest byte goes first.
    for (int i = 0; i < 4; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string* s, uint32_t v)
{
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>((v >> 8) & 0xff));
}
uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    // Starts from the highest byte and shifts it up. For example, bytes 44 33 22 11 give
    // 0x11223344. The caller must ensure at + 4 <= size.
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

struct Seg {
    // The defaults make a PUSH of sn 0 with empty data and the conv a default Engine uses, so an
    // unmodified Seg is accepted as it is.
    uint32_t conv = 0x11223344, cmd = IKCP_CMD_PUSH, frg = 0, wnd = 64, ts = 0, sn = 0, una = 0;
    std::string data;
    int32_t len_override = -1;  // a len field that lies about the data
};

std::string encode(const Seg& s)
{
    std::string out;
    put32(&out, s.conv);
    out.push_back(static_cast<char>(s.cmd));
    out.push_back(static_cast<char>(s.frg));
    put16(&out, s.wnd);
    put32(&out, s.ts);
    put32(&out, s.sn);
    put32(&out, s.una);
    // Header order: conv 4, cmd 1, frg 1, wnd 2, ts 4, sn 4, una 4, len 4. That is 24 bytes, with
    // len at offset 20 and sn at offset 12. len_override writes a len that disagrees with the data
    // appended after it.
    put32(&out, s.len_override >= 0 ? static_cast<uint32_t>(s.len_override) : static_cast<uint32_t>(s.data.size()));
    out += s.data;
    return out;
}

struct Decoded {
    uint32_t cmd, sn;
};

std::vector<Decoded> decode_all(const std::string& datagram)
{
    std::vector<Decoded> out;
    size_t at = 0;
    // Stops once less than a full header remains, so trailing bytes are ignored. Each step jumps
    // by header plus len, so a lying len can only end the walk early.
    while (at + IKCP_OVERHEAD <= datagram.size()) {
        uint32_t len = get32(datagram, at + 20);
        out.push_back({static_cast<uint8_t>(datagram[at + 4]), get32(datagram, at + 12)});
        at += IKCP_OVERHEAD + len;
    }
    return out;
}

// ---- one engine with its captured output ----------------------------------
struct Engine {
    explicit Engine(uint32_t conv = 0x11223344)
    {
        // The Engine itself is the user pointer, which lets the static output callback find it.
        // Copying is deleted because kcp keeps that pointer.
        kcp = ikcp_create(conv, this);
        ikcp_setoutput(kcp, &Engine::out);
    }
    ~Engine() { ikcp_release(kcp); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    static int out(const char* buf, int len, ikcpcb*, void* user)
    {
        Engine* e = static_cast<Engine*>(user);
        // The datagram reaches the link with the engine's own current time as its send time, and
        // every datagram is also recorded in sent.
        if (e->link != nullptr) e->link->send(buf, static_cast<size_t>(len), e->kcp->current);
        e->sent.emplace_back(buf, static_cast<size_t>(len));
        return 0;
    }
    int input(const std::string& d) { return ikcp_input(kcp, d.data(), static_cast<long>(d.size())); }
    // push segments of all datagrams sent so far
    std::vector<uint32_t> pushed_sns() const
    {
        // Includes resends and every segment of every recorded datagram. Tests clear sent to see
        // only later output.
        std::vector<uint32_t> sns;
        for (const auto& d : sent)
            for (const auto& s : decode_all(d))
                if (s.cmd == IKCP_CMD_PUSH) sns.push_back(s.sn);
        return sns;
    }
    // Valid only while snd_buf holds at least one segment.
    ikcpseg* first_sent() { return ILIST_ENTRY(kcp->snd_buf.next, ikcpseg, node); }
    // The first update only opens the congestion window; the second sends.
    void start(uint32_t t0)
    {
        ikcp_update(kcp, t0 - kcp->interval);
        ikcp_update(kcp, t0);
    }
    void flush_at(uint32_t t)
    {
        // Setting current and flushing directly skips the interval check of ikcp_update, so a test
        // can flush at an exact millisecond.
        kcp->current = t;
        ikcp_flush(kcp);
    }

    ikcpcb* kcp;
    lossy::LossyLink* link = nullptr;
    std::vector<std::string> sent;
};

// ---- transfer over the lossy link -----------------------------------------
struct Config {
    const char* name;
    int nodelay, interval, resend, nc;
    uint32_t start_sn;  // both ends begin here (tests the wrap)
};

struct Result {
    std::string sent, received;
    std::vector<size_t> sent_sizes, received_sizes;
    uint32_t virtual_ms = 0;
    lossy::LinkStats ab, ba;
};

Result transfer(const Config& cfg, size_t total, const lossy::LinkOptions& opt, uint64_t seed)
{
    // The virtual clock starts at 5000. Both engines get MTU 1300, the config's nodelay settings,
    // windows of 128, and every sequence counter at start_sn.
    lossy::VirtualClock clock(5000);
    lossy::LossyPath path(opt, seed);
    Engine a, b;
    a.link = &path.ab;
    b.link = &path.ba;
    for (Engine* e : {&a, &b}) {
        ikcp_setmtu(e->kcp, 1300);
        ikcp_nodelay(e->kcp, cfg.nodelay, cfg.interval, cfg.resend, cfg.nc);
        ikcp_wndsize(e->kcp, 128, 128);
        e->kcp->snd_una = e->kcp->snd_nxt = e->kcp->rcv_nxt = cfg.start_sn;
    }
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Result r;
    // Room for 64 full segments, well above the largest message of 6000 bytes.
    std::vector<char> buf(64 * 1300);
    const uint32_t start = clock.now();
    while (r.received.size() < total) {
        // keep a bounded backlog queued at the sender
        while (r.sent.size() < total && ikcp_waitsnd(a.kcp) < 256) {
            // Message sizes run from 1 to 6000 bytes. The last one is cut to what remains, so
            // exactly total bytes are sent.
            size_t n = std::min<size_t>(total - r.sent.size(), 1 + rng() % 6000);
            std::string m = peer::random_bytes(rng, n);
            EXPECT_EQ(0, ikcp_send(a.kcp, m.data(), static_cast<int>(n)));
            r.sent += m;
            r.sent_sizes.push_back(n);
        }
        ikcp_update(a.kcp, clock.now());
        ikcp_update(b.kcp, clock.now());
        std::vector<uint8_t> d;
        while (path.ab.receive(clock.now(), &d))
            EXPECT_EQ(0, ikcp_input(b.kcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size())));
        while (path.ba.receive(clock.now(), &d))
            EXPECT_EQ(0, ikcp_input(a.kcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size())));
        int n;
        // Each ikcp_recv returns one whole message. Recording the sizes lets the test compare
        // message boundaries as well as the bytes.
        while ((n = ikcp_recv(b.kcp, buf.data(), static_cast<int>(buf.size()))) >= 0) {
            r.received.append(buf.data(), static_cast<size_t>(n));
            r.received_sizes.push_back(static_cast<size_t>(n));
        }
        // jump to the next event: an engine's update or an arrival
        uint32_t next = std::min(ikcp_check(a.kcp, clock.now()), ikcp_check(b.kcp, clock.now()));
        uint32_t when;
        // Times are compared by signed difference, so the choice stays right when the 32-bit clock
        // wraps.
        if (path.ab.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        if (path.ba.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        // If the next event is not after now, the clock still moves by 1 ms, so the loop always
        // makes progress.
        clock.set(static_cast<int32_t>(next - clock.now()) > 0 ? next : clock.now() + 1);
        if (clock.now() - start > 3600u * 1000u) {
            ADD_FAILURE() << cfg.name << ": no progress after an hour of virtual time";
            break;
        }
        // Any nonzero state of the sender is reported as a dead link.
        EXPECT_EQ(0, a.kcp->state) << "dead link";
    }
    r.virtual_ms = clock.now() - start;
    r.ab = path.ab.stats();
    r.ba = path.ba.stats();
    return r;
}

class KcpTransfer : public ::testing::TestWithParam<Config> {};

TEST_P(KcpTransfer, OneMebibyteOfMessagesAtTwentyPercentLoss)
{
    lossy::LinkOptions opt;
    opt.loss = 0.20;
    opt.duplicate = 0.10;
    opt.reorder = 0.25;
    opt.delay_ms = 15;
    opt.reorder_ms = 40;
    const size_t total = 1 << 20;
    // The fixed seed 7 makes the losses, sizes and data the same on every run.
    Result r = transfer(GetParam(), total, opt, 7);
    ASSERT_EQ(total, r.received.size());
    EXPECT_EQ(r.sent_sizes, r.received_sizes) << "message boundaries kept";
    const std::string sent_digest = peer::python_sha256(r.sent);
    // A SHA-256 in hex is 64 characters; anything else means the Python digest did not come back.
    ASSERT_EQ(sent_digest.size(), 64u) << "python3 did not run";
    EXPECT_EQ(sent_digest, peer::coreutils_sha256(r.received));
    // the link really did lose, duplicate and reorder
    EXPECT_GT(r.ab.dropped, r.ab.sent / 10);
    EXPECT_GT(r.ab.duplicated, 0u);
    EXPECT_GT(r.ab.reordered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, KcpTransfer,
                         ::testing::Values(Config{"normal", 0, 20, 0, 0, 0}, Config{"fast", 1, 10, 2, 1, 0},
                                           Config{"wrapping_sn", 1, 10, 2, 1, 0xffffff00u}),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

// ---- tables -----------------------------------------------------------------
TEST(KcpTables, CreateDefaults)
{
    Engine e;
    EXPECT_EQ(1400u, e.kcp->mtu);
    EXPECT_EQ(1376u, e.kcp->mss);
    EXPECT_EQ(32u, e.kcp->snd_wnd);
    EXPECT_EQ(64u, e.kcp->rcv_wnd);
    EXPECT_EQ(64u, e.kcp->rmt_wnd);
    EXPECT_EQ(200, e.kcp->rx_rto);
    EXPECT_EQ(100, e.kcp->rx_minrto);
    EXPECT_EQ(100u, e.kcp->interval);
    EXPECT_EQ(20u, e.kcp->dead_link);
    EXPECT_EQ(2u, e.kcp->ssthresh);
}

TEST(KcpTables, WindowSizes)
{
    struct Case {
        int snd, rcv;
        uint32_t want_snd, want_rcv;
    } cases[] = {
        {-1, 10, 32, 64}, {-1, 200, 32, 200}, {-1, 64, 32, 64}, {0, 0, 32, 64}, {50, -1, 50, 64}, {1, 65, 1, 65},
    };
    for (const auto& c : cases) {
        Engine e;
        ikcp_wndsize(e.kcp, c.snd, c.rcv);
        EXPECT_EQ(c.want_snd, e.kcp->snd_wnd) << c.snd << "," << c.rcv;
        EXPECT_EQ(c.want_rcv, e.kcp->rcv_wnd) << c.snd << "," << c.rcv;
    }
}

TEST(KcpTables, FragmentLimitsAndSendResults)
{
    struct Case {
        int stream;
        int len;
        int want;
        uint32_t queued;
    } cases[] = {
        {0, 63 * 1276, 0, 63}, {0, 63 * 1276 + 1, -2, 0}, {0, 0, 0, 1}, {0, 1276, 0, 1}, {0, 1277, 0, 2},
        {0, -1, -1, 0},        {1, 63 * 1276 + 1, -2, 0},
    };
    for (const auto& c : cases) {
        Engine e;
        ASSERT_EQ(0, ikcp_setmtu(e.kcp, 1300));
        ASSERT_EQ(1276u, e.kcp->mss);
        e.kcp->stream = c.stream;
        std::string data(c.len > 0 ? static_cast<size_t>(c.len) : 0, 'x');
        EXPECT_EQ(c.want, ikcp_send(e.kcp, data.data(), c.len)) << c.len;
        EXPECT_EQ(c.queued, e.kcp->nsnd_que) << c.len;
        if (c.queued > 0) {
            ikcpseg* first = ILIST_ENTRY(e.kcp->snd_queue.next, ikcpseg, node);
            // In message mode, frg counts the fragments still to follow, so the first carries
            // queued - 1. Stream mode leaves every frg at 0.
            EXPECT_EQ(c.stream ? 0u : c.queued - 1, first->frg);
        }
    }
}

TEST(KcpTables, StreamModeFillsTheLastSegment)
{
    Engine e;
    ikcp_setmtu(e.kcp, 1300);
    e.kcp->stream = 1;
    std::string a(1000, 'a'), b(500, 'b');
    ASSERT_EQ(0, ikcp_send(e.kcp, a.data(), 1000));
    ASSERT_EQ(0, ikcp_send(e.kcp, b.data(), 500));
    ASSERT_EQ(2u, e.kcp->nsnd_que);
    ikcpseg* first = ILIST_ENTRY(e.kcp->snd_queue.next, ikcpseg, node);
    ikcpseg* second = ILIST_ENTRY(e.kcp->snd_queue.prev, ikcpseg, node);
    EXPECT_EQ(1276u, first->len);
    // The second send first tops up the last queued segment to the mss: 1000 + 276 = 1276. The
    // remaining 224 bytes start a new segment.
    EXPECT_EQ(224u, second->len);
    EXPECT_EQ(std::string(1000, 'a') + std::string(276, 'b'), std::string(first->data, first->len));
}

TEST(KcpTables, MtuBounds)
{
    Engine e;
    // An MTU of 49 is refused and the mss keeps its value. An MTU of 50 gives an mss of 26, that
    // is 50 minus the 24-byte header.
    EXPECT_EQ(-1, ikcp_setmtu(e.kcp, 49));
    EXPECT_EQ(1376u, e.kcp->mss);
    EXPECT_EQ(0, ikcp_setmtu(e.kcp, 50));
    EXPECT_EQ(26u, e.kcp->mss);
}

TEST(KcpTables, NodelayAndIntervalBounds)
{
    Engine e;
    // nodelay 1 lowers rx_minrto to 30. The interval is kept within 10..5000, so 1 and 3 give 10
    // and 9000 gives 5000. An argument of -1 leaves its setting alone, and nodelay 0 restores 100.
    ikcp_nodelay(e.kcp, 1, 1, 2, 1);
    EXPECT_EQ(30, e.kcp->rx_minrto);
    EXPECT_EQ(10u, e.kcp->interval);
    EXPECT_EQ(2, e.kcp->fastresend);
    EXPECT_EQ(1, e.kcp->nocwnd);
    ikcp_nodelay(e.kcp, -1, 9000, -1, -1);
    EXPECT_EQ(30, e.kcp->rx_minrto);
    EXPECT_EQ(5000u, e.kcp->interval);
    ikcp_nodelay(e.kcp, 0, -1, -1, -1);
    EXPECT_EQ(100, e.kcp->rx_minrto);
    ikcp_interval(e.kcp, 3);
    EXPECT_EQ(10u, e.kcp->interval);
}

// First send and first timeout of one segment, with and without nodelay.
TEST(KcpTables, FirstTimeouts)
{
    struct Case {
        int nodelay;
        uint32_t first_resend;  // after t0
        uint32_t rto_after_timeout;
    } cases[] = {
        {0, 200 + 25, 400},
        {1, 200, 300},
    };
    for (const auto& c : cases) {
        Engine e;
        ikcp_nodelay(e.kcp, c.nodelay, 10, -1, -1);
        ASSERT_EQ(200, e.kcp->rx_rto);
        ASSERT_EQ(0, ikcp_send(e.kcp, "hello", 5));
        const uint32_t t0 = 10000;
        e.start(t0);
        ASSERT_EQ(1u, e.pushed_sns().size());
        EXPECT_EQ(t0 + c.first_resend, e.first_sent()->resendts) << c.nodelay;
        EXPECT_EQ(200u, e.first_sent()->rto);
        // nothing more until the resend time
        e.flush_at(t0 + c.first_resend - 1);
        EXPECT_EQ(1u, e.pushed_sns().size());
        e.flush_at(t0 + c.first_resend);
        EXPECT_EQ(2u, e.pushed_sns().size()) << c.nodelay;
        EXPECT_EQ(c.rto_after_timeout, e.first_sent()->rto) << c.nodelay;
        EXPECT_EQ(t0 + c.first_resend + c.rto_after_timeout, e.first_sent()->resendts);
        EXPECT_EQ(1u, e.kcp->cwnd);
        EXPECT_EQ(2u, e.kcp->ssthresh);
    }
}

// Fast retransmission: a segment passed over by three acknowledgements (of
// later segments, or repeated ones) is sent again before its timeout.
TEST(KcpTables, FastRetransmitOnThreeDuplicateAcks)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> acks;
        bool resent;
    } cases[] = {
        {"three later sns", {1, 2, 3}, true},
        {"one sn three times", {1, 1, 1}, true},
        {"two acks only", {1, 2}, false},
        {"ack of sn 0 itself", {0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        Engine e;
        ikcp_nodelay(e.kcp, 1, 10, 3, 1);
        for (int i = 0; i < 5; i++) ASSERT_EQ(0, ikcp_send(e.kcp, "m", 1));
        const uint32_t t0 = 10000;
        ikcp_update(e.kcp, t0);
        ASSERT_EQ(5u, e.pushed_sns().size());
        // Only output after the acks is examined.
        e.sent.clear();
        e.kcp->current = t0 + 5;
        std::string dgram;
        for (uint32_t sn : c.acks) {
            Seg s;
            s.cmd = IKCP_CMD_ACK;
            s.sn = sn;
            s.ts = t0;
            dgram += encode(s);
        }
        ASSERT_EQ(0, e.input(dgram));
        e.flush_at(t0 + 10);
        std::vector<uint32_t> resent = e.pushed_sns();
        if (c.resent) {
            ASSERT_EQ(std::vector<uint32_t>{0}, resent) << c.name;
            EXPECT_EQ(2u, e.first_sent()->xmit);
            EXPECT_EQ(0u, e.first_sent()->fastack);
            // inflight 5 -> ssthresh 2, cwnd = ssthresh + resend
            EXPECT_EQ(2u, e.kcp->ssthresh);
            EXPECT_EQ(5u, e.kcp->cwnd);
        } else {
            EXPECT_TRUE(resent.empty()) << c.name;
        }
    }
}

TEST(KcpTables, ReceiveResults)
{
    Engine e;
    char buf[16];
    // An empty queue gives -1 from both calls.
    EXPECT_EQ(-1, ikcp_recv(e.kcp, buf, sizeof(buf)));
    EXPECT_EQ(-1, ikcp_peeksize(e.kcp));
    // first fragment of a two-fragment message: incomplete
    Seg s;
    s.frg = 1;
    s.data = "ab";
    ASSERT_EQ(0, e.input(encode(s)));
    EXPECT_EQ(-2, ikcp_recv(e.kcp, buf, sizeof(buf)));
    s.frg = 0;
    s.sn = 1;
    s.data = "cde";
    ASSERT_EQ(0, e.input(encode(s)));
    EXPECT_EQ(5, ikcp_peeksize(e.kcp));
    // A buffer of 4 for a 5-byte message gives -3 and leaves the message queued.
    EXPECT_EQ(-3, ikcp_recv(e.kcp, buf, 4));
    EXPECT_EQ(5, ikcp_recv(e.kcp, buf, -16));  // peek keeps it
    EXPECT_EQ(5, ikcp_recv(e.kcp, buf, sizeof(buf)));
    EXPECT_EQ("abcde", std::string(buf, 5));
    EXPECT_EQ(-1, ikcp_recv(e.kcp, buf, sizeof(buf)));
    // Both segments, sn 0 and sn 1, have been taken.
    EXPECT_EQ(2u, e.kcp->rcv_nxt);
}

// ---- malformed and hostile input ---------------------------------------------
TEST(KcpInput, MalformedDatagrams)
{
    Seg good;
    good.data = "xyz";
    Seg bad_len = good;
    bad_len.len_override = 4;
    Seg bad_cmd = good;
    bad_cmd.cmd = 85;
    Seg other = good;
    other.conv = 1;
    struct Case {
        const char* name;
        std::string bytes;
        int want;
    } cases[] = {
        {"empty", "", -1},
        {"23 bytes", encode(good).substr(0, 23), -1},
        {"len past the data", encode(bad_len), -2},
        {"unknown cmd", encode(bad_cmd), -3},
        {"another conv", encode(other), -1},
        {"huge len",
         [] {
             Seg s;
             s.len_override = 0x7fffffff;
             return encode(s);
         }(),
         -2},
        {"good", encode(good), 0},
        {"good with trailing bytes", encode(good) + "abc", 0},
    };
    for (const auto& c : cases) {
        Engine e;
        EXPECT_EQ(c.want, e.input(c.bytes)) << c.name;
    }
    Engine e;
    // A null buffer is refused even when the length given is a full header.
    EXPECT_EQ(-1, ikcp_input(e.kcp, nullptr, 24));
}

// The second segment has another conv: the first counts, the call fails, and
// the congestion window does not grow for that datagram.
TEST(KcpInput, ForeignSecondSegmentStopsBeforeWindowGrowth)
{
    for (bool foreign : {false, true}) {
        Engine e;
        ASSERT_EQ(0, ikcp_send(e.kcp, "m", 1));
        e.start(10000);
        const uint32_t cwnd = e.kcp->cwnd;
        Seg ack;
        ack.cmd = IKCP_CMD_ACK;
        ack.sn = 0;
        ack.una = 1;
        ack.ts = 10000;
        Seg second;
        second.conv = foreign ? 0x55667788 : 0x11223344;
        second.cmd = IKCP_CMD_WINS;
        // current is 20 ms after the echoed ts, so the ack brings an rtt sample of 20.
        e.kcp->current = 10020;
        EXPECT_EQ(foreign ? -1 : 0, e.input(encode(ack) + encode(second)));
        EXPECT_EQ(1u, e.kcp->snd_una) << "the first segment was processed";
        // The same-conv WINS segment lets input finish and grow cwnd by 1. The foreign one returns
        // -1 after the ack was handled but before that growth.
        EXPECT_EQ(foreign ? cwnd : cwnd + 1, e.kcp->cwnd);
    }
}

// A flood of pushes between two updates: the acknowledgement list stays
// within two receive windows, the surplus leaves early as acknowledgements.
TEST(KcpInput, AckListIsBounded)
{
    Engine e;
    std::string dgram;
    Seg s;
    // All 2500 copies go in one datagram, so no update runs between them.
    for (int i = 0; i < 2500; i++) dgram += encode(s);  // sn 0, again and again
    ASSERT_EQ(0, e.input(dgram));
    EXPECT_LE(e.kcp->ackcount, 2 * e.kcp->rcv_wnd);
    // The list may hold at most 2 * rcv_wnd entries of 8 bytes each.
    EXPECT_LE(iv_size(&e.kcp->acklist), 2 * e.kcp->rcv_wnd * 8);
    size_t acks = 0;
    for (const auto& d : e.sent)
        for (const auto& seg : decode_all(d)) acks += seg.cmd == IKCP_CMD_ACK;
    // Every push is acknowledged exactly once, either already sent or still pending.
    EXPECT_EQ(2500u, acks + e.kcp->ackcount);
    EXPECT_EQ(1u, e.kcp->nrcv_que) << "stored once";
}

// A message of more fragments than the receive window holds could never be
// taken: such segments are neither stored nor acknowledged.
TEST(KcpInput, FragmentCountBeyondTheWindowIsRefused)
{
    struct Case {
        uint32_t frg;
        bool stored;
    } cases[] = {{63, true}, {64, false}, {255, false}};
    for (const auto& c : cases) {
        Engine e;
        Seg s;
        s.frg = c.frg;
        s.data = "z";
        ASSERT_EQ(0, e.input(encode(s)));
        EXPECT_EQ(c.stored ? 1u : 0u, e.kcp->nrcv_que + e.kcp->nrcv_buf) << c.frg;
        EXPECT_EQ(c.stored ? 1u : 0u, e.kcp->ackcount) << c.frg;
    }
}

// Congestion avoidance with an increment of 0 must not divide by zero.
TEST(KcpInput, CongestionStepWithZeroIncrement)
{
    Engine e;
    ASSERT_EQ(0, ikcp_send(e.kcp, "m", 1));
    ASSERT_EQ(0, ikcp_send(e.kcp, "n", 1));
    e.start(10000);
    e.kcp->cwnd = 2;
    e.kcp->ssthresh = 2;
    // cwnd equal to ssthresh puts the ack in congestion avoidance with incr 0.
    e.kcp->incr = 0;
    Seg ack;
    ack.cmd = IKCP_CMD_ACK;
    ack.una = 1;
    ack.ts = 10000;
    e.kcp->current = 10010;
    ASSERT_EQ(0, e.input(encode(ack)));
    const uint32_t mss = e.kcp->mss;
    // incr is expected to end at 2 * mss + mss / 16. That is still below 3 * mss, so cwnd stays at
    // 2.
    EXPECT_EQ(mss + mss + mss / 16, e.kcp->incr);
    EXPECT_EQ(2u, e.kcp->cwnd);
}

// An echoed ts far in the past gives the largest rtt sample; the estimate
// saturates at the top rto instead of overflowing.
TEST(KcpInput, HugeRttSampleSaturates)
{
    Engine e;
    // With current at 0x7fffffff and an echoed ts of 0, the rtt sample is the largest positive
    // 32-bit value.
    e.kcp->current = 0x7fffffffu;
    for (int i = 0; i < 3; i++) {
        Seg ack;
        ack.cmd = IKCP_CMD_ACK;
        ack.ts = 0;
        ASSERT_EQ(0, e.input(encode(ack)));
        EXPECT_EQ(IKCP_RTO_MAX, e.kcp->rx_rto) << i;
        // A positive srtt shows the estimate did not overflow into a negative value.
        EXPECT_GT(e.kcp->rx_srtt, 0) << i;
    }
}

// Sequence numbers across 2^32: data just past the wrap is still ahead of
// rcv_nxt and stored; data from before it is behind and dropped.
TEST(KcpInput, SequenceNumbersCompareAcrossTheWrap)
{
    Engine e;
    e.kcp->rcv_nxt = 0xfffffffeu;
    Seg s;
    s.data = "q";
    // Counting from rcv_nxt 0xfffffffe across the wrap, sn 0xffffffff, 0 and 1 are 1, 2 and 3
    // ahead, while 0xfffffff0 is 14 behind.
    for (uint32_t sn : {0xffffffffu, 0u, 1u, 0xfffffff0u}) {
        s.sn = sn;
        ASSERT_EQ(0, e.input(encode(s)));
    }
    EXPECT_EQ(3u, e.kcp->nrcv_buf) << "three ahead of rcv_nxt, one behind";
    s.sn = 0xfffffffeu;
    ASSERT_EQ(0, e.input(encode(s)));
    EXPECT_EQ(4u, e.kcp->nrcv_que);
    // The arrival of 0xfffffffe makes four consecutive segments, which all move to the queue.
    // rcv_nxt becomes 0xfffffffe + 4, which wraps to 2.
    EXPECT_EQ(2u, e.kcp->rcv_nxt);
}

}  // namespace
