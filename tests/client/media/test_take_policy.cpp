// The player's take/shed policy, fed backlog histories as the video thread
// sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "media/take_policy.h"

namespace {

// One unit of a modelled queue: its place (0 the unit taken, 1.. those
// queued behind it), -1 for none.
struct ModelUnit {
    int index = -1;
};

// Runs a history through a policy. Tokens, space-separated: "N" a unit
// taken with N queued behind it and no key unit among them, "N*R" that R
// times, "NkP" with the key unit at place P (0: the unit taken), "r"
// decoding starts over. One letter per unit taken: d decoded, b decoded
// with a lower rate asked, s shed up to a queued key unit, = shed decided
// but the unit taken was the key unit (nothing dropped), K all shed and a
// key frame asked. A shed's dropped count is checked on the way.
std::string RunHistory(const TakeLimits& limits, const std::string& history)
{
    TakePolicy policy;
    std::string got;
    std::istringstream in(history);
    std::string token;
    while (in >> token) {
        if (token == "r") {
            policy.restart();
            continue;
        }
        int backlog = 0, repeat = 1, keyAt = -1;
        char mark = 0;
        std::istringstream t(token);
        t >> backlog;
        if (t >> mark) {
            if (mark == '*') t >> repeat;
            if (mark == 'k') t >> keyAt;
        }
        for (int i = 0; i < repeat; i++) {
            switch (policy.take(backlog, limits)) {
            case TakePolicy::kDecode:
                got += 'd';
                break;
            case TakePolicy::kDecodeBehind:
                got += 'b';
                break;
            case TakePolicy::kShed: {
                ModelUnit unit{0};
                int place = 0;
                const TakeShed shed = TakePolicy::shedUpToKeyUnit(
                    unit,
                    [&](ModelUnit& next) {
                        if (place >= backlog) return false;
                        next.index = ++place;
                        return true;
                    },
                    [&](const ModelUnit& u) { return u.index >= 0 && u.index == keyAt; });
                if (shed.asksKeyFrame()) {
                    EXPECT_EQ(shed.dropped, uint64_t(backlog) + 1) << token;
                    EXPECT_EQ(unit.index, -1) << token;
                    got += 'K';
                } else {
                    EXPECT_EQ(shed.dropped, uint64_t(keyAt)) << token;
                    EXPECT_EQ(unit.index, keyAt) << "the key unit is decoded next: " << token;
                    got += shed.dropped == 0 ? '=' : 's';
                }
                break;
            }
            }
        }
    }
    return got;
}

std::string Letters(const std::string& spaced)
{
    std::string out;
    for (char c : spaced)
        if (c != ' ') out += c;
    return out;
}

TEST(TakePolicy, BacklogHistories)
{
    const TakeLimits at60{3, 30};
    const TakeLimits at24{2, 12};
    struct Row {
        const char* what;
        TakeLimits limits;
        const char* history;
        const char* decisions;
    };
    const std::vector<Row> rows = {
        {"keeping up", at60, "0 1 2 0 2", "ddddd"},
        {"past the limit: shed at once to the queued key unit", at60, "2 30k4", "d s"},
        {"past the limit with no key unit queued: a key frame asked", at60, "45", "K"},
        {"past the limit, the unit taken a key unit: nothing shed", at60, "30k0", "="},
        {"past the limit while catching up", at60, "5 6*3 30k1", "d ddd s"},
        {"a shrinking backlog is decoded", at60, "10 9*8 8*8 7*8", "d dddddddd dddddddd dddddddd"},
        {"bursts of arrivals do not raise a window's floor", at60, "5 4 20 4 20 4 20 4 20 3 25 3 25 3 25 3 25",
         "d dddddddd dddddddd"},
        {"a growing backlog: a lower rate, then a shed to the key unit", at60, "5 6*8 7*7 7k3",
         "d ddddddd b ddddddd s"},
        {"a growing backlog with no key unit queued", at60, "5 6*8 7*8", "d ddddddd b ddddddd K"},
        {"one window lower than the last does not clear a miss", at60, "4 8*8 7*8 7*8",
         "d ddddddd b ddddddd d ddddddd K"},
        {"two lower windows in a row clear the misses", at60, "4 8*8 7*8 6*8 7*8 7*8",
         "d ddddddd b ddddddd d ddddddd d ddddddd b ddddddd K"},
        {"a backlog that grew, then shrinks, is caught up with", at60, "4 8*8 7*8 6*8 5*8 4*8 3*8 2",
         "d ddddddd b ddddddd d ddddddd d ddddddd d ddddddd d ddddddd d d"},
        {"a new low clears the misses", at60, "6 7*8 5*8 6*8 6*8", "d ddddddd b ddddddd d ddddddd b ddddddd K"},
        {"caught up below the behind mark: the account starts over", at60, "5 6*8 2 5 6*8",
         "d ddddddd b d d ddddddd b"},
        {"decoding starting over clears the account", at60, "5 6*8 r 5 6*8", "d ddddddd b d ddddddd b"},
        {"a shed starts the account over", at60, "5 6*8 30k2 5 6*8", "d ddddddd b s d ddddddd b"},
        {"a 24 fps stream's marks", at24, "1 2 3*8 4*8 r 12k1", "d d ddddddd b ddddddd K s"},
    };
    for (const Row& row : rows) EXPECT_EQ(RunHistory(row.limits, row.history), Letters(row.decisions)) << row.what;
}

// A rate past what a display shows (FFmpeg's 90 kHz clock for a stream
// without timing, the most an int holds) gets the marks of an unknown
// rate, which shed a backlog within the ring; none overflows.
TEST(TakePolicy, LimitsFollowTheStreamsRateUpToWhatADisplayShows)
{
    struct Row {
        int fps;
        int behind;
        int limit;
    };
    const std::vector<Row> rows = {{0, 3, 30},         {-5, 3, 30},       {1, 2, 4},      {24, 2, 12},
                                   {30, 2, 15},        {60, 3, 30},       {120, 6, 60},   {144, 7, 72},
                                   {240, 12, 120},     {241, 3, 30},      {90000, 3, 30}, {4294968, 3, 30},
                                   {INT32_MAX, 3, 30}, {INT32_MIN, 3, 30}};
    for (const Row& row : rows) {
        const TakeLimits limits = TakePolicy::limitsFor(row.fps);
        EXPECT_EQ(limits.behindUnits, row.behind) << row.fps;
        EXPECT_EQ(limits.backlogLimitUnits, row.limit) << row.fps;
    }
}

}  // namespace
