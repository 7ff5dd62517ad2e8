// Packet combining on a virtual clock: what leaves when, the combined
// bytes, splitting (with truncated entries), options and the flush timer
// across clock jumps and the 32-bit wrap.
#include "quicknet/Combinator.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using QuickNet::Combinator;
using QuickNet::ProtocolPacket;

namespace {

struct Out {
    int protocol;
    std::string bytes;
};

struct Comb {
    Combinator c;
    std::vector<Out> out;
    std::vector<std::tuple<int, std::string>> parts;
    Comb()
    {
        c.user = this;
        c.output = [](ProtocolPacket* p, void* u) {
            static_cast<Comb*>(u)->out.push_back({p->protocol, std::string((const char*)p->data(), (size_t)p->size())});
            delete p;
        };
        c.deliver = [](const uint8_t* d, int n, int ch, void* u) {
            static_cast<Comb*>(u)->parts.emplace_back(ch, std::string((const char*)d, (size_t)n));
        };
    }
    void push(int protocol, const std::string& bytes)
    {
        auto* p = new ProtocolPacket((int)bytes.size());
        p->push_tail(bytes.data(), (int)bytes.size());
        p->protocol = (uint8_t)protocol;
        c.Push(p);
    }
    void split(const std::string& bytes, int protocol = Combinator::PROTOCOL_COMBINED)
    {
        auto* p = new ProtocolPacket((int)bytes.size());
        p->push_tail(bytes.data(), (int)bytes.size());
        p->protocol = (uint8_t)protocol;
        c.Split(p);
    }
};

TEST(Combinator, SmallPacketsLeaveTogetherAtTheEndOfThePeriod)
{
    Comb k;
    k.push(1, "early");  // before the first flush: dropped
    k.c.Flush(1000, false);
    EXPECT_TRUE(k.out.empty());
    k.push(1, std::string(100, 'a'));
    k.push(1, std::string(100, 'b'));
    k.c.Flush(1019, false);
    EXPECT_TRUE(k.out.empty());
    k.c.Flush(1020, false);
    ASSERT_EQ(k.out.size(), 1u);
    EXPECT_EQ(k.out[0].protocol, 238);
    const std::string& b = k.out[0].bytes;
    ASSERT_EQ(b.size(), 204u);
    EXPECT_EQ((uint8_t)b[0], 0x41);
    EXPECT_EQ((uint8_t)b[1], 0x06);
    EXPECT_EQ((uint8_t)b[102], 0x41);
    EXPECT_EQ((uint8_t)b[103], 0x06);
    EXPECT_EQ(b.substr(104), std::string(100, 'b'));

    k.push(3, "alone");
    k.c.Flush(1040, false);
    ASSERT_EQ(k.out.size(), 2u);  // a single packet leaves unchanged
    EXPECT_EQ(k.out[1].protocol, 3);
    EXPECT_EQ(k.out[1].bytes, "alone");
}

TEST(Combinator, LimitsAndPacketsThatTravelAlone)
{
    Comb k;
    k.c.Flush(0, true);
    k.push(1, std::string(500, 'x'));
    k.push(1, std::string(500, 'y'));  // 500 + 502 > 900: the first leaves alone
    ASSERT_EQ(k.out.size(), 1u);
    EXPECT_EQ(k.out[0].bytes, std::string(500, 'x'));
    k.push(16, "high");  // channels from 16 on are never combined
    ASSERT_EQ(k.out.size(), 2u);
    EXPECT_EQ(k.out[1].protocol, 16);
    k.push(238, "combined");            // already combined: dropped
    k.push(1, std::string(5000, 'z'));  // too long: the pending one first, then it
    ASSERT_EQ(k.out.size(), 4u);
    EXPECT_EQ(k.out[2].bytes, std::string(500, 'y'));
    EXPECT_EQ(k.out[3].bytes.size(), 5000u);
    k.push(1, std::string(898, 'w'));  // reaches the limit alone
    ASSERT_EQ(k.out.size(), 5u);
    EXPECT_EQ(k.out[4].protocol, 1);
    k.c.Flush(20, true);
    EXPECT_EQ(k.out.size(), 5u);
}

TEST(Combinator, SplitDeliversWholeEntriesOnly)
{
    Comb k;
    k.c.Flush(0, true);
    k.push(1, "one");
    k.push(3, "three");
    k.push(0, "");
    k.c.Flush(0, true);
    ASSERT_EQ(k.out.size(), 1u);
    std::string combined = k.out[0].bytes;
    k.split(combined);
    using P = std::vector<std::tuple<int, std::string>>;
    EXPECT_EQ(k.parts, (P{{1, "one"}, {3, "three"}, {0, ""}}));
    for (size_t cut = 0; cut < combined.size(); cut++) {
        k.parts.clear();
        k.split(combined.substr(0, cut));
        size_t whole = cut >= 12 ? 2 : (cut >= 5 ? 1 : 0);
        EXPECT_EQ(k.parts.size(), whole) << "cut " << cut;
    }
    k.parts.clear();
    k.split("raw", 2);  // another protocol: whole, with its protocol as channel
    EXPECT_EQ(k.parts, (P{{2, "raw"}}));
}

TEST(Combinator, Options)
{
    Comb k;
    struct {
        int which, value, result, limit, period;
    } cases[] = {
        {0, 5000, 0, 2048, 20},  {0, 50, 0, 100, 20}, {0, 700, 0, 700, 20}, {1, 0, 0, 900, 2},
        {1, 5000, 0, 900, 1000}, {1, 33, 0, 900, 33}, {7, 1, 0, 900, 20},
    };
    for (auto& c : cases) {
        Comb f;
        EXPECT_EQ(f.c.Option(c.which, c.value), c.result);
        EXPECT_EQ(f.c.Option(2, 0), c.limit);
        EXPECT_EQ(f.c.Option(3, 0), c.period);
    }
}

// The timer compares by signed difference and catches up in one step, so
// a jump of the clock or its wrap neither stalls nor floods the flushes.
TEST(Combinator, FlushTimerAcrossJumpsAndTheWrap)
{
    Comb k;
    uint32_t t = 0xFFFFFFF0u;
    k.c.Flush(t, false);
    k.push(1, "a");
    k.c.Flush(t + 10, false);  // the next boundary has wrapped to 4: not yet
    EXPECT_TRUE(k.out.empty());
    k.c.Flush(t + 19, false);
    EXPECT_TRUE(k.out.empty());
    k.c.Flush(t + 20, false);  // past the wrap
    ASSERT_EQ(k.out.size(), 1u);
    k.push(1, "b");
    k.c.Flush(t + 39, false);
    EXPECT_EQ(k.out.size(), 1u);
    k.c.Flush(t + 40, false);
    ASSERT_EQ(k.out.size(), 2u);

    uint32_t far = t + 40 + 2000000005u;  // a huge jump: next boundary after it
    k.push(1, "c");
    k.c.Flush(far, false);
    ASSERT_EQ(k.out.size(), 3u);
    k.push(1, "d");
    k.c.Flush(far + 14, false);  // boundary at far + 15
    EXPECT_EQ(k.out.size(), 3u);
    k.c.Flush(far + 15, false);
    EXPECT_EQ(k.out.size(), 4u);
}

}  // namespace
