// The control thread's one body on the scripted driver, with the policy of
// each real transport: the statuses, the start result, input queued before
// the first connection and during a loss, the drain of the client queue,
// host messages to the one replay handler, and the counted failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "control/fakes/ctrl_client_dummy.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/scripted_clock.h"
#include "common/no_threads_child.h"
#include "common/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

std::mutex g_lock;
std::vector<int> g_statuses;    // guarded by g_lock
std::vector<Bytes> g_replayed;  // guarded by g_lock

void Status(int status)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_statuses.push_back(status);
}
void Replay(const uint8_t* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_replayed.emplace_back(message, message + length);
}
std::vector<int> Statuses()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_statuses;
}
template <class Pred>
bool WaitFor(Pred pred)
{
    return wait_until(pred, kWaitBound, milliseconds(2));
}
Bytes Message(uint8_t tag) { return Bytes{0x00, 0x05, 0x01, 0x00, tag}; }
void Push(const Bytes& m) { ASSERT_GT(ctrl_client_sendmsg(m.data(), int(m.size())), 0); }
CtrlDummyStep Step(int event, bool gate = false, Bytes message = {})
{
    CtrlDummyStep step;
    step.event = event;
    step.gate = gate;
    step.message = std::move(message);
    return step;
}

class ControlBody : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_statuses.clear();
            g_replayed.clear();
        }
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        ctrl_set_status_function(Status);
        ctrl_client_set_replay_callback(Replay);
        config_.servername = "127.0.0.1";
        config_.ctrlport = 20000;
        config_.controlEnabled = &enabled_;
    }
    void TearDown() override
    {
        Stop();
        ctrl_set_status_function(nullptr);
        ctrl_client_set_replay_callback(nullptr);
        ctrl_client_queue_destroy();
    }
    void Start(const CtrlClientDriver& like, std::vector<CtrlDummyStep> steps, bool startFails = false)
    {
        ctrl_dummy_script(std::move(steps), startFails);
        driver_ = ctrl_dummy_driver(like);
        enabled_ = 1;
        result_ = std::make_shared<ctrl_start_result>();
        started_ = result_->future().share();
        if (driver_.handsOver) ctrl_set_retry_flag(0);
        thread_ = std::thread([this] {
            ctrl_client_run(&driver_, &config_, result_, 0);
            ctrl_client_join_handovers();
        });
    }
    void Stop()
    {
        enabled_ = 0;
        ctrl_client_wakeup();
        if (thread_.joinable()) thread_.join();
    }
    // -99 while unset.
    int Result() { return started_.wait_for(seconds(0)) == std::future_status::ready ? started_.get() : -99; }
    bool AtGate()
    {
        return WaitFor([] { return ctrl_dummy_at_gate(); });
    }

    // Attempts after failures and losses wait on this clock, which the
    // waits themselves move on.
    ScriptedClockInstalled time_;
    CtrlClientDriver driver_{};
    ctrl_config config_;
    std::atomic<int> enabled_{0};
    std::shared_ptr<ctrl_start_result> result_;
    std::shared_future<int> started_;
    std::thread thread_;
};

