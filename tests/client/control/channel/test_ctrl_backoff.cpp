// The reconnect back-off on a scripted clock: the pause between attempts
// starts at 100 ms, doubles with each attempt that ends badly up to 2 s,
// counts from the start of the last attempt, and a connection that stood
// 2 s starts the schedule over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/channel/ctrl_backoff.h"
#include "client/control/scripted_clock.h"

namespace {

TEST(ReconnectBackoff, PausesDoubleToTheLongestAndAGoodConnectionStartsOver)
{
    // One event at a time on the scripted clock, and the wait it leaves.
    enum Event { kAttempt, kConnected, kEnded, kAdvance };
    struct Step {
        Event event;
        int advanceMs;  // for kAdvance
        int wait;       // WaitMs() after the step
        int pause;      // PauseMs() after the step
    };
    const Step steps[] =
        {
            {kAttempt, 0, 0, 0},                                   // the first attempt goes at once
            {kEnded, 0, 100, 100},       {kAdvance, 40, 60, 100},  // counted from the attempt's start
            {kAdvance, 60, 0, 100},      {kAttempt, 0, 100, 100},  // the one after it waits the pause from this start
            {kConnected, 0, 100, 100},   {kAdvance, 1999, 0, 100},
            {kEnded, 0, 0, 200},  // stood 1999 ms, not good; but its attempt began 1999 ms ago
            {kAttempt, 0, 200, 200},     {kEnded, 0, 400, 400},
            {kEnded, 0, 400, 400},  // a second report of the same end counts once
            {kAdvance, 400, 0, 400},     {kAttempt, 0, 400, 400},
            {kEnded, 0, 800, 800},       {kAttempt, 0, 800, 800},
            {kEnded, 0, 1600, 1600},     {kAttempt, 0, 1600, 1600},
            {kEnded, 0, 2000, 2000},     {kAttempt, 0, 2000, 2000},
            {kEnded, 0, 2000, 2000},  // the longest pause holds
            {kAdvance, 2000, 0, 2000},   {kAttempt, 0, 2000, 2000},
            {kConnected, 0, 2000, 2000}, {kAdvance, 2000, 0, 2000},
            {kEnded, 0, 0, 0},  // stood 2 s: the next attempt goes at once
            {kAttempt, 0, 0, 0},         {kConnected, 0, 0, 0},
            {kEnded, 0, 100, 100},  // and the schedule starts over
        };
    ScriptedClock clock;
    CtrlReconnectBackoff backoff(&clock);
    EXPECT_EQ(backoff.WaitMs(), 0);
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.event) {
        case kAttempt:
            backoff.Attempting();
            break;
        case kConnected:
            backoff.Connected();
            break;
        case kEnded:
            backoff.Ended();
            break;
        case kAdvance:
            clock.Advance(step.advanceMs);
            break;
        }
        EXPECT_EQ(backoff.WaitMs(), step.wait);
        EXPECT_EQ(backoff.PauseMs(), step.pause);
    }
}

}  // namespace
