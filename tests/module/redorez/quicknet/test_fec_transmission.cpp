// FEC transmission: golden bytes of one (4,5) group from the independent
// Python model, every loss pattern of every table code, the code table and
// option cases, and malformed coded packets (truncations, forged shapes).
#include "quicknet/FecTransmission.h"

#include "common/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using QuickNet::FecTransmission;
using QuickNet::ProtocolPacket;
using QuickNet::Transmission;

namespace {

// One plug-in with everything it emits captured as byte strings.
struct Fec {
    std::unique_ptr<FecTransmission> t;
    std::vector<std::string> out, got;
    Fec() : t(static_cast<FecTransmission*>(FecTransmission::Create()))
    {
        t->user = this;
        t->output = [](ProtocolPacket* p, void* u) {
            static_cast<Fec*>(u)->out.emplace_back((const char*)p->data(), (size_t)p->size());
            delete p;
        };
        t->deliver = [](ProtocolPacket* p, void* u) {
            static_cast<Fec*>(u)->got.emplace_back((const char*)p->data(), (size_t)p->size());
            delete p;
        };
    }
    void send(const std::string& s)
    {
        auto* p = new ProtocolPacket((int)s.size());
        p->push_tail(s.data(), (int)s.size());
        t->Output(p);
    }
    void recv(const std::string& s)
    {
        auto* p = new ProtocolPacket((int)s.size());
        p->push_tail(s.data(), (int)s.size());
        t->Input(p);
    }
    int get(int id) { return t->GetOption(id); }
};

std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

uint16_t sum16(const std::string& s)
{
    unsigned v = 0;
    for (unsigned char c : s) v += c;
    return (uint16_t)v;
}

void put16(std::string& s, unsigned v)
{
    s += (char)(v & 0xff);
    s += (char)((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// A coded payload made by hand: flag 0xED with both sums, 0xEC without.
std::string coded(bool sums, uint32_t sn, uint32_t counter, int kn, int index, const std::string& inner)
{
    std::string shard;
    put16(shard, (unsigned)inner.size());
    if (sums) put16(shard, sum16(inner));
    shard += inner;
    std::string p(1, (char)(sums ? 0xED : 0xEC));
    put32(p, sn);
    put32(p, counter);
    p += (char)kn;
    p += (char)index;
    if (sums) put16(p, sum16(shard));
    return p + shard;
}

TEST(FecTransmission, OneGroupMatchesTheModelByteForByte)
{
    Fec a;
    std::vector<std::string> inner = {"\x01hello", std::string(40, 'x'), "", "\x02\x07zz"};
    std::string args = " group 0 0 4 5";
    for (size_t i = 0; i < inner.size(); i++) {
        a.send(inner[i]);
        // data leave at once; the parity follows the fourth at once
        EXPECT_EQ(a.out.size(), i < 3 ? i + 1 : 5u);
        args += " " + (inner[i].empty() ? std::string("''") : hex(inner[i]));
    }
    bool ok = false;
    auto want = lines(peer::run(
        std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/module/vandermonde_model.py" + args, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(want.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(hex(a.out[i]), want[i]) << "packet " << i;

    Fec b;  // the next group continues the sequence numbers
    for (auto& p : a.out) b.recv(p);
    EXPECT_EQ(b.got, inner);
    a.send("next");
    ASSERT_EQ(a.out.size(), 6u);
    EXPECT_EQ(hex(a.out[5].substr(0, 11)),
              "ed0500000004000000450"
              "0");
}

// Every table code, every subset of one group's packets lost, after two
// groups that arrive whole: up to n - k losses give all data back, more
// give exactly the data packets that arrived.
TEST(FecTransmission, EveryLossPatternOfEveryTableCode)
{
    std::mt19937 rng(5);
    Fec probe;
    auto codes = probe.t->coder().table().entries();
    ASSERT_EQ(codes.size(), 8u);
    for (auto& c : codes) {
        int k = c.k, n = c.n;
        Fec tx;
        ASSERT_EQ(tx.t->coder().select(k, n, false), 0);
        std::vector<std::string> sent;
        for (int i = 0; i < 3 * k; i++) {
            sent.push_back(peer::random_bytes(rng, 1 + rng() % 120));
            tx.send(sent.back());
        }
        ASSERT_EQ(tx.out.size(), (size_t)(3 * n));
        for (unsigned lost = 0; lost < (1u << n); lost++) {
            Fec rx;
            for (int i = 0; i < 2 * n; i++) rx.recv(tx.out[i]);
            std::multiset<std::string> want(sent.begin(), sent.begin() + 2 * k);
            for (int i = 0; i < n; i++)
                if (!(lost & (1u << i))) rx.recv(tx.out[2 * n + i]);
            int losses = __builtin_popcount(lost);
            for (int i = 0; i < k; i++)
                if (losses <= n - k || !(lost & (1u << i))) want.insert(sent[2 * k + i]);
            std::multiset<std::string> got(rx.got.begin(), rx.got.end());
            ASSERT_EQ(got, want) << "(" << k << "," << n << ") lost mask " << lost;
            int rebuilt = 0;
            if (losses <= n - k)
                for (int i = 0; i < k; i++) rebuilt += (lost >> i) & 1;
            EXPECT_EQ(rx.get(QuickNet::FEC_OPTION_REBUILT), rebuilt);
            EXPECT_EQ(rx.get(QuickNet::FEC_OPTION_DELIVERED), (int)want.size());
        }
    }
}

// Hundreds of groups through the 48-slot window, one random loss each and
// lengths that vary widely, so slots are reused over longer stale bytes.
TEST(FecTransmission, LongRunRebuildsEveryLossThroughTheWindow)
{
    std::mt19937 rng(11);
    Fec tx, rx;
    std::vector<std::string> sent;
    for (int g = 0; g < 300; g++) {
        size_t first = tx.out.size();
        for (int i = 0; i < 4; i++) {
            sent.push_back(peer::random_bytes(rng, rng() % 3 ? rng() % 40 : 1000 + rng() % 1000));
            tx.send(sent.back());
        }
        int drop = (int)(rng() % 5);
        for (int i = 0; i < 5; i++)
            if (i != drop) rx.recv(tx.out[first + (size_t)i]);
    }
    ASSERT_EQ(rx.got.size(), sent.size());
    std::multiset<std::string> a(rx.got.begin(), rx.got.end()), b(sent.begin(), sent.end());
    EXPECT_EQ(a, b);
}

TEST(FecTransmission, CodeTableAndOptions)
{
    Fec f;
    std::vector<std::pair<int, int>> order;
    for (auto& e : f.t->coder().table().entries()) order.push_back({e.k, e.n});
    EXPECT_EQ(order,
              (std::vector<std::pair<int, int>>{{7, 8}, {5, 6}, {4, 5}, {3, 4}, {4, 6}, {5, 8}, {3, 5}, {2, 4}}));
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_K), 4);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_N), 5);
    EXPECT_EQ(f.t->HeaderSize(), 11);

    struct Case {
        int start_k, start_n, id, value, result, k, n;
    } cases[] = {
        {4, 5, QuickNet::FEC_OPTION_K, 3, 0, 3, 5},
        {4, 5, QuickNet::FEC_OPTION_K, 2, 0, 2, 4},
        {4, 5, QuickNet::FEC_OPTION_N, 8, 0, 4, 8},
        {4, 5, QuickNet::FEC_OPTION_N, 3, 0, 2, 3},
        {4, 5, QuickNet::FEC_OPTION_K, 10, 0, 10, 12},
        // shapes that would overflow the group arrays or the 4-bit fields
        {4, 5, QuickNet::FEC_OPTION_K, 0, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_K, 11, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_K, 16, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_K, -3, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_N, 16, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_N, 0, -1, 4, 5},
        {10, 12, QuickNet::FEC_OPTION_N, 15, 0, 10, 15},
        {4, 5, QuickNet::FEC_OPTION_MAXBUFSIZE, 4096, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_ITEMNUM, 10, -1, 4, 5},
        {4, 5, QuickNet::FEC_OPTION_MAXK, 12, -1, 4, 5},
        {4, 5, 9999, 1, -1, 4, 5},
    };
    for (auto& c : cases) {
        Fec g;
        ASSERT_EQ(g.t->coder().select(c.start_k, c.start_n, true), 0);
        EXPECT_EQ(g.t->SetOption(c.id, c.value), c.result) << c.id << "=" << c.value;
        EXPECT_EQ(g.get(QuickNet::FEC_OPTION_K), c.k) << c.id << "=" << c.value;
        EXPECT_EQ(g.get(QuickNet::FEC_OPTION_N), c.n) << c.id << "=" << c.value;
    }

    // (4,8) has the key of (2,4) and takes its place
    ASSERT_EQ(f.t->SetOption(QuickNet::FEC_OPTION_N, 8), 0);
    EXPECT_EQ(f.t->coder().table().entries().size(), 8u);
    EXPECT_EQ(f.t->coder().table().find(2, 4), nullptr);
    EXPECT_NE(f.t->coder().table().find(4, 8), nullptr);

    EXPECT_EQ(f.t->SetOption(QuickNet::FEC_OPTION_LOSTRATE, -30), 0);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_LOSTRATE), 30);
    EXPECT_EQ(f.t->coder().table().choose(0.3)->n, 6);
    EXPECT_EQ(f.t->coder().table().choose(0.99)->k, 4);  // the largest key, now (4,8)
    EXPECT_EQ(f.t->SetOption(QuickNet::FEC_OPTION_DYNAMIC, 1), 0);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_DYNAMIC), 1);
    for (int i = 0; i < 4; i++) f.send("abc");  // the group ends, then the choice
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_K), 4);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_N), 6);
    EXPECT_EQ(f.get(9999), -1);
    EXPECT_EQ(f.t->SetOption(QuickNet::FEC_OPTION_SORTED, 1), 0);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_SORTED), 1);
}