TEST_F(ControlBody, EachPolicyReportsClearsAndDrainsAsItsTransport)
{
    struct Case {
        const CtrlClientDriver* like;
        std::vector<int> statuses;
        int result;                 // -99: the start-up does not wait for this transport
        std::vector<uint8_t> sent;  // tags of the messages that reached the link
    };
    const Case cases[] = {
        {&CTRL_DRIVER_ENET, {0, 3, 4, 3}, 0, {'M', 'N'}},
        // TCP: no statuses, no start result, and input queued before the
        // first connection goes out.
        {&CTRL_DRIVER_TCP, {}, -99, {'E', 'M', 'N'}},
        // QuickNet hands the loss over to a fresh body.
        {&CTRL_DRIVER_QUICKNET, {0, 1, 3, 4, 0, 2, 3}, 0, {'M', 'N'}},
    };
    const Bytes host{0x00, 0x06, 0x0E, 0x00, 'h', 'i'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.like->name);
        if (&c != &cases[0]) SetUp();
        Start(*c.like, {Step(CTRL_LINK_WAITING, true), Step(CTRL_LINK_CONNECTED, false, host),
                        Step(CTRL_LINK_IDLE, true), Step(CTRL_LINK_LOST), Step(CTRL_LINK_WAITING, true),
                        Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_IDLE, true)});
        ASSERT_TRUE(AtGate());
        Push(Message('E'));  // before the first connection
        ctrl_dummy_release();
        ASSERT_TRUE(WaitFor([] { return ctrl_dummy_steps_taken() == 2 && ctrl_dummy_at_gate(); }));
        Push(Message('M'));  // while connected
        ctrl_dummy_release();
        ASSERT_TRUE(WaitFor([] { return ctrl_dummy_steps_taken() == 4 && ctrl_dummy_at_gate(); }));
        Push(Message('R'));  // while the connection is down: stale once it is back
        ctrl_dummy_release();
        ASSERT_TRUE(WaitFor([] { return ctrl_dummy_steps_taken() == 6 && ctrl_dummy_at_gate(); }));
        Push(Message('N'));
        ctrl_dummy_release();
        ASSERT_TRUE(
            WaitFor([&] { return ctrl_dummy_sent().size() >= c.sent.size() && ctrl_client_queue_peek() == nullptr; }));
        Stop();
        std::vector<uint8_t> tags;
        for (const Bytes& m : ctrl_dummy_sent()) tags.push_back(m.back());
        EXPECT_EQ(tags, c.sent);
        EXPECT_EQ(Statuses(), c.statuses);
        EXPECT_EQ(Result(), c.result);
        EXPECT_EQ(g_replayed, std::vector<Bytes>{host});
        EXPECT_TRUE(ctrl_dummy_stopped());
        TearDown();
    }
}

TEST_F(ControlBody, FailedAttemptsFailTheStartOrGiveUpAtTheDriversCount)
{
    std::vector<CtrlDummyStep> first(7, Step(CTRL_LINK_ATTEMPT_FAILED));
    first.push_back(Step(CTRL_LINK_ATTEMPT_FAILED, true));
    std::vector<CtrlDummyStep> again{Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST)};
    again.insert(again.end(), 59, Step(CTRL_LINK_ATTEMPT_FAILED));
    again.push_back(Step(CTRL_LINK_ATTEMPT_FAILED, true));
    again.push_back(Step(CTRL_LINK_ATTEMPT_FAILED));
    struct Case {
        const CtrlClientDriver* like;
        std::vector<CtrlDummyStep> steps;
        std::vector<int> atGate, after;
        int resultAtGate, result;
    };
    const Case cases[] = {
        // ENet: the 8th failed attempt before a connection fails the start.
        {&CTRL_DRIVER_ENET, first, {0}, {0}, -99, -1},
        // ENet after a connection: the 60th failure and every later one give up.
        {&CTRL_DRIVER_ENET, again, {0, 3, 4}, {0, 3, 4, 5, 5}, 0, 0},
        // QuickNet: the first failure reports the loss and fails the start.
        {&CTRL_DRIVER_QUICKNET,
         {Step(CTRL_LINK_WAITING, true), Step(CTRL_LINK_ATTEMPT_FAILED)},
         {0, 1},
         {0, 1, 4},
         -99,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.like->name);
        if (&c != &cases[0]) SetUp();
        const int steps = int(c.steps.size());
        Start(*c.like, c.steps);
        ASSERT_TRUE(AtGate());
        EXPECT_EQ(Statuses(), c.atGate);
        EXPECT_EQ(Result(), c.resultAtGate);
        ctrl_dummy_release();
        ASSERT_TRUE(WaitFor([&] { return ctrl_dummy_steps_taken() == steps && Statuses().size() == c.after.size(); }));
        ASSERT_TRUE(WaitFor([&] { return started_.wait_for(seconds(0)) == std::future_status::ready; }));
        Stop();
        EXPECT_EQ(Statuses(), c.after);
        EXPECT_EQ(started_.get(), c.result);
        TearDown();
    }
}

TEST_F(ControlBody, ATransportThatCannotStartOrConnectEndsTheBody)
{
    // Cannot start: the start fails with a loss, and nothing is left to stop.
    Start(CTRL_DRIVER_ENET, {}, true);
    thread_.join();
    EXPECT_EQ(Statuses(), (std::vector<int>{0, 4}));
    EXPECT_EQ(Result(), -1);
    EXPECT_FALSE(ctrl_dummy_stopped());
    TearDown();

    // No attempt possible after a connection: lost, then given up; the body
    // ends on its own and stops its link.
    SetUp();
    Start(CTRL_DRIVER_ENET, {Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST), Step(CTRL_LINK_CANNOT_CONNECT)});
    thread_.join();
    EXPECT_EQ(Statuses(), (std::vector<int>{0, 3, 4, 4, 5}));
    EXPECT_EQ(Result(), 0);
    EXPECT_TRUE(ctrl_dummy_stopped());
}

