// Connection stages: the start order, the unwind in reverse after a failure
// at any stage, the start/stop serialisation, and the session's small parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/connection.h"

namespace {

// Everything the stages and the listener did, in order.
std::mutex g_recordLock;
std::vector<std::string> g_record;
int g_failAt = 0;
std::atomic<int> g_slowStage{0};
// Set: the slow stage waits until it is cleared (at most a minute) instead
// of its fixed pause, so that a test acts while the stage surely runs.
std::atomic<bool> g_holdSlowStage{false};

void record(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_recordLock);
    g_record.push_back(what);
}

template <int N>
int startAction()
{
    if (g_slowStage == N && g_holdSlowStage) {
        for (int ms = 0; g_holdSlowStage && ms < 60000; ++ms) PltSleepMillis(1);
    } else if (g_slowStage == N) {
        PltSleepMillis(200);
    }
    record("start " + std::to_string(N));
    return N == g_failAt ? -(100 + N) : 0;
}

template <int N>
void stopAction()
{
    record("stop " + std::to_string(N));
}

const StageAction kRecording[STAGE_MAX] = {
    {},
    {startAction<1>, stopAction<1>},
    {startAction<2>, nullptr},
    {},
    {startAction<4>, stopAction<4>},
    {startAction<5>, stopAction<5>},
    {startAction<6>, stopAction<6>},
    {startAction<7>, stopAction<7>},
    {startAction<8>, stopAction<8>},
    {startAction<9>, stopAction<9>},
    {startAction<10>, stopAction<10>},
    {startAction<11>, stopAction<11>},
};

ListenerCallbacks recordingListener()
{
    ListenerCallbacks l;
    l.onStageBegin = [](int s) { record("begin " + std::to_string(s)); };
    l.onStageDone = [](int s) { record("done " + std::to_string(s)); };
    l.onStageFailed = [](int s, int e) { record("failed " + std::to_string(s) + " " + std::to_string(e)); };
    l.onConnected = [] { record("connected"); };
    return l;
}

class ConnectionStages : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_record.clear();
        g_failAt = 0;
        g_slowStage = 0;
        connectionSetStageActions(kRecording);
    }
    void TearDown() override
    {
        g_holdSlowStage = false;
        cancelConnectionStart(false);
        connectionSetStageActions(nullptr);
    }

    int start(const char* version = "7.1.415.0")
    {
        ServerInfo server;
        server.address = "127.0.0.1";
        server.appVersion = version;
        CoreStreamConfig config;
        ListenerCallbacks listener = recordingListener();
        return startConnection(&server, &config, &listener, nullptr, nullptr, nullptr, 0, nullptr, 0);
    }

    // The records of a start that reaches stage `last` (exclusive of a failure).
    static std::vector<std::string> startsUpTo(int last)
    {
        std::vector<std::string> r;
        for (int n = 1; n <= last && n <= 10; ++n) {
            if (n == 3) continue;
            r.push_back("begin " + std::to_string(n));
            r.push_back("start " + std::to_string(n));
            r.push_back("done " + std::to_string(n));
        }
        return r;
    }

    static std::vector<std::string> stopsFrom(int stage)
    {
        std::vector<std::string> r;
        for (int n = stage; n >= 4; --n)
            if (n != 2 && n != 3) r.push_back("stop " + std::to_string(n));
        if (stage >= 1) r.push_back("stop 1");
        return r;
    }
};

TEST_F(ConnectionStages, StartRunsEveryStageInOrderAndStopUnwindsThem)
{
    ASSERT_EQ(start(), 0);
    std::vector<std::string> want = startsUpTo(10);
    want.push_back("start 11");
    want.push_back("connected");
    EXPECT_EQ(g_record, want);

    g_record.clear();
    stopConnection();
    EXPECT_EQ(g_record, stopsFrom(11));
    // A second stop finds nothing left to undo.
    g_record.clear();
    stopConnection();
    EXPECT_TRUE(g_record.empty());
}

// A failing stage reports itself, and the stages before it are undone newest
// first; the caller gets the stage's error.
TEST_F(ConnectionStages, FailureUnwindsTheEarlierStagesInReverse)
{
    for (int failAt : {1, 2, 4, 8, 9, 10}) {
        SCOPED_TRACE(failAt);
        g_record.clear();
        g_failAt = failAt;
        EXPECT_EQ(start(), -(100 + failAt));
        std::vector<std::string> want = startsUpTo(failAt - 1);
        want.push_back("begin " + std::to_string(failAt));
        want.push_back("start " + std::to_string(failAt));
        want.push_back("failed " + std::to_string(failAt) + " " + std::to_string(-(100 + failAt)));
        int reached = failAt - 1;
        if (reached == 3) reached = 2;
        if (reached >= 1) {
            std::vector<std::string> stops = stopsFrom(reached);
            want.insert(want.end(), stops.begin(), stops.end());
        }
        EXPECT_EQ(g_record, want);
        g_record.clear();
        stopConnection();
        EXPECT_TRUE(g_record.empty());
    }
}

