// The control server's incoming-message path with messages built by an
// independent Python peer (struct): system messages reach their handler
// only when the size field fits what arrived, in host order; control-stream
// packets reach the raw handler with their payload; everything else goes to
// the server replay handler. Plus the scale factors, and the server body's
// drain of the server queue on a scripted driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/driver_entries.h"
#include "common/peer.h"
#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_queue.h"
#include "hostside/ctrl_server.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "common/wait_until.h"
#include "hostside/fakes/ctrl_server_dummy.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::map<std::string, Bytes> RunPeer()
{
    return peer::named_fixtures(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/control/sysmsg_fixtures.py");
}
const std::map<std::string, Bytes>& Fixtures()
{
    static const std::map<std::string, Bytes> fixtures = RunPeer();
    return fixtures;
}

// One record per handler call: which handler, and the bytes it was given.
std::vector<std::pair<std::string, Bytes>> g_calls;
void Sys2(const uint8_t* m, int n) { g_calls.emplace_back("sys2", Bytes(m, m + n)); }
void Sys3(const uint8_t* m, int n) { g_calls.emplace_back("sys3", Bytes(m, m + n)); }
void Sys4(const uint8_t* m, int n) { g_calls.emplace_back("sys4", Bytes(m, m + n)); }
void Raw(const uint8_t* m, int n) { g_calls.emplace_back("raw", Bytes(m, m + n)); }
void Replay(const uint8_t* m, int n) { g_calls.emplace_back("replay", Bytes(m, m + n)); }

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::vector<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ServerDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixtures = Fixtures();
        ASSERT_FALSE(fixtures.empty()) << "the Python peer did not run";
        g_calls.clear();
        ctrlsys_set_handler(2, Sys2);
        ctrlsys_set_handler(3, Sys3);
        ctrlsys_set_handler(4, Sys4);
        ctrlsys_set_raw_handler(Raw);
        ctrl_server_set_replay_callback(Replay);
    }
    void TearDown() override
    {
        for (int s = 0; s <= 4; s++) ctrlsys_set_handler(s, nullptr);
        ctrl_server_set_replay_callback(nullptr);
    }
    std::map<std::string, Bytes> fixtures;
    LogCapture log{ctrl_set_log_function};
};

