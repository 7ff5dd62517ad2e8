// Reliable stream over datagrams (itcp): two engines over the virtual-clock
// lossy link checked with independent digests (Python hashlib for what was
// sent, coreutils sha256sum for what arrived), the header against Python's
// struct, the engine's tables, and hostile segments.
#include "system/inettcp.h"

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

constexpr uint32_t kConv = 0x11223344;

struct Hdr {
    uint32_t conv = kConv, seq = 0, ack = 0, wnd = 65535;
    int flags = 0;
    uint32_t tsval = 0, tsecr = 0;
    std::string data;
};

// Builds one segment the way the engine is expected to lay it out on the wire: a 24-byte
// big-endian header followed by the payload. Conv, seq and ack sit at offsets 0, 4 and 8, tsval at
// 16 and tsecr at 20. The window is split around the flags byte: 0x123456 puts 0x12 at byte 12,
// the flags at 13, and 0x34 0x56 at 14 and 15.
std::string encode(const Hdr& h)
{
    std::string s(24, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        // Writes the most significant byte first, so 0x11223344 becomes 11 22 33 44.
        for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    put32(0, h.conv);
    put32(4, h.seq);
    put32(8, h.ack);
    // Only the low 24 bits of the window fit. Any higher bits are dropped here.
    s[12] = static_cast<char>((h.wnd >> 16) & 0xff);
    s[13] = static_cast<char>(h.flags);
    s[14] = static_cast<char>((h.wnd >> 8) & 0xff);
    s[15] = static_cast<char>(h.wnd & 0xff);
    put32(16, h.tsval);
    put32(20, h.tsecr);
    return s + h.data;
}

// Each byte is cast to uint8_t before widening, so a byte of 0x80 or more cannot sign-extend into
// the upper bits.
uint32_t get32(const std::string& s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Owns one control block and passes itself as the user pointer, which lets the static output and
// close callbacks find this Engine. Copying is deleted because the block holds that pointer and
// the destructor releases the block.
struct Engine {
    Engine()
    {
        tcp = itcp_create(kConv, this);
        tcp->output = &Engine::out;
        // Stores the close reason. The tests expect 0 while the stream is open and a reason code
        // such as ITCP_EABORTED after an abort.
        tcp->on_closed = [](itcpcb*, void* user, int reason) { static_cast<Engine*>(user)->closed = reason; };
    }
    ~Engine() { itcp_release(tcp); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Stamps each datagram with the engine's current time when passing it to the link, if one is
    // attached. It records every datagram in sent either way and always returns 0.
    static int out(const char* buf, int len, itcpcb* tcp, void* user)
    {
        Engine* e = static_cast<Engine*>(user);
        if (e->link != nullptr) e->link->send(buf, static_cast<size_t>(len), tcp->current);
        e->sent.emplace_back(buf, static_cast<size_t>(len));
        return 0;
    }
    // What the session does: straight into the established state.
    void establish(uint32_t now)
    {
        // With MTU 1300 the segment size becomes 1276 (1300 minus the 24-byte header). The figures
        // 1276 used in later tests follow from this.
        ASSERT_EQ(0, itcp_setmtu(tcp, 1300));
        // Sets the state directly, with no handshake. All three clocks start at now, so timers
        // count from this moment.
        tcp->state = TCP_ESTAB;
        tcp->current = tcp->lastrecv = tcp->lasttraffic = now;
    }
    // Returns the engine's verdict: -1 for a datagram it rejects, 0 for one it accepts.
    int input(const std::string& d) { return itcp_input(tcp, d.data(), static_cast<long>(d.size())); }
    // data segments sent so far, as (seq, len)
    std::vector<std::pair<uint32_t, uint32_t>> data_sent() const
    {
        // Header-only datagrams (exactly 24 bytes, such as pure acknowledgements and the
        // zero-window probes) are skipped. The sequence number is read at offset 4, and the length
        // is the size minus 24.
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const auto& d : sent)
            if (d.size() > 24) v.emplace_back(get32(d, 4), static_cast<uint32_t>(d.size() - 24));
        return v;
    }

    itcpcb* tcp;
    // When this is null, out only records datagrams and nothing is delivered.
    lossy::LossyLink* link = nullptr;
    std::vector<std::string> sent;
    int closed = 0;
};

// ---- transfer over the lossy link ------------------------------------------
struct Config {
    // The nodelay field is passed as the mode to itcp_nodelay. A bufsize of 0 keeps the default
    // buffer.
    const char* name;
    int nodelay;
    uint32_t start_seq;
    long bufsize;
};

class TcpTransfer : public ::testing::TestWithParam<Config> {};

// Moves 1 MiB from a to b over a path that drops 20%, duplicates 10% and reorders 25% of
// datagrams, driven by a virtual clock that starts at 10000. Each round runs both timers, queues
// more data, delivers due datagrams, drains b, and then jumps the clock to the next event.
TEST_P(TcpTransfer, OneMebibyteAtTwentyPercentLoss)
{
    const Config& cfg = GetParam();
    lossy::LinkOptions opt;
    opt.loss = 0.20;
    opt.duplicate = 0.10;
    opt.reorder = 0.25;
    opt.delay_ms = 15;
    opt.reorder_ms = 40;
    lossy::VirtualClock clock(10000);
    // Seeded with 11, so runs repeat. Direction ab carries a to b and ba carries b to a.
    lossy::LossyPath path(opt, 11);
    Engine a, b;
    a.link = &path.ab;
    b.link = &path.ba;
    a.establish(clock.now());
    b.establish(clock.now());
    if (cfg.bufsize > 0) {
        ASSERT_EQ(0, itcp_setbuf(a.tcp, cfg.bufsize));
        ASSERT_EQ(0, itcp_setbuf(b.tcp, cfg.bufsize));
    }
    itcp_nodelay(a.tcp, cfg.nodelay, 0);
    itcp_nodelay(b.tcp, cfg.nodelay, 0);
    // Both ends of each direction must agree on the starting sequence number. With wrapping_seq,
    // 0xfffff000 wraps after 4096 bytes. The reverse direction gets a different start through the
    // XOR.
    a.tcp->snd_una = a.tcp->snd_nxt = b.tcp->rcv_nxt = cfg.start_seq;
    b.tcp->snd_una = b.tcp->snd_nxt = a.tcp->rcv_nxt = cfg.start_seq ^ 0x5a5a5a5a;

    const size_t total = 1 << 20;
    std::mt19937 rng(5);
    const std::string data = peer::random_bytes(rng, total);
    size_t queued = 0;
    std::string received;
    std::vector<char> buf(7000);
    const uint32_t start = clock.now();
    while (received.size() < total) {
        itcp_update(a.tcp, clock.now());
        itcp_update(b.tcp, clock.now());
        while (queued < total) {
            // Chunks are 1 to 5000 bytes, capped at what remains. A non-positive result means the
            // send buffer is full, so queuing resumes next round.
            long n = std::min<long>(static_cast<long>(total - queued), 1 + static_cast<long>(rng() % 5000));
            long put = itcp_send(a.tcp, data.data() + queued, n);
            if (put <= 0) break;
            queued += static_cast<size_t>(put);
        }
        // Delivers every datagram due by now in both directions, including duplicates and late
        // reordered copies.
        std::vector<uint8_t> d;
        while (path.ab.receive(clock.now(), &d))
            itcp_input(b.tcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size()));
        while (path.ba.receive(clock.now(), &d))
            itcp_input(a.tcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size()));
        long n;
        // Reads with random sizes from 1 to 7000 until nothing is readable.
        while ((n = itcp_recv(b.tcp, buf.data(), 1 + static_cast<long>(rng() % buf.size()))) > 0)
            received.append(buf.data(), static_cast<size_t>(n));
        ASSERT_EQ(0, a.closed) << "sender closed";
        ASSERT_EQ(0, b.closed) << "receiver closed";
        // next event: an engine's timer or an arrival
        long wait = std::min(itcp_check(a.tcp), itcp_check(b.tcp));
        uint32_t next = clock.now() + static_cast<uint32_t>(wait > 0 ? wait : 1);
        uint32_t when;
        // Uses a signed difference so the comparison holds across a uint32 wrap: when is earlier
        // than next exactly when (int32)(when - next) < 0.
        if (path.ab.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        if (path.ba.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        // If next is not ahead of now, the clock moves 1 ms anyway, so every round advances time.
        clock.set(static_cast<int32_t>(next - clock.now()) > 0 ? next : clock.now() + 1);
        // Limits the run to 4 hours of virtual time, which is 14,400,000 ms.
        ASSERT_LT(clock.now() - start, 4 * 3600u * 1000u) << "no progress";
    }
    ASSERT_EQ(total, received.size());
    // The sent and received digests come from separate tools. The 64-character length check
    // confirms Python produced a hex digest.
    const std::string sent_digest = peer::python_sha256(data);
    ASSERT_EQ(sent_digest.size(), 64u) << "python3 did not run";
    EXPECT_EQ(sent_digest, peer::coreutils_sha256(received));
    // Confirms the link really dropped more than a tenth of the datagrams, and also duplicated and
    // reordered some, so the transfer was actually stressed.
    EXPECT_GT(path.ab.stats().dropped, path.ab.stats().sent / 10);
    EXPECT_GT(path.ab.stats().duplicated, 0u);
    EXPECT_GT(path.ab.stats().reordered, 0u);
}

// Gives four runs with suffixes plain, nodelay, wrapping_seq and large_buffer. The last combines
// mode 2, a start near 2^31 and 64 KiB buffers.
INSTANTIATE_TEST_SUITE_P(Modes, TcpTransfer,
                         ::testing::Values(Config{"plain", 0, 0, 0}, Config{"nodelay", 1, 0, 0},
                                           Config{"wrapping_seq", 1, 0xfffff000u, 0},
                                           Config{"large_buffer", 2, 0x7ffff000u, 65536}),
                         [](const ::testing::TestParamInfo<Config>& i) { return std::string(i.param.name); });

// ---- header and tables ----------------------------------------------------------
TEST(TcpHeader, MatchesPythonStructAndKeepsA24BitWindow)
{
    Engine a, b;
    a.establish(50000);
    b.establish(50000);
    a.tcp->rcv_nxt = 0x01020304;
    a.tcp->snd_nxt = a.tcp->snd_una = 0xa1b2c3d4;
    // This window needs 24 bits. It must come out as 0x12 in byte 12 and 0x3456 in bytes 14 and
    // 15.
    a.tcp->rcv_wnd = 0x123456;
    a.tcp->ts_recent = 0x0badcafe;
    a.tcp->ts_recent_now = 1000;
    a.tcp->snd_wnd = 1;    // no window probe
    a.tcp->t_ack = 49000;  // a delayed acknowledgement is due
    // The acknowledgement was due at 49000, so this update at 50000 emits exactly one header-only
    // segment.
    itcp_update(a.tcp, 50000);
    ASSERT_EQ(1u, a.sent.size());
    const std::string& got = a.sent[0];
    bool ok = false;
    // The fields are conv, seq (snd_nxt), ack (rcv_nxt), window high byte, flags 0, window low 16
    // bits, tsval (now, 50000) and tsecr (ts_recent). That is 24 bytes, or 48 hex digits.
    std::string want =
        peer::run(CG_PYTHON3
                  " -c \"import struct,sys; sys.stdout.write(struct.pack('>IIIBBHII', 0x11223344, 0xa1b2c3d4, "
                  "0x01020304, 0x12, 0, 0x3456, 50000, 0x0badcafe).hex())\"",
                  &ok);
    ASSERT_TRUE(ok);
    std::string hex;
    // Lowercase two-digit hex per byte, so the string is directly comparable with Python's
    // bytes.hex().
    for (unsigned char c : got) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    EXPECT_EQ(want, hex);
    // the peer reads the window back whole
    b.tcp->snd_una = b.tcp->snd_nxt = 0x01020304;
    b.tcp->rcv_nxt = 0xa1b2c3d4;
    ASSERT_EQ(0, b.input(got));
    EXPECT_EQ(0x123456u, b.tcp->snd_wnd);
    // a window beyond 24 bits is sent as 0xffffff
    a.tcp->rcv_wnd = 0x7fffffff;
    a.tcp->t_ack = 49000;
    itcp_update(a.tcp, 50000);
    ASSERT_EQ(2u, a.sent.size());
    // The window is clamped to 0xff in byte 12 and 0xffff in bytes 14 and 15, which together read
    // back as 0xffffff.
    EXPECT_EQ(0xff, static_cast<uint8_t>(a.sent[1][12]));
    EXPECT_EQ(0xffff, (static_cast<uint8_t>(a.sent[1][14]) << 8) | static_cast<uint8_t>(a.sent[1][15]));
}

// The segment size is the MTU minus 24: 1400 gives 1376 and 1300 gives 1276. The cwnd of 2752
// (twice 1376) stays unchanged after the MTU change, while ssthresh becomes 8 × 1276. An MTU of 24
// leaves no room for data and is refused.
TEST(TcpTables, CreateDefaults)
{
    Engine e;
    EXPECT_EQ(0, e.tcp->state);
    EXPECT_EQ(8192, e.tcp->bufsize);
    EXPECT_EQ(8192, e.tcp->rcv_wnd);
    EXPECT_EQ(1400u, e.tcp->mtu);
    EXPECT_EQ(1376u, e.tcp->mss);
    EXPECT_EQ(8192u, e.tcp->ssthresh);
    EXPECT_EQ(2752u, e.tcp->cwnd);
    EXPECT_EQ(3000, e.tcp->rx_rto);
    EXPECT_EQ(250, e.tcp->rx_minrto);
    // the session's MTU 1300
    ASSERT_EQ(0, itcp_setmtu(e.tcp, 1300));
    EXPECT_EQ(1276u, e.tcp->mss);
    EXPECT_EQ(8u * 1276u, e.tcp->ssthresh);
    EXPECT_EQ(2752u, e.tcp->cwnd);
    EXPECT_EQ(-1, itcp_setmtu(e.tcp, 24));
    itcp_nodelay(e.tcp, 1, -1);
    EXPECT_EQ(1, e.tcp->rx_minrto);
    // With a third argument of 1, keepalive is set to 1, and mode 0 restores the 250 ms minimum
    // RTO.
    itcp_nodelay(e.tcp, 0, 1);
    EXPECT_EQ(250, e.tcp->rx_minrto);
    EXPECT_EQ(1, e.tcp->keepalive);
}

// Fast retransmit: the third empty duplicate acknowledgement resends the
// first segment once; acknowledgements carrying data are not duplicates.
TEST(TcpTables, FastRetransmitOnThreeDuplicateAcks)
{
    struct Case {
        const char* name;
        int acks;
        bool with_data;
        int retransmits;
    } cases[] = {
        {"two", 2, false, 0},
        {"three", 3, false, 1},
        {"five", 5, false, 1},
        {"three with data", 3, true, 0},
    };
    for (const auto& c : cases) {
        Engine e;
        e.establish(10000);
        e.tcp->snd_wnd = 65535;
        // 4 × 1276 = 5104 bytes, so four full segments are sent at once.
        std::string data(4 * 1276, 'd');
        ASSERT_EQ(static_cast<long>(data.size()), itcp_send(e.tcp, data.data(), static_cast<long>(data.size())));
        ASSERT_FALSE(e.data_sent().empty());
        // Cleared so that only retransmissions caused by the acknowledgements below are counted.
        e.sent.clear();
        for (int i = 0; i < c.acks; i++) {
            Hdr h;
            // Each ack field is 0, the unacknowledged start, so each segment repeats the same
            // acknowledgement. With data, each also carries the next in-order byte at rcv_nxt + i.
            h.seq = e.tcp->rcv_nxt + (c.with_data ? static_cast<uint32_t>(i) : 0);
            if (c.with_data) h.data = "x";
            ASSERT_EQ(0, e.input(encode(h)));
        }
        int resent = 0;
        for (const auto& s : e.data_sent()) resent += s.first == 0;
        EXPECT_EQ(c.retransmits, resent) << c.name;
        if (c.retransmits) {
            EXPECT_GE(e.tcp->ssthresh, 2 * 1276u) << c.name;
            // After three duplicates the window is ssthresh plus 3 segments, and it grows by one
            // segment per further duplicate. Five acks give ssthresh + 5 × 1276.
            EXPECT_EQ(e.tcp->ssthresh + 3 * 1276u + static_cast<uint32_t>(c.acks - 3) * 1276u, e.tcp->cwnd) << c.name;
        }
    }
}

// With data in flight a short segment waits for the acknowledgement.
TEST(TcpTables, SmallSegmentWaitsWhileDataIsInFlight)
{
    Engine e;
    e.establish(10000);
    e.tcp->snd_wnd = 65535;
    std::string a(100, 'a'), b(500, 'b');
    ASSERT_EQ(100, itcp_send(e.tcp, a.data(), 100));
    ASSERT_EQ(500, itcp_send(e.tcp, b.data(), 500));
    ASSERT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 100}}), e.data_sent());
    // 100 ms later the 500 bytes are still held, because the first 100 are unacknowledged.
    itcp_update(e.tcp, 10100);
    EXPECT_EQ(1u, e.data_sent().size()) << "still waiting";
    Hdr ack;
    ack.ack = 100;
    // Advances the engine's clock before the acknowledgement arrives.
    e.tcp->current = 10030;
    ASSERT_EQ(0, e.input(encode(ack)));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 100}, {100, 500}}), e.data_sent());
}

