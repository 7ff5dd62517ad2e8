// The QuickNet control client thread on a scripted endpoint (the "dummy
// driver" of the link interface): the statuses and hand-overs after a loss
// and after a network change, a reconnection that gives up or retries,
// a failed first connection, host messages larger than the receive buffer,
// a host that acknowledges nothing, and a shutdown that waits for whichever
// thread is current.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_quicknet_client.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "session/base/network_change.h"
#include "network/WakeSignal.h"
#include "common/wait_until.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/control_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// How each endpoint the thread makes behaves, by the order they are made.
// Endpoints run on the QuickNet threads; the test reads and changes the
// script under `g_lock`.
struct LinkPlan {
    int connectAfter = 1;   // updates until connected; -1: the attempt fails
    int dropAfter = -1;     // updates while connected until the session is lost; -1: never
    bool sleepsOn = false;  // a wait goes on until its wake signal (or the test ends), as a socket wait with no traffic
};

std::mutex g_lock;
std::vector<LinkPlan> g_plans;        // guarded by g_lock; the last one repeats
int g_made = 0;                       // guarded by g_lock
int g_alive = 0;                      // guarded by g_lock
bool g_tornDown = false;              // guarded by g_lock
int g_callsAfterTeardown = 0;         // guarded by g_lock
std::deque<Bytes> g_inbound;          // guarded by g_lock: host messages for the connected endpoint
std::vector<Bytes> g_sent;            // guarded by g_lock
std::vector<int> g_sentChannels;      // guarded by g_lock
std::vector<int> g_statuses;          // guarded by g_lock
std::vector<Bytes> g_replayed;        // guarded by g_lock
std::vector<std::string> g_connects;  // guarded by g_lock: "host:port timeout"
bool g_retryOnConnect = false;        // guarded by g_lock: ask for retries once connected
bool g_endWaits = false;              // guarded by g_lock: every wait returns
// A host that acknowledges nothing: each message sent stays waiting in the
// session, and a send is refused, as the session does, once `limit` wait.
bool g_holdsAcks = false;  // guarded by g_lock
int g_waiting = 0;         // guarded by g_lock
int g_peakWaiting = 0;     // guarded by g_lock
// How often a sleeping wait looks at g_endWaits.
constexpr int kSleepSliceMs = 10;

class ScriptedLink : public CtrlQuicknetLink {
public:
    ScriptedLink()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        plan_ = g_plans.empty() ? LinkPlan() : g_plans[size_t(std::min(g_made, int(g_plans.size()) - 1))];
        g_made++;
        g_alive++;
    }
    ~ScriptedLink() override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_alive--;
    }
    void SetKeepalive(int) override { touch(); }
    void SetTimeout(int, int connectMs) override
    {
        touch();
        timeout_ = connectMs;
    }
    bool Connect(const char* host, int port) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_connects.push_back(std::string(host) + ":" + std::to_string(port) + " " + std::to_string(timeout_));
        state_ = 1;
        return true;
    }
    int SetOptions(const char*) override { return 0; }
    void Update() override
    {
        touch();
        updates_++;
        if (state_ == 1 && plan_.connectAfter >= 0 && updates_ >= plan_.connectAfter) {
            state_ = 4;
            updates_ = 0;
        } else if (state_ == 1 && plan_.connectAfter < 0 && updates_ >= 3) {
            state_ = 5;
        } else if (state_ == 4 && plan_.dropAfter >= 0 && updates_ >= plan_.dropAfter) {
            state_ = 5;
        }
    }
    bool IsConnected() override { return state_ == 4; }
    int GetStatus() override { return state_; }
    int Recv(int* channel, void* buffer, int size) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (state_ != 4 || g_inbound.empty()) return -1;
        const Bytes& m = g_inbound.front();
        if (buffer == nullptr) return int(m.size());
        if (size < int(m.size())) return -2;
        std::copy(m.begin(), m.end(), static_cast<uint8_t*>(buffer));
        *channel = 1;
        const int n = int(m.size());
        g_inbound.pop_front();
        return n;
    }
    bool Send(int channel, const void* bytes, int length, int limit) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_holdsAcks) {
            if (limit > 0 && g_waiting >= limit) return false;
            g_peakWaiting = std::max(g_peakWaiting, ++g_waiting);
        }
        g_sent.emplace_back(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
        g_sentChannels.push_back(channel);
        return true;
    }
    // As the real endpoint: ends when the signal is raised and clears it
    // (poll ignores the descriptor -1 of a missing signal).
    void Wait(int ms, AsyncNet::WakeSignal* wake) override
    {
        pollfd signal{wake != nullptr ? wake->fd() : -1, POLLIN, 0};
        if (!plan_.sleepsOn) {
            poll(&signal, 1, ms);
        } else {
            while (poll(&signal, 1, kSleepSliceMs) == 0 && !endWaits()) {
            }
        }
        if (signal.revents & POLLIN) wake->Clear();
    }
    void Disconnect() override
    {
        touch();
        if (state_ != 5) state_ = 0;
    }

