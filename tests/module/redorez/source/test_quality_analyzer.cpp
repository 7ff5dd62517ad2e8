// Quality analysis: smoothing, state bounds, level changes after a dwell.
#include "source/QualityAnalyzer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace LunaLight;

namespace {

MsgRtpQuality report(uint32_t lost_rate, uint32_t interval = 200, uint32_t rtt = 40, uint32_t bandwidth = 100000)
{
    MsgRtpQuality q;
    q.lost_rate = lost_rate;
    q.interval = interval;
    q.rtt = rtt;
    q.bandwidth = bandwidth;
    return q;
}

TEST(QualityAnalyzer, CleanLinkStaysAtLevelZeroAndGood)
{
    QualityAnalyzer qa;
    EXPECT_EQ(qa.state(), QualityAnalyzer::FAIR);
    EXPECT_EQ(qa.last_report().rtt, 0xFFFFFFFFu);
    for (int i = 0; i < 20; i++) qa.update(report(0, 200, 30 + i % 3, 500000));
    QualitySummary s;
    qa.summary(s);
    EXPECT_EQ(s.state, QualityAnalyzer::GOOD);
    EXPECT_EQ(s.bitrate_percent, 100);
    EXPECT_EQ(s.parity_percent, 15);
    EXPECT_EQ(s.loss, 0.0);
    EXPECT_EQ(s.bandwidth, 500000u);
    EXPECT_GE(s.rtt, 30);
    EXPECT_LE(s.rtt, 32);
    EXPECT_EQ(qa.reports(), 20);
}

TEST(QualityAnalyzer, LevelFollowsTheLossOnlyAfterItsDwell)
{
    QualityAnalyzer qa;
    qa.update(report(0));
    // sudden 12 % loss: the smoothed loss climbs a tenth of the gap per report
    std::vector<int> levels, percents;
    for (int i = 0; i < 40; i++) {
        double before = qa.loss();
        qa.update(report(1200));
        EXPECT_NEAR(qa.loss() - before, (0.12 - before) * 0.1, 1e-12);
        levels.push_back(qa.level());
        percents.push_back((int)(qa.loss() * 100));
    }
    // the level moves only once the target has stayed higher for 1000 ms
    // (five 200 ms reports), and then straight to the target row
    int first_above = -1;
    for (int i = 0; i < 40; i++) {
        if (QualityAnalyzer::levelForLoss(percents[(size_t)i]) > 0) {
            first_above = i;
            break;
        }
    }
    ASSERT_GE(first_above, 0);
    for (int i = 0; i < first_above + 4; i++) EXPECT_EQ(levels[(size_t)i], 0) << i;
    EXPECT_EQ(levels[(size_t)first_above + 4], QualityAnalyzer::levelForLoss(percents[(size_t)first_above + 4]));
    EXPECT_EQ(qa.state(), QualityAnalyzer::BAD);

    // a better target needs 2000 ms, and a worse report in between restarts it
    QualityAnalyzer down = qa;
    int level = down.level();
    for (int i = 0; i < 9; i++) down.update(report(0, 200));
    EXPECT_EQ(down.level(), level);
    down.update(report(0, 200));
    EXPECT_LT(down.level(), level);
}

TEST(QualityAnalyzer, TargetThatFallsBackRestartsTheDwell)
{
    QualityAnalyzer qa;
    // loss held just above 6 %: the target is level 1, one report worse
    qa.update(report(605));
    for (int i = 0; i < 3; i++) qa.update(report(605));
    EXPECT_EQ(qa.level(), 0);  // 800 ms of dwell
    qa.update(report(0));      // back to 5 %: target equals the level
    qa.update(report(1150));   // above 6 % again: the dwell starts anew
    for (int i = 0; i < 3; i++) qa.update(report(605));
    EXPECT_EQ(qa.level(), 0);
    qa.update(report(605));
    EXPECT_EQ(qa.level(), 1);
}

TEST(QualityAnalyzer, MergeKeepsTheWorstAndResetKeepsTheLevel)
{
    QualitySummary a{0.02, 30, 900000, 100, 15, 0}, b{0.12, 80, 400000, 60, 25, 2};
    QualityAnalyzer::merge(a, b);
    EXPECT_EQ(a.loss, 0.12);
    EXPECT_EQ(a.rtt, 80);
    EXPECT_EQ(a.bandwidth, 400000u);
    EXPECT_EQ(a.bitrate_percent, 60);
    EXPECT_EQ(a.parity_percent, 25);
    EXPECT_EQ(a.state, 2);

    EXPECT_EQ(QualityAnalyzer::rowCount(), 6);
    EXPECT_EQ(QualityAnalyzer::levelForLoss(0), 0);
    EXPECT_EQ(QualityAnalyzer::levelForLoss(5), 0);
    EXPECT_EQ(QualityAnalyzer::levelForLoss(6), 1);
    EXPECT_EQ(QualityAnalyzer::levelForLoss(30), 5);
    EXPECT_EQ(QualityAnalyzer::levelForLoss(99), 5);

    QualityAnalyzer qa;
    for (int i = 0; i < 10; i++) qa.update(report(4000));
    int level = qa.level();
    ASSERT_GT(level, 0);
    qa.reset();
    EXPECT_EQ(qa.level(), level);
    EXPECT_EQ(qa.reports(), 0);
    EXPECT_EQ(qa.last_report().rtt, 0xFFFFFFFFu);
    // the next report starts the smoothing afresh
    qa.update(report(0));
    EXPECT_EQ(qa.loss(), 0.0);
    EXPECT_EQ(qa.level(), level);
}

}  // namespace

TEST(QualityAnalyzer, AnIntervalPastTheDwellActsAsALongOne)
{
    // the interval is the client's word: the largest values must neither
    // overflow the dwell nor hold the level back
    QualityAnalyzer qa;
    qa.update(report(3000, 0x80000000u));
    EXPECT_EQ(qa.level(), QualityAnalyzer::rowCount() - 1);
    // the smoothed loss falls to 27 % (same row), then to 24 % (one row better)
    qa.update(report(0, 0xFFFFFFFFu));
    qa.update(report(0, 0xFFFFFFFFu));
    EXPECT_EQ(qa.level(), QualityAnalyzer::rowCount() - 2);
    EXPECT_EQ(qa.level(), QualityAnalyzer::levelForLoss((int)(qa.loss() * 100)));
}

TEST(QualityAnalyzer, AnRttPastTheIntRangeIsTakenAsTheLargestInt)
{
    // the rtt is the client's word as well; the summary holds it as an int
    struct Case {
        uint32_t rtt;
        int expect;
    } cases[] = {{0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 0x7FFFFFFF}, {0xFFFFFFFFu, 0x7FFFFFFF}, {1234, 1234}};
    for (const Case& c : cases) {
        QualityAnalyzer qa;
        for (int i = 0; i < 3; i++) qa.update(report(0, 200, c.rtt, 0xFFFFFFFFu));
        QualitySummary s;
        qa.summary(s);
        EXPECT_EQ(s.rtt, c.expect) << c.rtt;
        EXPECT_EQ(s.bandwidth, 0xFFFFFFFFu) << c.rtt;
    }
}