// The first retransmission time and its back-off per nodelay mode.
TEST(TcpTables, RetransmissionBackOff)
{
    // The first resend happens at the initial RTO of 3000 ms. The RTO then grows by mode: mode 0
    // doubles (6000, 12000), mode 1 multiplies by 1.5 (4500, 6750), and mode 2 by 1.25 (3750, then
    // 4687 after truncating 4687.5).
    struct Case {
        int mode;
        long first, second;
    } cases[] = {{0, 6000, 12000}, {1, 4500, 6750}, {2, 3750, 4687}};
    for (const auto& c : cases) {
        Engine e;
        e.establish(10000);
        itcp_nodelay(e.tcp, c.mode, 0);
        e.tcp->snd_wnd = 65535;
        ASSERT_EQ(10, itcp_send(e.tcp, "0123456789", 10));
        ASSERT_EQ(1u, e.data_sent().size());
        itcp_update(e.tcp, 10000 + 2999);
        EXPECT_EQ(1u, e.data_sent().size());
        itcp_update(e.tcp, 10000 + 3000);
        EXPECT_EQ(2u, e.data_sent().size()) << c.mode;
        EXPECT_EQ(c.first, e.tcp->rx_rto) << c.mode;
        // After a timeout, cwnd drops to a single 1276-byte segment.
        EXPECT_EQ(1276u, e.tcp->cwnd);
        itcp_update(e.tcp, 13000 + static_cast<uint32_t>(c.first));
        EXPECT_EQ(3u, e.data_sent().size()) << c.mode;
        EXPECT_EQ(c.second, e.tcp->rx_rto) << c.mode;
    }
}

