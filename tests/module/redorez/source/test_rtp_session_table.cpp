// Session table and resend history of the media server, on plain stand-in
// types: the logic does not depend on sockets or the wire.
#include <gtest/gtest.h>

#include <string>

#include "source/RtpSessionTable.h"

namespace {

struct FakeSession {
    FakeSession(int u, const std::string& a) : uid(u), address(a) {}
    int uid;
    std::string address;
    int32_t last_seen = 0;
};

using Table = LunaLight::SessionTable<FakeSession, std::string, std::less<std::string>>;

std::string addr(int i) { return "10.0.0.1:" + std::to_string(i); }

}  // namespace

TEST(SessionTable, OneSessionPerAddressBothWaysFindable)
{
    Table t;
    EXPECT_EQ(t.new_session(addr(1)), 1);
    EXPECT_EQ(t.new_session(addr(1)), -1);  // known address: caller refreshes the session
    EXPECT_EQ(t.new_session(addr(2)), 2);
    ASSERT_NE(t.find(2), nullptr);
    EXPECT_EQ(t.find(2)->address, addr(2));
    EXPECT_EQ(t.find_by_address(addr(1)), t.find(1));

    EXPECT_EQ(t.delete_session(1), 0);
    EXPECT_EQ(t.delete_session(1), -1);
    EXPECT_EQ(t.find(1), nullptr);
    EXPECT_EQ(t.find_by_address(addr(1)), nullptr);
    // Uids keep counting after the last one handed out rather than reusing at once.
    EXPECT_EQ(t.new_session(addr(1)), 3);
    std::vector<int> uids;
    EXPECT_EQ(t.uids(uids), 2);
    EXPECT_EQ(uids, (std::vector<int>{2, 3}));
}

TEST(SessionTable, UidsWrapAfter9999AndAFullTableRefusesCleanly)
{
    Table t;
    for (int i = 1; i <= Table::kMaxUid; ++i) ASSERT_EQ(t.new_session(addr(i)), i);
    EXPECT_EQ(t.size(), 9999);
    // Full: refused, nothing added, the table still answers.
    EXPECT_EQ(t.new_session(addr(0)), -1);
    EXPECT_EQ(t.size(), 9999);
    EXPECT_EQ(t.find_by_address(addr(0)), nullptr);

    // After 9999 the search wraps to 1 and skips uids in use.
    ASSERT_EQ(t.delete_session(7), 0);
    ASSERT_EQ(t.delete_session(3), 0);
    EXPECT_EQ(t.new_session(addr(10003)), 3);
    EXPECT_EQ(t.new_session(addr(10007)), 7);
    EXPECT_EQ(t.new_session(addr(10008)), -1);

    ASSERT_EQ(t.delete_session(1), 0);
    ASSERT_EQ(t.delete_session(9999), 0);
    EXPECT_EQ(t.new_session(addr(20000)), 9999);  // after 7 the next free one
    EXPECT_EQ(t.new_session(addr(20001)), 1);     // then wrap
}

TEST(SessionTable, SilenceTimeOutOnAWrappingClock)
{
    struct Case {
        uint32_t last_seen, now;
        bool expired;
    } cases[] = {
        {1000, 1000 + 49999, false},
        {1000, 1000 + 50000, true},
        {0xFFFFF000u, 0xFFFFF000u + 49999u, false},  // clock wrapped in between
        {0xFFFFF000u, 0xFFFFF000u + 50000u, true},
        {5000, 4000, false},  // seen "after" now: not silent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last_seen) + " -> " + std::to_string(c.now));
        Table t;
        int kept = t.new_session(addr(1));
        int silent = t.new_session(addr(2));
        t.set_last_seen(kept, static_cast<int32_t>(c.now));
        t.set_last_seen(silent, static_cast<int32_t>(c.last_seen));
        std::vector<int> out;
        t.expired(c.now, 50000, out);
        EXPECT_EQ(out, c.expired ? std::vector<int>{silent} : std::vector<int>{});
    }
}

namespace {
struct Sent {
    explicit Sent(int n) : id(n) {}
    int id;
};
using History = LunaLight::ResendHistory<Sent>;

// Keeps `count` packets numbered from `first`, trimming after each as the
// server does; returns the next number.
uint16_t send_run(History& h, uint16_t first, int count)
{
    uint16_t sn = first;
    for (int i = 0; i < count; ++i, ++sn) {
        h.keep(sn, std::make_unique<Sent>(sn));
        h.trim(static_cast<uint16_t>(sn + 1));
    }
    return sn;
}
}  // namespace

TEST(ResendHistory, TrimsBySequenceDistanceAndAnswersOnlyKeptOlderNumbers)
{
    History h;
    uint16_t next = send_run(h, 0, 1500);
    EXPECT_EQ(h.size(), 1000u);
    EXPECT_EQ(h.oldest(), 500);

    struct Case {
        int sn;
        bool found;
    } cases[] = {
        {next, false},         // not sent yet
        {next - 1, true},      // the last one sent
        {next - 1000, true},   // the oldest kept
        {next - 1001, false},  // trimmed
        {next + 5, false},     // from the future
    };
    for (const Case& c : cases) {
        Sent* p = h.find(static_cast<uint16_t>(c.sn), next);
        EXPECT_EQ(p != nullptr, c.found) << "sn " << c.sn;
        if (p) {
            EXPECT_EQ(p->id, c.sn);
        }
    }
}

TEST(ResendHistory, NumbersWrapAndTheLimitIsClamped)
{
    History h;
    uint16_t next = send_run(h, 65000, 1000);  // 65000 .. 65535, 0 .. 463
    EXPECT_EQ(next, 464);
    ASSERT_NE(h.find(65535, next), nullptr);
    ASSERT_NE(h.find(65000, next), nullptr);
    next = send_run(h, next, 1);
    EXPECT_EQ(h.find(65000, next), nullptr);
    EXPECT_EQ(h.oldest(), 65001);

    struct Case {
        int asked, limit;
    } cases[] = {{-5, 0}, {0, 0}, {20, 20}, {32752, 32752}, {40000, 32752}};
    for (const Case& c : cases) {
        h.set_limit(c.asked);
        EXPECT_EQ(h.limit(), c.limit) << c.asked;
    }

    // A smaller limit takes effect at the next trim; limit 0 keeps nothing.
    h.set_limit(10);
    h.trim(next);
    EXPECT_EQ(h.size(), 10u);
    h.set_limit(0);
    next = send_run(h, next, 3);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_EQ(h.find(static_cast<uint16_t>(next - 1), next), nullptr);

    // The full limit spans half the number space without confusing old and new.
    History big;
    big.set_limit(History::kMaxLimit);
    next = send_run(big, 100, 40000);
    EXPECT_EQ(big.size(), static_cast<size_t>(History::kMaxLimit));
    EXPECT_EQ(big.oldest(), static_cast<uint16_t>(next - History::kMaxLimit));
    EXPECT_NE(big.find(static_cast<uint16_t>(next - History::kMaxLimit), next), nullptr);
}