private:
    static bool endWaits()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_endWaits;
    }
    void touch()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_tornDown) g_callsAfterTeardown++;
    }
    LinkPlan plan_;
    int state_ = 0;
    int updates_ = 0;
    int timeout_ = 0;
};

std::unique_ptr<CtrlQuicknetLink> MakeLink() { return std::unique_ptr<CtrlQuicknetLink>(new ScriptedLink()); }

void Status(int status)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_statuses.push_back(status);
    // On the control thread: after it has cleared the flag, before the session can drop.
    if (status == CTRL_STATUS_CONNECTED && g_retryOnConnect) ctrl_set_retry_flag(1);
}
void Replay(const uint8_t* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_replayed.emplace_back(message, message + length);
}

template <class Pred>
bool WaitFor(Pred pred)
{
    return wait_until_locked(g_lock, pred);
}

Bytes Message(size_t size, uint8_t type)
{
    Bytes m(size, uint8_t(size));
    m[0] = uint8_t(size >> 8);
    m[1] = uint8_t(size);
    m[2] = type;
    return m;
}

// The control thread as the start-up runs it with transport 2, on a
// scripted endpoint; stop() is the shutdown's clear-wake-join.
class QuicknetClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_plans.clear();
            g_made = g_alive = g_callsAfterTeardown = 0;
            g_tornDown = false;
            g_inbound.clear();
            g_sent.clear();
            g_sentChannels.clear();
            g_statuses.clear();
            g_replayed.clear();
            g_connects.clear();
            g_retryOnConnect = false;
            g_endWaits = false;
            g_holdsAcks = false;
            g_waiting = g_peakWaiting = 0;
        }
        queue_.emplace();
        ASSERT_TRUE(queue_->made());
        ctrl_client_quicknet_set_link_factory(MakeLink);
        ctrl_set_status_function(Status);
        ctrl_client_set_replay_callback(Replay);
    }
    void TearDown() override
    {
        stop();
        client_.reset();
        ctrl_client_quicknet_set_link_factory(nullptr);
        ctrl_set_status_function(nullptr);
        ctrl_client_set_replay_callback(nullptr);
        queue_.reset();
    }
    void start(std::vector<LinkPlan> plans)
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_plans = std::move(plans);
        }
        client_.emplace(20000);
        client_->start(CTRL_TRANSPORT_QUICKNET);
    }
    void stop()
    {
        if (!client_) return;
        client_->requestStop();
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_endWaits = true;
        }
        client_->join();
        std::lock_guard<std::mutex> guard(g_lock);
        g_tornDown = true;
    }
    int startResult()
    {
        return client_->started.wait_for(kWaitBound) == std::future_status::ready ? client_->started.get() : -99;
    }
    std::vector<int> statuses()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_statuses;
    }

    std::optional<ControlClientQueue> queue_;
    std::optional<ControlClientThread> client_;
};

