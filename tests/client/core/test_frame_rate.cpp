// Frame-rate adaptation: the rate asked of the host follows the decoding
// speed; the stream's own rate from its base rate.
#include <gtest/gtest.h>

#include <vector>

#include "core/frame_rate.h"

namespace {

// Each case runs a fresh adapter through its steps in order; in "60 fps at 20 ms" the rate holds
// at 99 ms and drops to 51, with ceiling 55, once 100 ms have passed.
TEST(FrameRateAdapter, FollowsDecodingSpeed)
{
    // One call to the adapter: its clock in ms, units waiting, decode time, and the rate and
    // ceiling expected afterwards.
    struct Step {
        int64_t now;
        int queued;
        int decodeMs;
        int rate;     // expected after the step
        int ceiling;  // expected after the step
    };
    // start is the rate passed to the first step; hevc goes to every step.
    const struct {
        const char* name;
        int start;
        bool hevc;
        std::vector<Step> steps;
    } cases[] = {
        {"60 fps at 20 ms", 60, false, {{0, 3, 20, 60, 60}, {99, 3, 20, 60, 60}, {100, 3, 20, 51, 55}}},
        {"40 fps at 30 ms", 40, false, {{0, 3, 30, 40, 40}, {100, 3, 30, 34, 35}}},
        {"below 30 steps by 2", 28, false, {{0, 5, 50, 28, 28}, {100, 5, 50, 26, 30}, {150, 5, 50, 26, 30},
                                            {200, 5, 50, 24, 25}}},
        {"few units waiting", 60, false, {{0, 2, 20, 60, 60}, {100, 2, 20, 60, 60}}},
        {"keeps up", 60, false, {{0, 3, 16, 60, 60}, {100, 3, 16, 60, 60}}},
        {"climbs back to the ceiling",
         60,
         false,
         {{0, 3, 20, 60, 60},
          {100, 3, 20, 51, 55},
          {30099, 0, 10, 51, 55},
          {30100, 0, 10, 52, 55},
          {45000, 0, 10, 52, 55},
          {60100, 0, 10, 53, 55},
          {90100, 0, 10, 54, 55},
          {120100, 0, 10, 55, 55},
          {150100, 0, 10, 55, 55}}},
        {"no climb while slow", 60, false, {{0, 3, 20, 60, 60}, {100, 3, 20, 51, 55}, {30100, 0, 30, 51, 55}}},
        {"HEVC capped", 60, true, {{0, 0, 1, 25, 60}, {30000, 0, 1, 25, 60}}},
        {"unknown rate", 0, false, {{0, 3, 20, 0, 0}, {100, 3, 20, 0, 0}, {30000, 3, 20, 0, 0}}},
    };
    for (const auto& c : cases) {
        FrameRateAdapter adapter;
        int rate = c.start;
        for (const auto& s : c.steps) {
            // Each returned rate is passed to the next step, so in "climbs back to the ceiling"
            // the rate rises by one per 30000 ms (52 at 30100, 53 at 60100) and stops at 55.
            rate = adapter.step(s.now, rate, s.queued, s.decodeMs, c.hevc);
            EXPECT_EQ(rate, s.rate) << c.name << " at " << s.now;
            // In "HEVC capped" the rate stays at 25 while the ceiling stays at 60.
            EXPECT_EQ(adapter.ceiling(), s.ceiling) << c.name << " at " << s.now;
        }
    }
}

TEST(FrameRateOf, GuardsAZeroDenominator)
{
    const struct {
        AVRational rate;
        int fps;
    } cases[] = {{{30, 1}, 30}, {{60000, 1001}, 59}, {{25, 0}, 0}, {{0, 0}, 0}, {{-30, 1}, 0}};
    // 60000/1001 yields 59, so the fraction is truncated; a zero denominator or a negative rate
    // yields 0.
    for (const auto& c : cases) EXPECT_EQ(FrameRateOf(c.rate), c.fps) << c.rate.num << "/" << c.rate.den;
}

}  // namespace