// A code switch in the middle of a group starts a new group, so nothing
// sent after it is silently dropped.
TEST(FecTransmission, SwitchingCodesMidGroupLosesNothing)
{
    Fec tx, rx;
    std::vector<std::string> sent;
    for (int i = 0; i < 2; i++) {
        sent.push_back("a" + std::to_string(i));
        tx.send(sent.back());
    }
    ASSERT_EQ(tx.t->SetOption(QuickNet::FEC_OPTION_K, 2), 0);  // (2,4)
    for (int i = 0; i < 4; i++) {
        sent.push_back("b" + std::to_string(i));
        tx.send(sent.back());
    }
    ASSERT_EQ(tx.out.size(), 2u + 8u);
    for (size_t i = 0; i < tx.out.size(); i++)
        if (i != 2 && i != 3) rx.recv(tx.out[i]);  // the first (2,4) group's data lost
    std::multiset<std::string> got(rx.got.begin(), rx.got.end()), want(sent.begin(), sent.end());
    EXPECT_EQ(got, want);
}

TEST(FecTransmission, ReceiverWithoutTheCodeDeliversButRebuildsNothing)
{
    Fec tx, rx;
    ASSERT_EQ(tx.t->coder().select(4, 7, true), 0);
    for (int i = 0; i < 4; i++) tx.send("m" + std::to_string(i));
    ASSERT_EQ(tx.out.size(), 7u);
    for (int i = 0; i < 7; i++)
        if (i != 1) rx.recv(tx.out[i]);
    EXPECT_EQ(rx.got, (std::vector<std::string>{"m0", "m2", "m3"}));
    EXPECT_EQ(rx.get(QuickNet::FEC_OPTION_REBUILT), 0);
}