// A peer that keeps its window at 0 and answers every probe: the probes
// come at doubling intervals, and once the next one is due more than 15 s
// after the last answer the stream closes with 1004.
TEST(TcpTables, ZeroWindowProbesThenAbort)
{
    Engine e;
    uint32_t now = 10000;
    e.establish(now);
    ASSERT_EQ(5, itcp_send(e.tcp, "hello", 5));
    // The peer's window (snd_wnd) is still 0 after establish, so the 5 bytes stay queued.
    EXPECT_TRUE(e.data_sent().empty()) << "window 0: nothing sent";
    std::vector<uint32_t> probes;
    for (; now < 200000 && e.closed == 0; now += 50) {
        size_t before = e.sent.size();
        itcp_update(e.tcp, now);
        if (e.sent.size() > before) {
            // A probe is a header-only segment whose sequence number is one below snd_nxt.
            ASSERT_EQ(e.tcp->snd_nxt - 1, get32(e.sent.back(), 4));
            probes.push_back(now);
            Hdr answer;
            answer.wnd = 0;
            ASSERT_EQ(0, e.input(encode(answer)));
            EXPECT_EQ(0u, e.tcp->snd_wnd);
        }
    }
    // Gaps of 6000 and 12000 ms. After the answer at 28000 the next probe would fall at 52000,
    // which is 24 s after that answer and over the 15 s limit, so the stream aborts at 52000
    // instead.
    EXPECT_EQ((std::vector<uint32_t>{10000, 16000, 28000}), probes);
    EXPECT_EQ(ITCP_EABORTED, e.closed);
    EXPECT_EQ(ITCP_CLOSED, e.tcp->state);
    // The loop adds 50 after the update that closed the stream, before checking closed.
    EXPECT_EQ(52000u + 50u, now);
    EXPECT_TRUE(e.data_sent().empty());
}

