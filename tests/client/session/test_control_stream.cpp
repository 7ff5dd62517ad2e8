// The control stream: its packets compared with bytes made independently by
// Python's struct module, the request kinds, range merging, the loss window
// (injected clock) and the version tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/wait_until.h"
#include "session/control_stream.h"
#include "session_fixtures.h"
#include "common/peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a Python expression over `struct`, e.g. "struct.pack('<H', 1)".
Bytes python(const std::string& expression)
{
    bool ok = false;
    std::string hex =
        peer::run(CG_PYTHON3 " -c \"import struct,sys; sys.stdout.write((" + expression + ").hex())\"", &ok);
    EXPECT_TRUE(ok) << expression;
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A control-stream message around a packet: size (big-endian), 0xFD, 0.
std::string wrapped(const std::string& packet)
{
    return "(lambda p: struct.pack('>HBB', len(p) + 4, 0xFD, 0) + p)(" + packet + ")";
}

uint64_t g_now = 0;
uint64_t testClock() { return g_now; }

std::vector<std::pair<int, int>> g_quality;
std::vector<int> g_lossRates;

class ControlStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoreConnection& c = coreConnectionForTest();
        c.appVersionParts[0] = 7;
        c.videoFormat = VIDEO_FORMAT_H264;
        c.video = VideoCallbacks();
        c.listener = ListenerCallbacks();
        coretest::SentMessages::instance().clear();
        setControlSendFunction(coretest::SentMessages::send);
    }
    void TearDown() override
    {
        controlStreamStop();
        controlStreamDestroy();
        setControlSendFunction(nullptr);
        controlStreamSetClock(nullptr);
        controlStreamSetRefusedPauseMs(0);
    }

    static std::vector<Bytes> waitFor(uint16_t code, size_t count = 1)
    {
        std::vector<Bytes> got;
        wait_until([&] {
            got = coretest::SentMessages::instance().withCode(code);
            return got.size() >= count;
        });
        return got;
    }
};

TEST_F(ControlStreamTest, MessageFramingAndBitrateRequest)
{
    uint8_t out[140];
    const uint8_t packet[] = {0x05, 0x03, 0, 0};
    ASSERT_EQ(controlStreamBuildMessage(packet, 4, out, sizeof out), 8);
    EXPECT_EQ(Bytes(out, out + 8), python(wrapped("struct.pack('<HH', 0x0305, 0)")));
    uint8_t big[125] = {};
    EXPECT_EQ(controlStreamBuildMessage(big, 125, out, sizeof out), 0);
    EXPECT_EQ(controlStreamBuildMessage(big, 124, out, sizeof out), 128);
    ASSERT_EQ(controlStreamBuildBitrate(6000, out, sizeof out), 10);
    EXPECT_EQ(Bytes(out, out + 10), python(wrapped("struct.pack('<Hi', 777, 6000)")));
}

// A loss report about every 50 ms with the period's counts, and the three
// request kinds with their exact bytes.
TEST_F(ControlStreamTest, LossReportAndRequests)
{
    controlStreamInit();
    setReceivedTotal(120);
    setLostTotal(7);
    notifyFrameCompleted(41);
    ASSERT_EQ(controlStreamStart(0, 0), 0);
    std::vector<Bytes> reports = waitFor(0x0201, 2);
    ASSERT_GE(reports.size(), 2u);
    Bytes first = reports[0];
    ASSERT_EQ(first.size(), 38u);
    // Bytes 10-13 carry the period's length in ms, about 50 (far more only
    // when the machine held the thread up).
    uint32_t elapsed = first[10] | (first[11] << 8) | (first[12] << 16) | (static_cast<uint32_t>(first[13]) << 24);
    EXPECT_GE(elapsed, 45u);
    EXPECT_LE(elapsed, uint32_t(kWaitBound.count()));
    Bytes want =
        python(wrapped("struct.pack('<HIIIQIII', 0x0201, 7, " + std::to_string(elapsed) + ", 1000, 41, 120, 0, 20)"));
    EXPECT_EQ(first, want);
    // Nothing new in the next period: zero counts.
    EXPECT_EQ(reports[1][6], 0);
    EXPECT_EQ(reports[1][26], 0);

    notifyFrameSeen(50);
    notifyFrameSeen(51);
    requestIdrOnDemandStrict();
    std::vector<Bytes> strict = waitFor(0x0305);
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_EQ(strict[0], python(wrapped("struct.pack('<HH', 0x0305, 0)")));

    // Invalidation is not supported by this decoder: a loss becomes a
    // key-frame request, sent as an invalidation of the last 32 frames seen.
    reportFrameLoss(10, 12);
    std::vector<Bytes> idr = waitFor(0x0301);
    ASSERT_EQ(idr.size(), 1u);
    EXPECT_EQ(idr[0], python(wrapped("struct.pack('<HQQQ', 0x0301, 19, 51, 0)")));
}