// Connections the host drops at once: each reconnection waits out a pause
// twice the last, up to 2 s, whether the driver reconnects in its polls
// (ENet) or hands over to a fresh thread (QuickNet); failed attempts count
// as such drops; a connection that stood 2 s starts the schedule over.
TEST_F(ControlBody, ReconnectionsBackOffUntilAConnectionStands)
{
    const std::vector<int> doubling{100, 200, 400, 800, 1600, 2000, 2000};
    struct Case {
        const CtrlClientDriver* like;
        bool failedAttempts;  // the drops are failed attempts rather than losses
    };
    const Case cases[] = {{&CTRL_DRIVER_ENET, false}, {&CTRL_DRIVER_ENET, true}, {&CTRL_DRIVER_QUICKNET, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.like->name) + (c.failedAttempts ? " failed attempts" : " losses"));
        if (&c != &cases[0]) SetUp();
        LogCapture log{ctrl_set_log_function};
        std::vector<CtrlDummyStep> steps{Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST)};
        for (size_t i = 1; i < doubling.size(); i++) {
            if (c.failedAttempts) steps.push_back(Step(CTRL_LINK_ATTEMPT_FAILED));
            else steps.insert(steps.end(), {Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST)});
        }
        // Standing at the gate while the test lets 2 s pass: a good one.
        steps.insert(steps.end(), {Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_IDLE, true), Step(CTRL_LINK_LOST),
                                   Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST)});
        const int total = int(steps.size());
        Start(*c.like, steps);
        ASSERT_TRUE(AtGate());
        time_.clock.Advance(kCtrlGoodConnectionMs);
        ctrl_dummy_release();
        ASSERT_TRUE(WaitFor([&] { return ctrl_dummy_steps_taken() >= total; }));
        const std::string prefix = std::string(c.like->name) + ": next connection attempt in ";
        std::vector<int> waits;
        auto announced = [&] {
            waits.clear();
            for (const std::string& line : LogCapture::Take()) {
                if (line.rfind(prefix, 0) == 0) waits.push_back(std::stoi(line.substr(prefix.size())));
            }
            return waits;
        };
        std::vector<int> expected = doubling;
        expected.push_back(100);  // after the good one: at once, then the first pause again
        std::vector<int> seen;
        ASSERT_TRUE(WaitFor([&] {
            std::vector<int> more = announced();
            seen.insert(seen.end(), more.begin(), more.end());
            return seen.size() >= expected.size();
        }));
        Stop();
        EXPECT_EQ(seen, expected);
        TearDown();
    }
}

// A stop while a connection stands: what was queued after the round's
// drain (the cancel of a file prompt the stop closed) goes out before the
// driver's stop.
TEST_F(ControlBody, AStopSendsWhatWasQueuedForAStandingConnection)
{
    Start(CTRL_DRIVER_ENET, {Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_WAITING, true)});
    ASSERT_TRUE(AtGate());
    Push(Message('C'));
    enabled_ = 0;
    ctrl_dummy_release();
    Stop();
    ASSERT_EQ(ctrl_dummy_sent().size(), 1u);
    EXPECT_EQ(ctrl_dummy_sent()[0].back(), 'C');
    EXPECT_TRUE(ctrl_dummy_stopped());
}

// A loss whose fresh body the system has no thread for: the channel gives
// up (status 5, whose toast ends the run) instead of ending the program.
TEST_F(ControlBody, AHandOverWithoutAThreadGivesUp)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    ctrl_dummy_script({Step(CTRL_LINK_CONNECTED), Step(CTRL_LINK_LOST)});
    driver_ = ctrl_dummy_driver(CTRL_DRIVER_QUICKNET);
    enabled_ = 1;
    ctrl_set_retry_flag(0);
    const int status = RunWithoutThreads([this] {
        ctrl_client_run(&driver_, &config_, std::make_shared<ctrl_start_result>(), 0);
        return Statuses() == std::vector<int>{0, 1, 3, 4, 5} ? 1 : 0;
    });
    EXPECT_EQ(status, 1);
    enabled_ = 0;
}

}  // namespace