TEST(TcpTables, SendAndReceiveResults)
{
    Engine e;
    char buf[8];
    // Before establish, both send and recv fail with ITCP_ENOTESTAB.
    EXPECT_EQ(-1, itcp_send(e.tcp, "x", 1));
    EXPECT_EQ(ITCP_ENOTESTAB, itcp_error(e.tcp));
    EXPECT_EQ(-1, itcp_recv(e.tcp, buf, 8));
    EXPECT_EQ(ITCP_ENOTESTAB, itcp_error(e.tcp));
    e.establish(10000);
    EXPECT_EQ(-1, itcp_recv(e.tcp, buf, 8));
    EXPECT_EQ(ITCP_EWOULDBLOCK, itcp_error(e.tcp));
    EXPECT_EQ(1, e.tcp->be_readable);
    Hdr h;
    h.data = "abcdef";
    ASSERT_EQ(0, e.input(encode(h)));
    EXPECT_EQ(6, itcp_readable(e.tcp));
    // Peek copies without consuming, so 6 bytes stay readable.
    EXPECT_EQ(3, itcp_peek(e.tcp, buf, 3));
    EXPECT_EQ(6, itcp_readable(e.tcp));
    EXPECT_EQ(6, itcp_recv(e.tcp, buf, 8));
    EXPECT_EQ("abcdef", std::string(buf, 6));
    // a full send buffer
    std::string big(9000, 'z');
    // A negative length queues without sending, and the 9000 bytes are cut to the 8192-byte
    // buffer.
    EXPECT_EQ(8192, itcp_send(e.tcp, big.data(), -9000));
    EXPECT_EQ(0, itcp_writable(e.tcp));
    EXPECT_EQ(-1, itcp_send(e.tcp, "x", 1));
    EXPECT_EQ(ITCP_EWOULDBLOCK, itcp_error(e.tcp));
    EXPECT_EQ(1, e.tcp->be_writable);
}