// A report the channel refuses (no control channel, or its queue full)
// pauses the send thread; the stop ends the pause at once, as it ends every
// other wait of the thread.
std::atomic<int> g_refused{0};
int refuse(const void*, int) { return ++g_refused, -1; }

TEST_F(ControlStreamTest, TheStopEndsThePauseAfterARefusedReport)
{
    g_refused = 0;
    setControlSendFunction(refuse);
    // Longer than the wait below: only the stop can end it in time.
    controlStreamSetRefusedPauseMs(int(kWaitBound.count()) * 4);
    controlStreamInit();
    ASSERT_EQ(controlStreamStart(0, 0), 0);
    ASSERT_TRUE(wait_until([] { return g_refused.load() >= 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        controlStreamStop();
        stopped = true;
    });
    EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_EQ(g_refused.load(), 1);
}

TEST_F(ControlStreamTest, QueuedRangesAreMergedIntoOneInvalidation)
{
    coreConnectionForTest().video.capabilities = CAPABILITY_REFERENCE_FRAME_INVALIDATION_AVC;
    controlStreamInit();
    reportFrameLoss(5, 6);
    reportFrameLoss(9, 9);
    reportFrameLoss(12, 14);
    ASSERT_EQ(controlStreamStart(0, 0), 0);
    std::vector<Bytes> sent = waitFor(0x0301);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], python(wrapped("struct.pack('<HQQQ', 0x0301, 5, 14, 0)")));
    uint64_t a, b;
    EXPECT_NE(pollInvalidation(&a, &b), 0);
}

TEST_F(ControlStreamTest, VersionFourSelectsItsCodes)
{
    coreConnectionForTest().appVersionParts[0] = 4;
    controlStreamInit();
    ASSERT_EQ(controlStreamStart(0, 0), 0);
    requestIdrOnDemandStrict();
    std::vector<Bytes> strict = waitFor(0x0606);
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_EQ(strict[0], python(wrapped("struct.pack('<HBB', 0x0606, 0x0a, 0)")));
    requestIdr();
    EXPECT_EQ(waitFor(0x0604).size(), 1u);
    EXPECT_FALSE(waitFor(0x060a).empty());
}

// 3-second windows: a client joining a host whose frame numbers are already
// high sees no false loss; 20 % twice reports a poor connection, 35 % at
// once, and 5 % or less reports recovery.
TEST_F(ControlStreamTest, LossWindowsReportQuality)
{
    g_now = 100000;
    g_quality.clear();
    g_lossRates.clear();
    controlStreamSetClock(testClock);
    coreConnectionForTest().listener.onQuality = [](int poor, float loss) {
        g_quality.emplace_back(poor, static_cast<int>(loss + 0.5f));
    };
    setLossRateCallback([](float loss) { g_lossRates.push_back(static_cast<int>(loss + 0.5f)); });
    controlStreamInit();

    uint32_t frame = 5000000;  // the host has been running for a long time
    auto window = [&](int seen, int completed) {
        for (int i = 0; i < seen; ++i) {
            notifyFrameSeen(frame);
            if (i < completed) notifyFrameCompleted(frame);
            ++frame;
        }
        g_now += 3000;
    };
    window(100, 100);
    window(100, 80);
    window(100, 80);
    window(100, 100);
    window(100, 65);
    window(1, 1);  // closes the last window
    EXPECT_EQ(g_lossRates, (std::vector<int>{0, 20, 20, 0, 35}));
    EXPECT_EQ(g_quality, (std::vector<std::pair<int, int>>{{1, 20}, {0, 0}, {1, 35}}));
    setLossRateCallback(nullptr);
}

}  // namespace
