/*
 * Unit tests for three timing and locking helpers. IntervalCheck is driven by scripted clock
 * readings, and after every call the test reads its public next and now fields, including across
 * the 32-bit millisecond wrap. TimeRTO's smoothed RTT, variance and timeout are checked against a
 * table of sample runs. CriticalSection is checked as a lockable that lock_guard can hold across
 * threads.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "system/critical_section.h"
#include "system/system_timing.h"

namespace {

// One scripted call: the clock reading passed to check, whether it must fire, and the next
// deadline expected afterwards.
struct Step {
    uint32_t t;
    bool fires;
    uint32_t next_after;
};

void run_steps(System::IntervalCheck& c, const std::vector<Step>& steps)
{
    for (const auto& s : steps) {
        EXPECT_EQ(c.check(s.t), s.fires) << "t=" << s.t;
        EXPECT_EQ(c.next, s.next_after) << "t=" << s.t;
        // now must record every reading, including those that do not fire.
        EXPECT_EQ(c.now, s.t);
    }
}

TEST(IntervalCheck, FiresOncePerPeriodOnTheFirstGrid)
{
    System::IntervalCheck c;
    // The first check arms the grid: 1000 gives 1100. A late check at 1550 fires once and moves
    // next to 1600, the next grid point after 1550, rather than to 1200.
    c.start(100);
    run_steps(c, {{1000, false, 1100},
                  {1099, false, 1100},
                  {1100, true, 1200},
                  {1550, true, 1600},
                  {1599, false, 1600},
                  {1600, true, 1700}});
    c.stop();
    EXPECT_FALSE(c.check(5000));
    // After stop, a check reports false. A fresh start takes its base from the next reading, so
    // 5000 gives 5100.
    c.start(100);  // re-armed from the next check
    run_steps(c, {{5000, false, 5100}, {5100, true, 5200}});

    System::IntervalCheck idle, zero;
    zero.start(0);
    // A checker that was never started, and one with period 0, never fire, even at the top of the
    // clock.
    for (uint32_t t : {0u, 1u, 100u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(idle.check(t));
        EXPECT_FALSE(zero.check(t));
    }
}

// Across the 49.7-day wrap of the millisecond clock the checker neither
// stalls nor fires early, and a long gap is caught up in one step.
TEST(IntervalCheck, KeepsWorkingAcrossTheClockWrap)
{
    System::IntervalCheck c;
    c.start(100);
    // 0xFFFFFFC0 + 100 wraps to 0x24. Deadlines are compared modulo 2^32, so the readings just
    // before the wrap do not fire early. At 0x100, two periods past 0x88, next jumps straight to
    // 0x150.
    run_steps(c, {{0xFFFFFFC0u, false, 0x00000024u},
                  {0xFFFFFFF0u, false, 0x24u},
                  {0x00000023u, false, 0x24u},
                  {0x00000024u, true, 0x88u},
                  {0x00000100u, true, 0x150u}});

    System::IntervalCheck gap;
    gap.start(7);
    EXPECT_FALSE(gap.check(10));
    EXPECT_TRUE(gap.check(10 + 1000000007u));
    // After the huge gap, next is still on the grid from 17 (10 + 7). It lies within one period
    // after the reading, measured by a signed difference so that it holds across the wrap.
    EXPECT_EQ((gap.next - 17u) % 7u, 0u);
    EXPECT_GT((int32_t)(gap.next - (10 + 1000000007u)), 0);
    EXPECT_LE((int32_t)(gap.next - (10 + 1000000007u)), 7);
}

TEST(TimeRTO, EstimatesFollowTheTable)
{
    struct Case {
        std::vector<int32_t> samples;
        int32_t srtt, rttvar, rto;
    };
    const Case cases[] = {
        {{100}, 100, 50, 300}, {{100, 60}, 95, 47, 283}, {{0}, 1, 0, 3},
        {{-20}, 1, 0, 3},      {{1, 1, 1}, 1, 0, 3},     {{2147483647, 2147483647}, 2147483647, 805306367, 2147483647},
    };
    for (const auto& c : cases) {
        System::TimeRTO r;
        for (int32_t s : c.samples) r.update(s);
        EXPECT_EQ(r.srtt(), c.srtt) << c.samples.size();
        EXPECT_EQ(r.rttvar(), c.rttvar);
        EXPECT_EQ(r.rto(), c.rto);
        r.reset();
        // The OR of the three values is 0 only if reset zeroes each one.
        EXPECT_EQ(r.srtt() | r.rttvar() | r.rto(), 0);
    }
}

TEST(CriticalSection, SerialisesWritersThroughAScopeGuard)
{
    System::CriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; k++) {
                std::lock_guard<System::CriticalSection> guard(cs);
                counter++;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads × 20000 increments reach 80000 only if no increment is lost to an unguarded race.
    EXPECT_EQ(counter, 80000);
}

}  // namespace