// Sorted delivery holds a data packet that arrives early until the ones
// before it are delivered or rebuilt.
TEST(FecTransmission, SortedDeliveryKeepsTheSendingOrder)
{
    Fec tx, rx;
    rx.t->SetOption(QuickNet::FEC_OPTION_SORTED, 1);
    std::vector<std::string> sent;
    for (int i = 0; i < 12; i++) {
        sent.push_back("s" + std::to_string(i));
        tx.send(sent.back());
    }
    ASSERT_EQ(tx.out.size(), 15u);
    for (int i : {0, 1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 12, 13, 14}) rx.recv(tx.out[(size_t)i]);  // 11 lost
    EXPECT_EQ(rx.got, sent);
    EXPECT_EQ(rx.get(QuickNet::FEC_OPTION_REBUILT), 6);  // every delivery out of a decode counts
}

// Sorted delivery after coded packets whose sns jump far ahead: each jump
// flushes only what the window holds (walking every sn in between took
// seconds per packet, so this run would outlast the test time-out), and
// a genuine group afterwards still arrives whole and in order.
TEST(FecTransmission, SortedDeliveryAfterFarJumps)
{
    Fec rx;
    rx.t->SetOption(QuickNet::FEC_OPTION_SORTED, 1);
    uint32_t sn = 0;
    for (int i = 0; i < 200; i++) {
        sn += 0x7ffffff0u;
        rx.recv(coded(i % 2 == 0, sn, 0, 0x45, 0, "far"));
    }
    EXPECT_TRUE(rx.got.empty());
    sn += 0x1000;
    for (int i = 0; i < 4; i++) rx.recv(coded(true, sn + (uint32_t)i, (uint32_t)i, 0x45, i, "g" + std::to_string(i)));
    EXPECT_EQ(rx.got, (std::vector<std::string>{"g0", "g1", "g2", "g3"}));
}

