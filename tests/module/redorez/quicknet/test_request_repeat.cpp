// Selective-repeat channel on a virtual clock: pulls, skips, give-ups,
// waits by rto, history, duplicates and late messages, malformed or far
// sequence numbers, and a lossy exchange between two channels.
#include "quicknet/RequestRepeat.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

using QuickNet::ProtocolPacket;
using QuickNet::RequestRepeat;

namespace {

// Builds an inbound datagram from raw bytes with cmd 17 and protocol 3; the packet goes straight
// to input_packet through in(), which takes it over.
ProtocolPacket* packet_of(const std::string& bytes)
{
    auto* p = new ProtocolPacket((int)bytes.size());
    p->push_tail(bytes.data(), (int)bytes.size());
    p->cmd = 17;
    p->protocol = 3;
    return p;
}

// Lays out a data datagram: kind byte 1, the sn in four little-endian bytes, then the body, which
// defaults to "m<sn>" so that delivered bodies show their sn. For example, sn 258 gives 01 02 01
// 00 00 followed by "m258".
std::string data(uint32_t sn, const std::string& body = "")
{
    std::string s(1, '\x01');
    for (int i = 0; i < 4; i++) s += (char)((sn >> (8 * i)) & 0xff);
    return s + (body.empty() ? "m" + std::to_string(sn) : body);
}

// One captured outgoing datagram, split the same way data() builds one: kind at byte 0, sn in
// bytes 1 to 4, body from byte 5 on.
struct Sent {
    int kind;
    uint32_t sn;
    std::string body;
};

// A channel whose datagrams and log lines are captured.
struct Channel {
    RequestRepeat rr;
    std::vector<Sent> sent;
    std::vector<std::string> log;
    Channel()
    {
        // The output and log lambdas capture nothing, so they reach this Channel through user. The
        // Channel has to stay at this address while rr uses it.
        rr.user = this;
        // Parses every outgoing datagram back into a Sent and frees it, because the packet handed
        // to output is not used again here.
        rr.output = [](ProtocolPacket* p, void* u) {
            const uint8_t* d = p->data();
            uint32_t sn = QuickNet::read_u32le(d + 1);
            static_cast<Channel*>(u)->sent.push_back(
                {d[0], sn, std::string((const char*)d + 5, (size_t)p->size() - 5)});
            delete p;
        };
        rr.log = [](const char* text, void* u) { static_cast<Channel*>(u)->log.push_back(text); };
        // Enables info and error lines so that logged() can match the channel's messages by their
        // prefix.
        rr.log_mask = RequestRepeat::LOG_INFO | RequestRepeat::LOG_ERROR;
    }
    // Returns input_packet's result; the tests expect 0 when a datagram is taken and -1 when it is
    // refused.
    int in(const std::string& bytes) { return rr.input_packet(packet_of(bytes)); }
    // Bodies delivered by one round of recv_packet calls.
    std::vector<std::string> recv()
    {
        std::vector<std::string> out;
        // Drains recv_packet until it returns null, copying each body before freeing its packet.
        while (ProtocolPacket* p = rr.recv_packet()) {
            out.emplace_back((const char*)p->data(), (size_t)p->size());
            delete p;
        }
        return out;
    }
    int pulls_of(uint32_t sn) const
    {
        int n = 0;
        // Kind 2 marks a pull request for a missing sn.
        for (auto& s : sent) n += s.kind == 2 && s.sn == sn;
        return n;
    }
    bool logged(const std::string& start) const
    {
        for (auto& l : log)
            if (l.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    struct Stats {
        uint32_t recv_sn, pulled, pulls, lost, late, skips, skipped;
    };
    Stats stats() const
    {
        Stats s;
        rr.get_stats(&s.recv_sn, &s.pulled, &s.pulls, &s.lost, &s.late, &s.skips, &s.skipped);
        return s;
    }
};

using V = std::vector<std::string>;

TEST(RequestRepeat, SmallGapIsPulledThenWaitedForOrGivenUp)
{
    for (bool arrives : {true, false}) {
        Channel c;
        // An rto of 0 makes the wait 300 ms, as the WaitFollowsTheRto table shows.
        c.rr.update(1000, 0);  // wait 300
        c.in(data(1));
        c.in(data(2));
        c.in(data(4));
        // Sn 4 exposes the gap at 3, and two pulls go out at once.
        EXPECT_EQ(c.pulls_of(3), 2);
        EXPECT_EQ(c.recv(), (V{"m1", "m2"}));
        c.rr.update(1179, 0);
        EXPECT_EQ(c.pulls_of(3), 2);
        // The repeat pull falls due at 1000 + 300 × 3/5 = 1180, so nothing goes out at 1179.
        c.rr.update(1180, 0);  // 3/5 of the wait: once more
        EXPECT_EQ(c.pulls_of(3), 3);
        EXPECT_TRUE(c.recv().empty());
        if (arrives) {
            c.in(data(3));
            EXPECT_EQ(c.recv(), (V{"m3", "m4"}));
            EXPECT_EQ(c.stats().lost, 0u);
        } else {
            c.rr.update(1299, 0);
            EXPECT_TRUE(c.recv().empty());
            // The full wait ends at 1000 + 300 = 1300; sn 3 is given up and 4 is released behind
            // it.
            c.rr.update(1300, 0);
            EXPECT_EQ(c.recv(), (V{"m4"}));
            EXPECT_EQ(c.stats().lost, 1u);
            EXPECT_TRUE(c.logged("recv packet lost, sn:3, lost:1 rtt:300"));
        }
        auto s = c.stats();
        EXPECT_EQ(s.recv_sn, 4u);
        // pulled counts distinct sns asked for (one), while pulls counts every request (three).
        EXPECT_EQ(s.pulled, 1u);
        EXPECT_EQ(s.pulls, 3u);
    }
}

TEST(RequestRepeat, LargeGapIsSkippedWithoutPulls)
{
    Channel c;
    c.rr.update(5000, 0);
    c.in(data(1));
    // The gap 2..29 holds 28 sns, too many to pull, so it is recorded as a skip and no pull is
    // sent.
    c.in(data(30));
    EXPECT_TRUE(c.sent.empty());
    ProtocolPacket* first = c.rr.recv_packet();
    ASSERT_NE(first, nullptr);
    delete first;
    EXPECT_EQ(c.recv(), (V{"m30"}));  // the next call gives the gap up at once
    auto s = c.stats();
    EXPECT_EQ(s.skips, 1u);
    EXPECT_EQ(s.skipped, 28u);
    EXPECT_EQ(s.lost, 28u);
    EXPECT_TRUE(c.logged("packet input skip pull, count:28 sn:2, max_sn:1 recv_sn:0 "));
}

TEST(RequestRepeat, WaitFollowsTheRto)
{
    // The expected waits follow twice the rto, kept between 200 and 500, with 300 when the rto is
    // not positive: 90 gives 200, 180 gives 360, 400 gives 500.
    struct {
        int rto;
        uint32_t wait;
    } table[] = {{0, 300}, {-5, 300}, {90, 200}, {180, 360}, {250, 500}, {400, 500}};
    for (auto& t : table) {
        Channel c;
        c.rr.update(100, t.rto);
        c.in(data(1));
        c.in(data(3));
        EXPECT_EQ(c.recv(), (V{"m1"}));
        c.rr.update(100 + t.wait - 1, t.rto);
        EXPECT_TRUE(c.recv().empty()) << "rto " << t.rto;
        c.rr.update(100 + t.wait, t.rto);
        EXPECT_EQ(c.recv(), (V{"m3"})) << "rto " << t.rto;
    }
}

TEST(RequestRepeat, DuplicatesAndLateMessages)
{
    Channel c;
    c.rr.update(0, 0);
    c.in(data(1));
    c.in(data(3));
    // A copy of sn 3 that arrives while 3 still waits is logged as a repeat; late counts only
    // copies that come after delivery, as the second sn 2 shows.
    c.in(data(3));
    EXPECT_TRUE(c.logged("packet input repeat 2, sn:3"));
    EXPECT_EQ(c.stats().late, 0u);
    c.in(data(2));
    EXPECT_EQ(c.recv(), (V{"m1", "m2", "m3"}));
    c.in(data(2));
    EXPECT_EQ(c.stats().late, 1u);
    EXPECT_TRUE(c.recv().empty());
}

TEST(RequestRepeat, PullsAreAnsweredFromTheHistory)
{
    Channel c;
    // A history of 3 keeps only the last three sent, sns 3 to 5.
    c.rr.set_bufsize(3);
    for (int i = 1; i <= 5; i++) {
        auto* p = new ProtocolPacket(8);
        std::string b = "s" + std::to_string(i);
        p->push_tail(b.data(), (int)b.size());
        c.rr.send_packet(p);
    }
    ASSERT_EQ(c.sent.size(), 5u);
    EXPECT_EQ(c.sent[4].kind, 1);
    EXPECT_EQ(c.sent[4].sn, 5u);
    std::string pull = "\x02";
    // A pull is kind 2 followed by the sn; pulls for 1 and 2 find nothing and send nothing.
    for (uint32_t sn : {1u, 2u, 5u, 3u}) {
        std::string p = pull;
        for (int i = 0; i < 4; i++) p += (char)((sn >> (8 * i)) & 0xff);
        EXPECT_EQ(c.in(p), 0);
    }
    // Five sends plus the answers for 5 and 3 make seven.
    ASSERT_EQ(c.sent.size(), 7u);  // 1 and 2 left the history
    EXPECT_EQ(c.sent[5].sn, 5u);
    EXPECT_EQ(c.sent[5].body, "s5");
    EXPECT_EQ(c.sent[6].sn, 3u);

    // a history of zero or less keeps nothing and answers nothing
    for (int size : {0, -5}) {
        Channel z;
        z.rr.set_bufsize(size);
        for (int i = 0; i < 3; i++) z.rr.send_packet(new ProtocolPacket(4));
        z.in(std::string("\x02\x01\x00\x00\x00", 5));
        EXPECT_EQ(z.sent.size(), 3u);
    }
}

TEST(RequestRepeat, MalformedAndFarPacketsAreRefused)
{
    Channel c;
    c.rr.update(0, 0);
    // Anything shorter than the 5-byte header is refused, including the empty datagram.
    for (size_t n = 0; n < 5; n++) EXPECT_EQ(c.in(std::string(n, '\x01')), -1) << n;
    // Kind 3 is neither data nor pull.
    EXPECT_EQ(c.in(std::string("\x03\x01\x00\x00\x00", 5)), -1);
    // far past the highest sn: refused, nothing recorded for the gap
    EXPECT_EQ(c.in(data(0x7fffffff)), -1);
    EXPECT_EQ(c.in(data(RequestRepeat::MAX_GAP + 1)), -1);
    EXPECT_TRUE(c.recv().empty());
    EXPECT_EQ(c.stats().skips, 0u);
    EXPECT_EQ(c.in(data(1)), 0);
    EXPECT_EQ(c.recv(), (V{"m1"}));
    EXPECT_EQ(c.in(data(RequestRepeat::MAX_GAP + 1)), 0);  // the bound itself is taken
    c.rr.update(10000, 0);
    EXPECT_EQ(c.recv(), (V{"m" + std::to_string(RequestRepeat::MAX_GAP + 1)}));
    // The skipped sns are 2 to MAX_GAP, which makes MAX_GAP - 1 of them.
    EXPECT_EQ(c.stats().skipped, (uint32_t)RequestRepeat::MAX_GAP - 1);
}

// Steps just below the bound, one after another before anything is
// delivered, would each record a whole gap: the bound holds for all of
// them together, and opens again once the channel delivered.
TEST(RequestRepeat, GapsAheadOfDeliveryAreBoundedTogether)
{
    Channel c;
    c.rr.update(0, 0);
    EXPECT_EQ(c.in(data(1)), 0);
    EXPECT_EQ(c.recv(), (V{"m1"}));
    // The first jump records step - 1 missing sns. Each later jump would add as many again, so the
    // sum passes the bound and those jumps are refused until delivery clears the record.
    const uint32_t step = RequestRepeat::MAX_GAP - 10;
    EXPECT_EQ(c.in(data(1 + step)), 0);
    for (uint32_t i = 2; i < 6; i++) EXPECT_EQ(c.in(data(1 + i * step)), -1) << i;
    EXPECT_EQ(c.stats().skipped, step - 1);
    c.rr.update(10000, 0);
    EXPECT_EQ(c.recv(), (V{"m" + std::to_string(1 + step)}));
    EXPECT_EQ(c.in(data(1 + 2 * step)), 0);
    c.rr.update(20000, 0);
    EXPECT_EQ(c.recv(), (V{"m" + std::to_string(1 + 2 * step)}));
}

// Two channels over a link that drops 10 % of datagrams each way, 20 ms
// one-way on a virtual clock: every message arrives, in order, or is
// counted lost; with pulls answered, none is lost.
TEST(RequestRepeat, LossyExchangeDeliversInOrder)
{
    // A fixed seed makes the drop pattern, and so the counts, the same on every run.
    std::mt19937 rng(3);
    Channel a, b;
    struct Flight {
        uint32_t at;
        std::string bytes;
    };
    std::deque<Flight> to_b, to_a;
    size_t a_seen = 0, b_seen = 0;
    std::vector<std::string> got;
    const int total = 2000;
    int next = 0;
    // Ticks of 5 ms over 60 s, with a message every 10 ms, so the 2000 messages go out in 20 s and
    // the rest of the time drains them.
    for (uint32_t now = 0; now < 60000; now += 5) {
        // Forwards each newly captured datagram, dropping about one in ten, rebuilt in data()'s
        // layout and due 20 ms later.
        auto carry = [&](Channel& from, size_t& seen, std::deque<Flight>& q) {
            for (; seen < from.sent.size(); seen++) {
                if (rng() % 10 == 0) continue;
                auto& s = from.sent[seen];
                std::string bytes(1, (char)s.kind);
                for (int i = 0; i < 4; i++) bytes += (char)((s.sn >> (8 * i)) & 0xff);
                q.push_back({now + 20, bytes + s.body});
            }
        };
        if (next < total && now % 10 == 0) {
            std::string body = "msg" + std::to_string(next++);
            auto* p = new ProtocolPacket((int)body.size());
            p->push_tail(body.data(), (int)body.size());
            a.rr.send_packet(p);
        }
        carry(a, a_seen, to_b);
        carry(b, b_seen, to_a);
        // Every flight has the same delay and is queued in send order, so the front is always the
        // earliest due.
        while (!to_b.empty() && to_b.front().at <= now) {
            b.in(to_b.front().bytes);
            to_b.pop_front();
        }
        while (!to_a.empty() && to_a.front().at <= now) {
            a.in(to_a.front().bytes);
            to_a.pop_front();
        }
        a.rr.update(now, 40);
        b.rr.update(now, 40);
        for (auto& m : b.recv()) got.push_back(m);
    }
    auto s = b.stats();
    // Each message is either delivered or counted lost, never both and never neither.
    ASSERT_EQ(got.size() + s.lost, (size_t)total);
    // Bodies are "msgN"; substr(3) gives N, which has to rise strictly.
    for (size_t i = 1; i < got.size(); i++) ASSERT_LT(std::stoi(got[i - 1].substr(3)), std::stoi(got[i].substr(3)));
    EXPECT_GT(s.pulls, 0u);
    EXPECT_LT(s.lost, (uint32_t)total / 100);  // pulls bring nearly all back
}

}  // namespace
