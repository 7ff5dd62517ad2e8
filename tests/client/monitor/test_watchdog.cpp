// The watchdog against a scripted clock and a frame source on another
// thread (as the main thread shows pictures): one line while none has come
// yet, one when pictures stop
// for the limit, one when they come back, nothing while they flow.
#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <thread>

#include "common/line_log_capture.h"
#include "monitor/watchdog.h"
#include "session/base/core_platform.h"

namespace {

int Lines(const char* part) { return LogCapture::CountContaining(part); }
size_t AllLines() { return LogCapture::Lines().size(); }

// Shows n pictures from another thread and waits until the counter saw
// them all.
void Show(int n)
{
    const uint64_t before = WatchdogFramesShown();
    std::thread([n] {
        for (int i = 0; i < n; ++i) WatchdogFrameShown();
    }).join();
    ASSERT_EQ(WatchdogFramesShown(), before + uint64_t(n));
}

// The program hands WatchdogPictureShown to the media player as its
// pictureShown hook: each call is one picture for the watchdog.
TEST(WatchdogCounter, ThePlayersHookCountsEachPictureShown)
{
    const uint64_t before = WatchdogFramesShown();
    for (int i = 0; i < 3; ++i) WatchdogPictureShown(i * 1000, i * 1000 + 500);
    EXPECT_EQ(WatchdogFramesShown(), before + 3);
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { log_.emplace(setCoreLogFunction); }
    void TearDown() override { log_.reset(); }

    // One period on, with n pictures shown during it, then a look.
    void period(int n)
    {
        Show(n);
        now += kWatchdogPeriodMs;
        state.look(now);
    }

    int64_t now = 5000000;
    WatchdogState state{now};
    std::optional<LogCapture> log_;
};

constexpr const char* kStall = "watchdog: no frames shown for";
constexpr const char* kBack = "watchdog: frames are back after";
constexpr const char* kWaiting = "watchdog: initialized, but no frames received ...";

TEST_F(Watchdog, SilentWhileFramesFlowAndAcrossShortPauses)
{
    for (int i = 0; i < 60; ++i) period(i % 10 == 5 ? 0 : 30);
    // A pause one period short of the limit.
    for (int64_t t = kWatchdogPeriodMs; t < kWatchdogStallMs; t += kWatchdogPeriodMs) period(0);
    period(1);
    EXPECT_EQ(AllLines(), 0u);
    EXPECT_FALSE(state.stalled());
}

TEST_F(Watchdog, OneLineWhenFramesStopAndOneWhenTheyComeBack)
{
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 5; ++i) period(30);
        const int64_t stoppedAt = now;
        // The stall is told at the first look at or past the limit, once.
        while (now - stoppedAt < kWatchdogStallMs) {
            EXPECT_EQ(Lines(kStall), round - 1) << "after " << now - stoppedAt << " ms";
            period(0);
        }
        EXPECT_EQ(Lines(kStall), round);
        EXPECT_TRUE(state.stalled());
        for (int i = 0; i < 20; ++i) period(0);
        EXPECT_EQ(Lines(kStall), round);
        EXPECT_EQ(Lines(kBack), round - 1);
        // Back: one line, then silence while they flow.
        period(1);
        EXPECT_EQ(Lines(kBack), round);
        EXPECT_FALSE(state.stalled());
        for (int i = 0; i < 10; ++i) period(30);
        EXPECT_EQ(Lines(kStall), round);
        EXPECT_EQ(Lines(kBack), round);
        EXPECT_EQ(AllLines(), size_t(2 * round));
    }
    const auto lines = LogCapture::Lines();
    EXPECT_NE(lines[0].find("for 5 s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("after 26 s"), std::string::npos) << lines[1];
}

// No picture yet: the waiting line once at the first look (not every
// second), then the stall once.
TEST_F(Watchdog, NoFrameEverIsOneWaitingLineAndOneStall)
{
    period(0);
    EXPECT_EQ(Lines(kWaiting), 1);
    for (int i = 0; i < 30; ++i) period(0);
    EXPECT_EQ(Lines(kWaiting), 1);
    EXPECT_EQ(Lines(kStall), 1);
    EXPECT_EQ(AllLines(), 2u);
}

// Pictures from the first period on: no waiting line, then or later.
TEST_F(Watchdog, NoWaitingLineOncePicturesCame)
{
    period(1);
    for (int i = 0; i < 30; ++i) period(0);
    EXPECT_EQ(Lines(kWaiting), 0);
    EXPECT_EQ(Lines(kStall), 1);
}

}  // namespace