TEST_F(QuicknetClient, CarriesMessagesBothWaysOnChannelOne)
{
    LogCapture logs{ctrl_set_log_function};
    start({{1, -1}});
    ASSERT_EQ(startResult(), 0);
    // Messages queued before the connection were cleared; these go out.
    const Bytes key = Message(19, 1);
    ASSERT_GT(ctrl_client_sendmsg(key.data(), int(key.size())), 0);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_inbound.push_back(Message(8, 11));
    }
    ASSERT_TRUE(WaitFor([] { return !g_sent.empty() && !g_replayed.empty(); }));
    stop();
    EXPECT_EQ(g_sent, std::vector<Bytes>{key});
    EXPECT_EQ(g_sentChannels, std::vector<int>{1});
    // The handler gets the length received, not the buffer's.
    EXPECT_EQ(g_replayed, std::vector<Bytes>{Message(8, 11)});
    EXPECT_EQ(g_statuses,
              (std::vector<int>{CTRL_STATUS_THREAD_STARTED, CTRL_STATUS_FIRST_ATTEMPT, CTRL_STATUS_CONNECTED}));
    EXPECT_EQ(g_connects, std::vector<std::string>{"127.0.0.1:20000 8000"});
    EXPECT_EQ(logs.Count("ctrl_client_thread_quicknet: new connect:127.0.0.1:20000, timeout=8000\n"), 1);
    EXPECT_EQ(logs.Count("ctrl_client_thread_quicknet: status change:127.0.0.1:20000 connect sucess \n"), 1);
    EXPECT_EQ(g_alive, 0);
}

// The thread sleeps on its socket between rounds; a message queued then
// must end that sleep and leave, not wait for traffic or a time-out: the
// sleep watches the client queue's signal. Each message in turn, so that a
// second one after a round (which cleared the signal) is news again.
TEST_F(QuicknetClient, AQueuedMessageEndsTheSocketWaitAndLeaves)
{
    LinkPlan sleeper;
    sleeper.sleepsOn = true;
    start({sleeper});
    ASSERT_EQ(startResult(), 0);
    std::vector<Bytes> queued;
    for (uint8_t i = 0; i < 3; i++) {
        queued.push_back(Message(19, uint8_t(1 + i)));
        ASSERT_GT(ctrl_client_sendmsg(queued.back().data(), int(queued.back().size())), 0);
        ASSERT_TRUE(WaitFor([&] { return g_sent.size() == queued.size(); })) << int(i);
    }
    stop();
    EXPECT_EQ(g_sent, queued);
}

// A host that acknowledges nothing while input keeps coming: at most 256
// messages wait in the session; the rest wait in the client queue, which
// fills and refuses instead of the session taking everything; once the
// host acknowledges, every message the queue took goes out, in order.
TEST_F(QuicknetClient, MessagesTheHostDoesNotAcknowledgeWaitInTheQueueBeyondTheSessionsLimit)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_holdsAcks = true;
    }
    start({{1, -1}});
    ASSERT_EQ(startResult(), 0);
    const int most = 5000;
    std::vector<Bytes> queued;
    for (int i = 0; i < most; i++) {
        Bytes m = Message(19, 1);
        m[4] = uint8_t(i);
        m[5] = uint8_t(i >> 8);
        if (ctrl_client_sendmsg_wait(m.data(), int(m.size()), 200) == 0) break;
        queued.push_back(m);
    }
    ASSERT_LT(int(queued.size()), most) << "the session took every message for a host that acknowledges none";
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_LE(g_peakWaiting, 256);
        g_holdsAcks = false;
    }
    ASSERT_TRUE(WaitFor([&] { return g_sent.size() == queued.size(); }));
    stop();
    EXPECT_EQ(g_sent, queued);
}