TEST(FecTransmission, PlainPayloads)
{
    Fec f;
    f.recv(
        "\x13"
        "abc");
    f.recv(
        std::string("\xed"
                    "123456789",
                    10));  // too short to be coded
    f.recv("");
    EXPECT_EQ(f.got, (std::vector<std::string>{"abc", "123456789"}));
    f.t->SetOption(QuickNet::FEC_OPTION_ENABLE, 0);
    EXPECT_EQ(f.get(QuickNet::FEC_OPTION_ENABLE), 0);
    f.send("xyz");
    EXPECT_EQ(f.out, (std::vector<std::string>{"\x13"
                                               "xyz"}));
}

// Every prefix of every coded packet, with and without sums, and forged
// shapes: nothing reads past the packet (ASan), nothing forged or cut is
// delivered, and what is delivered is one of the payloads sent.
TEST(FecTransmission, MalformedCodedPacketsAreDropped)
{
    std::vector<std::string> inner = {std::string(30, 'a'), "b", std::string(300, 'c'), "dd"};
    std::vector<std::string> packets;
    Fec tx;
    for (auto& s : inner) tx.send(s);
    packets = tx.out;
    for (int i = 0; i < 4; i++)
        packets.push_back(coded(false, 100 + (uint32_t)i, (uint32_t)i, 0x45, i, inner[(size_t)i]));
    for (auto& p : packets) {
        for (size_t cut = 0; cut < p.size(); cut++) {
            Fec rx;
            rx.recv(p.substr(0, cut));
            for (auto& g : rx.got)
                EXPECT_TRUE(cut <= 10 || std::find(inner.begin(), inner.end(), g) != inner.end())
                    << "cut " << cut << " of " << hex(p.substr(0, 12));
        }
    }
    // an inner length past the shard, in the form without sums
    std::string longer = coded(false, 0, 0, 0x45, 0, "abcdef");
    longer[11] = 60;
    // forged shapes with valid sums: k 0, k past maxk, n < k, index >= n
    std::vector<std::string> forged = {
        longer,
        coded(true, 0, 0, 0x05, 0, "k0"),
        coded(true, 0, 0, 0xBF, 0, "k11"),
        coded(true, 0, 0, 0x43, 0, "n<k"),
        coded(true, 0, 0, 0x45, 5, "index"),
        coded(true, 0, 0, 0x45, 0, "ok").substr(0, 12),  // no room for the outer sum
    };
    std::string badsum = coded(true, 0, 0, 0x45, 0, "sum");
    badsum.back() ^= 1;
    forged.push_back(badsum);
    for (auto& p : forged) {
        Fec rx;
        rx.recv(p);
        EXPECT_TRUE(rx.got.empty()) << hex(p);
    }
    Fec rx;
    rx.recv(coded(false, 0, 0, 0x45, 0, "fine"));
    EXPECT_EQ(rx.got, (std::vector<std::string>{"fine"}));
}

}  // namespace