// With 3000 bytes queued, any size below 3000 is refused with -1 and the buffer is left alone.
// Sizes of 3000 and up are accepted, and the queued bytes survive unchanged either way.
TEST(TcpTables, SetBuffer)
{
    struct Case {
        long size;
        int want;
        long bufsize;
    } cases[] = {
        {0, -1, 8192}, {-5, -1, 8192}, {100, -1, 8192}, {2999, -1, 8192}, {3000, 0, 3000}, {65536, 0, 65536},
    };
    for (const auto& c : cases) {
        Engine e;
        e.establish(10000);
        std::string held(3000, 's');
        ASSERT_EQ(3000, itcp_send(e.tcp, held.data(), -3000));  // queued, not sent
        EXPECT_EQ(c.want, itcp_setbuf(e.tcp, c.size)) << c.size;
        EXPECT_EQ(c.bufsize, e.tcp->bufsize) << c.size;
        EXPECT_EQ(3000, e.tcp->slen);
        EXPECT_EQ(3000, iring_dsize(&e.tcp->sbuf));
        char out[3000];
        EXPECT_EQ(3000, iring_look(&e.tcp->sbuf, out, 3000));
        EXPECT_EQ(held, std::string(out, 3000)) << c.size;
    }
    Engine e;
    // On an empty engine, a request for 10 succeeds but yields a 1024-byte buffer.
    EXPECT_EQ(0, itcp_setbuf(e.tcp, 10));
    EXPECT_EQ(1024, e.tcp->bufsize);
}