TEST_F(QuicknetClient, NetworkChangeHandsOverAndReportsBothStages)
{
    const std::string log = fixtures::captureLog([this] {
        start({{1, -1}});
        ASSERT_EQ(startResult(), 0);
        // The start-up registered the control client in the registry.
        NetworkChangeNotifyToRegister();
        // Back to quiet once the new thread has connected.
        ASSERT_TRUE(
            WaitFor([] { return g_made == 2 && g_statuses.size() == 7 && ctrl_client_network_change_state() == 0; }));
        stop();
    });
    EXPECT_EQ(statuses(), (std::vector<int>{0, 1, 3, CTRL_STATUS_LOST, CTRL_STATUS_THREAD_STARTED,
                                            CTRL_STATUS_RECONNECT_THREAD, CTRL_STATUS_CONNECTED}));
    EXPECT_EQ(g_connects, (std::vector<std::string>{"127.0.0.1:20000 8000", "127.0.0.1:20000 60000"}));
    const size_t first = log.find("NetworkChangeProcessCallback type:1 stage:1 result:1");
    const size_t second = log.find("NetworkChangeProcessCallback type:1 stage:2 result:1");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
}

TEST_F(QuicknetClient, LostSessionReconnectsAndAFailedReconnectionGivesUpOrRetries)
{
    struct Case {
        int retry;
        std::vector<int> tail;  // statuses after the first connection
        int endpoints;          // made before the thread stops
    };
    const std::vector<Case> cases = {
        // Retry flag clear: the second attempt fails, reports 4 and 5, and no
        // third thread starts.
        {0, {4, 0, 2, 4, 5}, 2},
        // Retry flag set: the failed attempt hands over to a third, which connects.
        {1, {4, 0, 2, 4, 4, 0, 2, 3}, 3},
    };
    for (const Case& c : cases) {
        if (&c != &cases.front()) SetUp();
        // The control thread clears the flag as it starts; a launcher may set
        // it. Set from the status callback, it is set before the loss.
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_retryOnConnect = c.retry != 0;
        }
        start({{1, 3}, {-1, -1}, {1, -1}});
        ASSERT_EQ(startResult(), 0);
        std::vector<int> expected = {0, 1, 3};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_TRUE(WaitFor([&] { return g_statuses.size() >= expected.size(); })) << c.retry;
        std::this_thread::sleep_for(milliseconds(300));
        stop();
        EXPECT_EQ(statuses(), expected) << c.retry;
        EXPECT_EQ(g_made, c.endpoints) << c.retry;
        TearDown();
    }
}

TEST_F(QuicknetClient, FailedFirstConnectionFailsTheStart)
{
    start({{-1, -1}});
    EXPECT_EQ(startResult(), -1);
    stop();
    EXPECT_EQ(g_made, 1);
}

TEST_F(QuicknetClient, HostMessagesLargerThanTheBufferAreTakenWholeOrDroppedWithoutBlocking)
{
    LogCapture logs{ctrl_set_log_function};
    start({{1, -1}});
    ASSERT_EQ(startResult(), 0);
    const Bytes large = Message(3000, 14), largest = Message(size_t(kCtrlQuicknetLargestMessage), 14),
                tooLarge = Message(70000, 14), small = Message(8, 11);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_inbound = {large, tooLarge, largest, small};
    }
    ASSERT_TRUE(WaitFor([] { return g_replayed.size() == 3; })) << g_replayed.size();
    stop();
    EXPECT_EQ(g_replayed, (std::vector<Bytes>{large, largest, small}));
    EXPECT_EQ(logs.Count("ctrl_client_thread_quicknet: host message of 70000 bytes is larger than 65535, dropped\n"),
              1);
}

TEST_F(QuicknetClient, ShutdownWaitsForTheCurrentThreadAndNothingRunsAfterIt)
{
    // Every session is lost after a few rounds, so threads keep handing over.
    start({{1, 2}});
    ctrl_set_retry_flag(1);
    ASSERT_TRUE(WaitFor([] { return g_made >= 5; }));
    stop();
    const int made = g_made;
    EXPECT_EQ(g_alive, 0);
    std::this_thread::sleep_for(milliseconds(300));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_made, made);
    EXPECT_EQ(g_callsAfterTeardown, 0);
}

}  // namespace