TEST_F(ServerDispatchTest, EachMessageReachesExactlyTheRightHandler)
{
    struct Case {
        const char* name;
        int dispatch;                                      // ctrlsys_dispatch's result
        std::vector<std::pair<std::string, Bytes>> calls;  // through the incoming path
    };
    const Bytes raw = Cat({Le16(777), Le32(6000)});
    const std::vector<Case> cases = {
        {"netreport",
         1,
         {{"sys2", Cat({Le16(28),
                        {0xFE, 2},
                        Le32(1),
                        Le32(2),
                        Le32(0x7FFFFFFF),
                        Le32(0x80000000),
                        Le32(0xDEADBEEF),
                        Le32(0)})}}},
        {"netreport_27", 1, {}},
        {"netreport_short", 1, {}},
        {"framerate", 1, {{"sys4", Cat({Le16(5), {0xFE, 4, 60}})}}},
        // The handler gets the size the message claims, not the padding.
        {"framerate_padded", 1, {{"sys4", Cat({Le16(5), {0xFE, 4, 30}})}}},
        {"empty", 1, {{"sys3", Cat({Le16(4), {0xFE, 3}})}}},
        {"size_below_header", 1, {}},
        {"subtype5", 1, {}},
        {"subtype0_unhandled", 1, {}},
        {"stream", 0, {{"raw", raw}}},
        {"stream_length_differs", 0, {}},
        {"key", 0, {{"replay", fixtures.at("key")}}},
        {"two_bytes", 0, {{"replay", fixtures.at("two_bytes")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = fixtures.at(c.name);
        g_calls.clear();
        EXPECT_EQ(ctrlsys_dispatch(m.data(), int(m.size())), c.dispatch);
        if (c.dispatch == 0) {
            EXPECT_TRUE(g_calls.empty());
        }
        m = fixtures.at(c.name);
        g_calls.clear();
        ctrl_server_handle_message(m.data(), int(m.size()));
        EXPECT_EQ(g_calls, c.calls);
    }
}

TEST_F(ServerDispatchTest, RawAndSystemChecksOnTheirOwn)
{
    Bytes differs = fixtures.at("stream_length_differs");
    EXPECT_EQ(ctrlsys_handle_raw(differs.data(), int(differs.size())), -2);
    EXPECT_EQ(ctrlsys_handle_raw(nullptr, 4), -1);
    Bytes key = fixtures.at("key");
    EXPECT_EQ(ctrlsys_handle_raw(key.data(), int(key.size())), 1);
    EXPECT_EQ(ctrlsys_dispatch(nullptr, 0), 1);

    Bytes sub5 = fixtures.at("subtype5");
    EXPECT_EQ(ctrlsys_is_system_message(sub5.data(), int(sub5.size())), 1);
    EXPECT_EQ(LogCapture::Count("system-message: unknown subtype (05)\n"), 1);
    EXPECT_EQ(ctrlsys_is_system_message(key.data(), int(key.size())), 0);

    EXPECT_EQ(ctrlsys_set_handler(5, Sys2), nullptr);
    EXPECT_EQ(ctrlsys_set_raw_handler(nullptr), nullptr);
    EXPECT_EQ(ctrlsys_set_raw_handler(Raw), &Raw);
}

TEST(ServerScale, FactorsAreOneWhereTheQuotientIsNotPositive)
{
    double sx = 0, sy = 0;
    ctrl_set_output_size(0, 0);
    ctrl_set_screen_size(1920, 1080);
    ctrl_get_scale_factors(&sx, &sy);
    EXPECT_EQ(sx, 1.0);
    EXPECT_EQ(sy, 1.0);
    ctrl_set_output_size(960, 540);
    ctrl_get_scale_factors(&sx, &sy);
    EXPECT_EQ(sx, 2.0);
    EXPECT_EQ(sy, 2.0);
    int w = 0, h = 0;
    ctrl_get_screen_size(&w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

}  // namespace

namespace {

Bytes Tagged(uint8_t tag) { return Bytes{0x00, 0x05, 0x01, 0x00, tag}; }
void PushTagged(uint8_t tag)
{
    const Bytes m = Tagged(tag);
    ASSERT_GT(ctrl_server_queue_push(m.data(), int(m.size())), 0);
}
int DropQueued()
{
    int left = 0;
    while (void* slot = ctrl_server_queue_peek()) {
        ctrl_server_queue_release(slot);
        left++;
    }
    return left;
}
// Client messages at the server replay handler: written on the body's
// thread, read once it has been joined.
std::vector<Bytes> g_atServer;
void ReplayAtServer(const uint8_t* m, int n) { g_atServer.emplace_back(m, m + n); }

CtrlServerDummyStep ServerStep(bool client, bool gate = false, Bytes message = {})
{
    CtrlServerDummyStep step;
    step.client = client;
    step.gate = gate;
    step.message = std::move(message);
    return step;
}

}  // namespace

TEST(ControlServerBody, DrainsTheServerQueueByTheDriversPolicy)
{
    struct Case {
        bool keepsWithoutClient;
        int perRound;
        std::vector<bool> client;
        int holdAt;
        std::vector<uint8_t> sent;  // tags, in order
        int left;                   // still queued at the end
    };
    const Case cases[] = {
        // ENet's policy: messages wait for a client, then go 2 a round here.
        {true, 2, {false, true, true}, -1, {'a', 'b', 'c'}, 0},
        // QuickNet's and TCP's: without a client they are dropped.
        {false, 0, {false, true}, -1, {}, 0},
        // A held message stays first and goes out in the next round.
        {true, 0, {true, true}, 1, {'a', 'b', 'c'}, 0},
        // One round of 2 leaves the third queued.
        {true, 2, {true}, -1, {'a', 'b'}, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ctrl_server_queue_init(0x10000, 516), 0);
        for (uint8_t tag : {'a', 'b', 'c'}) PushTagged(tag);
        std::vector<CtrlServerDummyStep> steps;
        for (bool client : c.client) steps.push_back(ServerStep(client));
        ctrl_server_dummy_script(steps, false, c.holdAt);
        CtrlServerDriver driver = ctrl_server_dummy_driver(CTRL_SERVER_DRIVER_ENET);
        driver.keepsWithoutClient = c.keepsWithoutClient;
        driver.sendPerRound = c.perRound;
        std::atomic<int> running{1};
        ctrl_server_config config;
        config.running = &running;
        ctrl_server_run(&driver, &config);
        std::vector<uint8_t> tags;
        for (const Bytes& m : ctrl_server_dummy_sent()) tags.push_back(m.back());
        EXPECT_EQ(tags, c.sent) << &c - cases;
        EXPECT_EQ(DropQueued(), c.left) << &c - cases;
        EXPECT_TRUE(ctrl_server_dummy_stopped());
        ctrl_server_queue_destroy();
    }
}

// The server body on the scripted driver with the policy of each real
// server transport: what was queued before a client came, how many
// messages a round sends, and the client's messages to the incoming path.
TEST(ControlServerBody, EachPolicyDrainsAsItsTransport)
{
    constexpr int kBurst = 600;  // more than ENet sends in a round
    struct Case {
        const CtrlServerDriver* like;
        int roundWithoutClient;  // what the driver's poll gives a round without a client
        bool earlyKept;          // the message queued before the client came goes out
        int firstRound;          // sent by the end of the client's first round
    };
    const Case cases[] = {
        // ENet: messages wait for a client, then go at most 500 a round.
        {&CTRL_SERVER_DRIVER_ENET, CTRL_SERVER_GOING, true, 500},
        // TCP: its poll pauses a round without a client, so they wait too.
        {&CTRL_SERVER_DRIVER_TCP, CTRL_SERVER_NEXT_ROUND, true, 1 + kBurst},
        // QuickNet: without a client they are dropped.
        {&CTRL_SERVER_DRIVER_QUICKNET, CTRL_SERVER_GOING, false, kBurst},
    };
    const Bytes fromClient{0x00, 0x05, 0x01, 0x00, 'k'};
    ctrl_server_set_replay_callback(ReplayAtServer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.like->name);
        g_atServer.clear();
        ASSERT_EQ(ctrl_server_queue_init((kBurst + 2) * (4 + 1026), 4), 0);
        PushTagged('e');
        CtrlServerDummyStep alone = ServerStep(false);
        alone.event = c.roundWithoutClient;
        ctrl_server_dummy_script({alone, ServerStep(true, true, fromClient), ServerStep(true, true)});
        const CtrlServerDriver driver = ctrl_server_dummy_driver(*c.like);
        std::atomic<int> running{1};
        ctrl_server_config config;
        config.running = &running;
        std::thread body([&] { ctrl_server_run(&driver, &config); });
        ASSERT_TRUE(wait_until([] { return ctrl_server_dummy_at_gate(); }, kWaitBound, std::chrono::milliseconds(2)));
        for (int i = 0; i < kBurst; i++) PushTagged('m');
        ctrl_server_dummy_release();
        ASSERT_TRUE(wait_until([] { return ctrl_server_dummy_steps_taken() == 2 && ctrl_server_dummy_at_gate(); },
                               kWaitBound, std::chrono::milliseconds(2)));
        EXPECT_EQ(int(ctrl_server_dummy_sent().size()), c.firstRound);
        ctrl_server_dummy_release();
        body.join();
        const std::vector<Bytes> sent = ctrl_server_dummy_sent();
        ASSERT_EQ(int(sent.size()), kBurst + (c.earlyKept ? 1 : 0));
        EXPECT_EQ(sent.front().back(), c.earlyKept ? 'e' : 'm');
        EXPECT_EQ(DropQueued(), 0);
        EXPECT_EQ(g_atServer, std::vector<Bytes>{fromClient});
        EXPECT_TRUE(ctrl_server_dummy_stopped());
        ctrl_server_queue_destroy();
    }
    ctrl_server_set_replay_callback(nullptr);
}

// The server body calls every entry as it is: the look-up gives each
// transport code its driver and leaves no entry of it unset.
TEST(ControlServerTable, EveryTransportCodeHasItsCompleteDriver)
{
    struct Case {
        int transport;
        const CtrlServerDriver* driver;
        const char* name;
    };
    const Case cases[] = {
        {CTRL_TRANSPORT_ENET, &CTRL_SERVER_DRIVER_ENET, "ctrl_server_thread_enet"},
        {CTRL_TRANSPORT_TCP, &CTRL_SERVER_DRIVER_TCP, "ctrl_server_thread_evpp"},
        {CTRL_TRANSPORT_QUICKNET, &CTRL_SERVER_DRIVER_QUICKNET, "ctrl_server_thread_quicknet"},
        {7, &CTRL_SERVER_DRIVER_QUICKNET, "ctrl_server_thread_quicknet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        const CtrlServerDriver* d = ctrl_server_driver(c.transport);
        EXPECT_EQ(d, c.driver);
        EXPECT_STREQ(d->name, c.name);
        using D = CtrlServerDriver;
        ExpectNoEntryUnset(*d, &D::start, &D::poll, &D::has_client, &D::send, &D::rest, &D::stop);
    }
}