// ---- hostile input ---------------------------------------------------------------
TEST(TcpInput, ShortOrForeignDatagramsChangeNothing)
{
    Engine e;
    e.establish(10000);
    Hdr h;
    h.data = "payload";
    const std::string good = encode(h);
    // Every prefix shorter than the 24-byte header is rejected, as are a null buffer and a foreign
    // conv.
    for (size_t n = 0; n < 24; n++) EXPECT_EQ(-1, e.input(good.substr(0, n))) << n;
    EXPECT_EQ(-1, itcp_input(e.tcp, nullptr, 40));
    Hdr other = h;
    other.conv = 0x55667788;
    EXPECT_EQ(-1, e.input(encode(other)));
    // None of the rejected datagrams moved rcv_nxt, added readable data, changed the window or
    // triggered output.
    EXPECT_EQ(0u, e.tcp->rcv_nxt);
    EXPECT_EQ(0, itcp_readable(e.tcp));
    EXPECT_EQ(0u, e.tcp->snd_wnd);
    EXPECT_TRUE(e.sent.empty());
    EXPECT_EQ(0, e.input(good));
    EXPECT_EQ(7, itcp_readable(e.tcp));
}

// Segments partly or wholly outside the receive window are clipped or
// dropped; what is kept lands at the right place.
TEST(TcpInput, DataOutsideTheWindowIsClippedOrDropped)
{
    Engine e;
    e.establish(10000);
    // Only 16 sequence numbers remain before the wrap, so the default 8192-byte window crosses
    // zero.
    e.tcp->rcv_nxt = 0xfffffff0u;  // the window spans the wrap
    std::mt19937 rng(3);
    const std::string stream = peer::random_bytes(rng, 8192 + 100);
    const uint32_t base = 0xfffffff0u;
    // bytes outside [0, stream size) are filler the engine must never keep
    auto seg = [&](uint32_t off, size_t len) {
        Hdr h;
        h.seq = base + off;
        for (size_t i = 0; i < len; i++) {
            // The offset is read as signed, so (uint32_t)-3000 means 3000 bytes behind base. Bytes
            // outside the stream become 'X'.
            int64_t at = static_cast<int64_t>(static_cast<int32_t>(off)) + static_cast<int64_t>(i);
            h.data.push_back(at >= 0 && at < static_cast<int64_t>(stream.size()) ? stream[static_cast<size_t>(at)]
                                                                                 : 'X');
        }
        return encode(h);
    };
    struct Step {
        const char* name;
        uint32_t off;
        size_t len;
    } steps[] = {
        {"far beyond", 100000, 50},
        {"just past the window", 8192, 10},
        {"straddles the edge", 8100, 200},
        {"out of order", 4000, 1000},
        {"out of order again", 4000, 1000},
        {"behind rcv_nxt", static_cast<uint32_t>(-3000), 100},
        {"half behind", static_cast<uint32_t>(-10), 4010},
        {"half a million past", 0x80000000u, 10},
        {"gap filler", 5000, 3100},
    };
    // Kept are 8100–8192 (clipped), 4000–5000, 0–4000 (the part of "half behind" inside the
    // window) and 5000–8100. Together these fill 0–8192 exactly. The rest fall past the window or
    // behind rcv_nxt.
    for (const auto& s : steps) EXPECT_EQ(0, e.input(seg(s.off, s.len))) << s.name;
    EXPECT_EQ(8192, itcp_readable(e.tcp));
    std::vector<char> buf(9000);
    ASSERT_EQ(8192, itcp_recv(e.tcp, buf.data(), 9000));
    EXPECT_EQ(stream.substr(0, 8192), std::string(buf.data(), 8192));
    // 0xfffffff0 + 8192 wraps around to 0x1ff0.
    EXPECT_EQ(base + 8192u, e.tcp->rcv_nxt);
}

