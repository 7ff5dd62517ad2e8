// The statistics heartbeat: the 420-byte time-statistics message byte for
// byte against one built with Python's struct and hashlib, with an injected
// clock; the index's wrap, the 2-second tick, and the log that never shows
// a whole signature.
#include <gtest/gtest.h>

#include <optional>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/line_log_capture.h"
#include "common/peer.h"
#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "state/main_state.h"
#include "monitor/statistics.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::mutex g_lock;
std::vector<Bytes> g_sent;
uint64_t g_now = 0;

int Capture(const void* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto* b = static_cast<const uint8_t*>(message);
    g_sent.emplace_back(b, b + length);
    return length;
}
uint64_t Clock() { return g_now; }

std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string Golden(const std::string& password, const std::string& user, uint64_t ms, int index, int latency,
                   float loss)
{
    char args[256];
    snprintf(args, sizeof args, " '%s' '%s' %llu %d %d 0 0 %.9g", password.c_str(), user.c_str(),
             static_cast<unsigned long long>(ms), index, latency, double(loss));
    bool ok = false;
    std::string out =
        peer::run(std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/client/monitor/time_statistics.py" + args, &ok);
    EXPECT_TRUE(ok);
    return peer::trim(out);
}

class Statistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        statisticsReset();
        statisticsSetClock(Clock);
        setControlSendFunction(Capture);
        log_.emplace(setCoreLogFunction);
        MainState::instance().controlLatencyMs = 37;
        MainState::instance().lossRate = 2.5f;
    }
    void TearDown() override
    {
        statisticsSetClock(nullptr);
        setControlSendFunction(nullptr);
        log_.reset();
        MainState::instance().reset();
        statisticsReset();
    }
    std::optional<LogCapture> log_;
};

TEST_F(Statistics, MessageMatchesPythonStruct)
{
    struct Case {
        const char* password;
        const char* user;
        uint64_t ms;
    };
    // Credentials and empty ones (the first signature is then empty, the
    // second still depends on the time); the index counts 0, 1, 2.
    const Case cases[] = {{"s3cret", "player1", 1700000000123ull}, {"", "", 1700000002456ull}, {"pw", "", 1ull}};
    int index = 0;
    for (const Case& c : cases) {
        g_now = c.ms;
        ASSERT_EQ(getTimeStaticInfo(c.password, c.user), 0);
        ASSERT_EQ(g_sent.size(), size_t(index + 1));
        EXPECT_EQ(Hex(g_sent.back()), Golden(c.password, c.user, c.ms, index, 37, 2.5f)) << c.user;
        index++;
    }
}

TEST_F(Statistics, IndexWrapsAndEveryTenthIsLoggedWithoutItsSignature)
{
    g_now = 1700000000000ull;
    statisticsReset(999990);
    for (int i = 0; i < 21; ++i) getTimeStaticInfo("pw", "user");
    ASSERT_EQ(g_sent.size(), 21u);
    auto indexOf = [](const Bytes& m) { return Hex(Bytes(m.begin() + 12, m.begin() + 16)); };
    EXPECT_EQ(indexOf(g_sent[9]), "3f420f00") << "999999";
    EXPECT_EQ(indexOf(g_sent[10]), "00000000") << "back to 0 after 999999";
    EXPECT_EQ(indexOf(g_sent[20]), "0a000000");

    // Indexes 999990, 0 and 10 are logged, each with only the start of its
    // signature.
    const std::string signature(g_sent[0].begin() + 180, g_sent[0].begin() + 212);
    std::vector<std::string> statLines;
    for (const std::string& line : LogCapture::Lines()) {
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
        if (line.rfind("getTimeStaticInfo staticindex:", 0) == 0) statLines.push_back(line);
    }
    ASSERT_EQ(statLines.size(), 3u);
    EXPECT_EQ(statLines[0], "getTimeStaticInfo staticindex:999990 sendTime:1700000000000 rece:0 ctrl:37 signature:" +
                                signature.substr(0, 8) + "...");
    EXPECT_EQ(statLines[1].substr(0, 32), "getTimeStaticInfo staticindex:0 ");
    EXPECT_EQ(statLines[2].substr(0, 33), "getTimeStaticInfo staticindex:10 ");
}

TEST_F(Statistics, TickSendsWhenTwoSecondsHavePassed)
{
    // Milliseconds of the clock at each tick, and whether it sends.
    const std::pair<uint64_t, bool> ticks[] = {
        {5000, true},  {6000, false}, {6999, false}, {7000, true},
        {8500, false}, {9000, true},  {3000, true}};  // a clock that went back: the difference is unsigned
    size_t sent = 0;
    for (const auto& tick : ticks) {
        g_now = tick.first;
        statisticsTick("pw", "user");
        if (tick.second) sent++;
        EXPECT_EQ(g_sent.size(), sent) << "at " << tick.first << " ms";
    }
    // The start-up's direct send leaves the last-send time alone.
    g_now = 3500;
    getTimeStaticInfo("pw", "user");
    g_now = 4000;
    statisticsTick("pw", "user");
    EXPECT_EQ(g_sent.size(), sent + 1);
}

}  // namespace
