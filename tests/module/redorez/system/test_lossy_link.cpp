// The lossy-link test harness itself (tests/common/lossy_link.h): it must
// lose, repeat, delay and reorder as configured, and replay a run exactly
// from its seed, or the engine tests built on it prove nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/lossy_link.h"

namespace {

// Sends `count` numbered datagrams one per millisecond, then takes every
// arrival; returns the numbers in arrival order and each arrival time.
struct Trace {
    std::vector<uint32_t> order;
    std::vector<uint32_t> arrival;
};

Trace run(const lossy::LinkOptions& opt, uint64_t seed, uint32_t count, lossy::LinkStats* stats = nullptr)
{
    lossy::VirtualClock clock(0xfffff000u);  // crosses the 32-bit wrap
    lossy::LossyLink link(opt, seed);
    Trace t;
    std::vector<uint8_t> d;
    const uint32_t start = clock.now();
    for (uint32_t i = 0; i < count + 1000; i++) {
        if (i < count) link.send(&i, sizeof(i), clock.now());
        while (link.receive(clock.now(), &d)) {
            uint32_t n;
            memcpy(&n, d.data(), sizeof(n));
            t.order.push_back(n);
            t.arrival.push_back(clock.now() - start - n);  // delay of this copy
        }
        clock.advance(1);
    }
    EXPECT_EQ(0u, link.in_flight());
    if (stats) *stats = link.stats();
    return t;
}

TEST(LossyLink, CleanLinkDeliversInOrderAfterTheDelay)
{
    lossy::LinkOptions opt;
    opt.delay_ms = 15;
    Trace t = run(opt, 1, 500);
    ASSERT_EQ(500u, t.order.size());
    for (uint32_t i = 0; i < 500; i++) {
        EXPECT_EQ(i, t.order[i]);
        EXPECT_EQ(15u, t.arrival[i]);
    }
}

TEST(LossyLink, LosesRepeatsAndReordersAtTheConfiguredRates)
{
    lossy::LinkOptions opt;
    opt.loss = 0.2;
    opt.duplicate = 0.1;
    opt.reorder = 0.25;
    opt.delay_ms = 15;
    opt.reorder_ms = 40;
    lossy::LinkStats st;
    Trace t = run(opt, 9, 20000, &st);
    EXPECT_NEAR(0.2, static_cast<double>(st.dropped) / st.sent, 0.02);
    EXPECT_NEAR(0.1, static_cast<double>(st.duplicated) / (st.sent - st.dropped), 0.02);
    EXPECT_EQ(st.sent - st.dropped + st.duplicated, t.order.size());
    size_t inversions = 0;
    for (size_t i = 1; i < t.order.size(); i++) inversions += t.order[i] < t.order[i - 1];
    EXPECT_GT(inversions, t.order.size() / 20);
    for (uint32_t delay : t.arrival) {
        EXPECT_GE(delay, 15u);
        EXPECT_LE(delay, 15u + 40u);
    }
}

TEST(LossyLink, SameSeedSameRunOtherSeedOtherRun)
{
    lossy::LinkOptions opt;
    opt.loss = 0.3;
    opt.duplicate = 0.2;
    opt.reorder = 0.5;
    opt.delay_ms = 5;
    opt.reorder_ms = 20;
    Trace a = run(opt, 77, 2000), b = run(opt, 77, 2000), c = run(opt, 78, 2000);
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.arrival, b.arrival);
    EXPECT_NE(a.order, c.order);
}

TEST(LossyLink, NextArrivalIsTheEarliestPending)
{
    lossy::LinkOptions opt;
    opt.delay_ms = 30;
    lossy::LossyLink link(opt, 1);
    uint32_t when = 0;
    EXPECT_FALSE(link.next_arrival(&when));
    link.send("a", 1, 100);
    link.send("b", 1, 90);  // sent "earlier" on a caller's clock: due first
    ASSERT_TRUE(link.next_arrival(&when));
    EXPECT_EQ(120u, when);
    std::vector<uint8_t> d;
    EXPECT_FALSE(link.receive(119, &d));
    ASSERT_TRUE(link.receive(120, &d));
    EXPECT_EQ('b', d[0]);
}

}  // namespace