// Repeated out-of-order segments are recorded once.
TEST(TcpInput, OutOfOrderRangesMerge)
{
    Engine e;
    e.establish(10000);
    for (int i = 0; i < 1000; i++) {
        Hdr h;
        // Seven distinct ranges from 1000 to 1070, repeated, must collapse into one contiguous
        // entry.
        h.seq = 1000 + static_cast<uint32_t>(i % 7) * 10;
        h.data = std::string(10, 'r');
        ASSERT_EQ(0, e.input(encode(h)));
    }
    int ranges = 0;
    for (ILISTHEAD* p = e.tcp->rlist.next; p != &e.tcp->rlist; p = p->next) ranges++;
    EXPECT_EQ(1, ranges);
    Hdr fill;
    fill.data = std::string(1000, 'f');
    ASSERT_EQ(0, e.input(encode(fill)));
    // The 1000-byte fill at seq 0 joins the stored 1000–1070, so 1070 bytes become readable.
    EXPECT_EQ(1070, itcp_readable(e.tcp));
}

// Acknowledgements compare across the wrap: one past it frees the bytes.
TEST(TcpInput, AcknowledgementAcrossTheWrap)
{
    Engine e;
    e.establish(10000);
    e.tcp->snd_wnd = 65535;
    e.tcp->snd_una = e.tcp->snd_nxt = 0xffffff00u;
    std::string d(1000, 'w');
    ASSERT_EQ(1000, itcp_send(e.tcp, d.data(), 1000));
    // 0xffffff00 + 1000 wraps to 0x2e8.
    ASSERT_EQ(0xffffff00u + 1000u, e.tcp->snd_nxt);
    Hdr ack;
    ack.ack = 0xffffff00u + 600u;  // 344, past the wrap
    ASSERT_EQ(0, e.input(encode(ack)));
    EXPECT_EQ(0xffffff00u + 600u, e.tcp->snd_una);
    // 600 of the 1000 bytes are acknowledged and freed, which leaves 400 queued.
    EXPECT_EQ(400, e.tcp->slen);
    Hdr stale;
    stale.ack = 0xffffff00u + 100u;  // behind snd_una now
    // An acknowledgement behind snd_una is accepted as input but changes neither snd_una nor the
    // queue.
    ASSERT_EQ(0, e.input(encode(stale)));
    EXPECT_EQ(0xffffff00u + 600u, e.tcp->snd_una);
    EXPECT_EQ(400, e.tcp->slen);
}

}  // namespace