TEST_F(ConnectionStages, BadApplicationVersionFailsBeforeAnyStage)
{
    EXPECT_EQ(start("7.1.415"), -1);
    EXPECT_TRUE(g_record.empty());
}

// A stop asked for while the start is still running waits for it, then
// undoes everything: it never runs beside the start.
TEST_F(ConnectionStages, StopDuringStartWaitsForTheStart)
{
    g_slowStage = 5;
    std::thread starter([&] { EXPECT_EQ(start(), 0); });
    // Ask for the stop while stage 5 is still starting.
    for (bool inStage5 = false; !inStage5; PltSleepMillis(5)) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        inStage5 = std::find(g_record.begin(), g_record.end(), "begin 5") != g_record.end();
    }
    stopConnection();
    starter.join();
    std::vector<std::string> want = startsUpTo(10);
    want.push_back("start 11");
    want.push_back("connected");
    std::vector<std::string> stops = stopsFrom(11);
    want.insert(want.end(), stops.begin(), stops.end());
    EXPECT_EQ(g_record, want);
}

// The program's stop cancels a start under way: the stage running ends,
// no further one begins, the reached ones are undone newest first; a start
// after the cancel begins none until it is taken back.
TEST_F(ConnectionStages, ACancelledStartBeginsNoFurtherStage)
{
    g_slowStage = 5;
    g_holdSlowStage = true;
    std::thread starter([&] { EXPECT_EQ(start(), CONNECTION_START_CANCELLED); });
    for (bool inStage5 = false; !inStage5; PltSleepMillis(5)) {
        std::lock_guard<std::mutex> lock(g_recordLock);
        inStage5 = std::find(g_record.begin(), g_record.end(), "begin 5") != g_record.end();
    }
    cancelConnectionStart(true);
    g_holdSlowStage = false;
    starter.join();
    std::vector<std::string> want = startsUpTo(5);
    std::vector<std::string> stops = stopsFrom(5);
    want.insert(want.end(), stops.begin(), stops.end());
    EXPECT_EQ(g_record, want);

    g_record.clear();
    EXPECT_EQ(start(), CONNECTION_START_CANCELLED);
    EXPECT_TRUE(g_record.empty());
    cancelConnectionStart(false);
    EXPECT_EQ(start(), 0);
    stopConnection();
}

// The real stages: a host name that cannot be resolved fails stage 2 and
// only the platform is cleaned up.
TEST(ConnectionRealStages, UnresolvableHostFailsNameResolution)
{
    g_record.clear();
    ServerInfo server;
    server.address = "";
    server.appVersion = "7.1.415.0";
    CoreStreamConfig config;
    ListenerCallbacks listener = recordingListener();
    int r = startConnection(&server, &config, &listener, nullptr, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_NE(r, 0);
    const std::vector<std::string> want = {"begin 1", "done 1", "begin 2", "failed 2 " + std::to_string(r)};
    EXPECT_EQ(g_record, want);
    stopConnection();
}

TEST(ConnectionUtilities, ParseAppVersion)
{
    int parts[4] = {};
    EXPECT_EQ(parseAppVersion("7.1.415.0", parts), 0);
    EXPECT_EQ(parts[0], 7);
    EXPECT_EQ(parts[1], 1);
    EXPECT_EQ(parts[2], 415);
    EXPECT_EQ(parts[3], 0);
    EXPECT_EQ(parseAppVersion("4.2.3.9.8", parts), 0);
    EXPECT_EQ(parts[3], 9);  // atoi stops at the fifth dot
    EXPECT_EQ(parseAppVersion("7.1.415", parts), -1);
    EXPECT_EQ(parseAppVersion("", parts), -1);
}

TEST(ConnectionUtilities, StartCodesAndParameterSets)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int kind;
    } cases[] = {
        {{0, 0, 0, 1, 0x67}, 1}, {{0, 0, 0, 1, 0x42}, 1}, {{0, 0, 0, 1, 0x68}, 2}, {{0, 0, 0, 1, 0x44}, 2},
        {{0, 0, 0, 1, 0x40}, 3}, {{0, 0, 0, 1, 0x65}, 0}, {{0, 0, 1, 0x67}, 0},    {{0, 0, 0, 1}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyParameterSet(c.bytes.data(), static_cast<int>(c.bytes.size())), c.kind);

    const uint8_t three[] = {9, 0, 0, 1, 5};
    StartCode code;
    EXPECT_FALSE(findStartCode(three, 0, 5, &code));
    ASSERT_TRUE(findStartCode(three, 1, 5, &code));
    EXPECT_EQ(code.size, 3);
    EXPECT_FALSE(isFourByteStartCode(&code, three));
    const uint8_t four[] = {0, 0, 0, 1};
    ASSERT_TRUE(findStartCode(four, 0, 4, &code));
    EXPECT_TRUE(isFourByteStartCode(&code, four));
    EXPECT_FALSE(findStartCode(four, 2, 4, &code));
}

}  // namespace
