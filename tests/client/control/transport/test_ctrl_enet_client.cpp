// The ENet control client against a server made directly on Debian's
// libenet over 127.0.0.1: the first connection sets the start result and
// reports 3, the host's messages reach the replay handler except runts,
// queued input reaches the host byte for byte, a disconnect is followed by
// a reconnection, a host that never answers fails the start on the 8th
// attempt, and input queued while the thread waits on ENet leaves at once.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_enet_client.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "common/wait_until.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/control_client.h"
#include "client/control/scripted_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// What the callbacks saw; written on the client's thread, read by the test.
std::mutex g_lock;
std::vector<Bytes> g_replayed;  // guarded by g_lock
std::vector<int> g_statuses;    // guarded by g_lock

void Replay(const uint8_t* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_replayed.emplace_back(message, message + length);
}
void Status(int status)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_statuses.push_back(status);
}
// Whether the start had failed when each failed attempt was logged. The
// client logs a failure just after it sets the result, so this tells which
// attempt failed the start whatever the test's thread was doing meanwhile.
ctrl_start_result* g_watched = nullptr;    // set before the client thread starts
std::vector<bool> g_setAtFailure;          // guarded by g_lock
void FailureSink(const char* format, ...)  // ctrl_log hands over the line as the format
{
    const std::string line = format;
    if (line.rfind("ctrl_client_thread_enet, enet_host_service failed", 0) != 0 || !g_watched) return;
    const bool set = g_watched->isSet();
    std::lock_guard<std::mutex> guard(g_lock);
    g_setAtFailure.push_back(set);
}
template <class Pred>
bool WaitFor(Pred pred)
{
    return wait_until_locked(g_lock, pred);
}

// A one-client ENet server on its own thread. Its host is touched only by
// that thread; the test posts work through `lock`-guarded `todo` and reads
// what arrived through `received` and `connects` under the same lock.
class TestServer {
public:
    // With `dropEveryone` each peer is disconnected as soon as it connects,
    // as a host does that still holds a stale connection of the client.
    explicit TestServer(bool dropEveryone = false) : dropEveryone_(dropEveryone)
    {
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = 0;
        // Room for the half-open peers a slow reconnection leaves behind: each
        // connect attempt the client gives up on holds a slot here until
        // libenet times it out.
        host_ = enet_host_create(&address, 8, 1, 0, 0);
        port = host_ ? host_->address.port : 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~TestServer()
    {
        stop_ = true;
        thread_.join();
        if (host_) enet_host_destroy(host_);
    }
    void Send(Bytes bytes)
    {
        Post([this, bytes] {
            if (peer_)
                enet_peer_send(peer_, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        });
    }
    void Disconnect()
    {
        Post([this] {
            if (peer_) enet_peer_disconnect(peer_, 0);
        });
    }

    uint16_t port = 0;
    std::mutex lock;
    std::vector<Bytes> received;  // guarded by lock
    int connects = 0;             // guarded by lock

private:
    void Post(std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard(lock);
        todo_.push_back(std::move(work));
    }
    void Run()
    {
        while (!stop_) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard<std::mutex> guard(lock);
                work.swap(todo_);
            }
            for (auto& w : work) w();
            enet_host_flush(host_);
            ENetEvent event{};
            if (enet_host_service(host_, &event, 10) <= 0) continue;
            std::lock_guard<std::mutex> guard(lock);
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                connects++;
                if (dropEveryone_) enet_peer_disconnect_now(event.peer, 0);
                else peer_ = event.peer;
            } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                peer_ = nullptr;
            }
        }
    }
    const bool dropEveryone_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;                 // server thread only
    std::vector<std::function<void()>> todo_;  // guarded by lock
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EnetClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(enet_initialize(), 0);
        ASSERT_TRUE(queue.made());
        ctrl_client_set_replay_callback(Replay);
        ctrl_set_status_function(Status);
        std::lock_guard<std::mutex> guard(g_lock);
        g_replayed.clear();
        g_statuses.clear();
        g_setAtFailure.clear();
    }
    void Start(uint16_t port)
    {
        client = std::make_unique<ControlClientThread>(port);
        g_watched = client->result.get();
        client->start(CTRL_TRANSPORT_ENET);
    }
    void Stop()
    {
        if (client) client->stop();
    }
    void TearDown() override
    {
        client.reset();
        ctrl_client_enet_set_service_wait(0);
        ctrl_client_set_replay_callback(nullptr);
        ctrl_set_status_function(nullptr);
    }
    LogCapture log{ctrl_set_log_function};
    ControlClientQueue queue;
    std::unique_ptr<ControlClientThread> client;
};

TEST_F(EnetClientTest, ConnectsExchangesMessagesAndReconnects)
{
    TestServer server;
    ASSERT_NE(server.port, 0);
    // Input queued before the connection is stale once it is made.
    ASSERT_GT(ctrl_client_sendmsg("\x00\x05\x01\x00z", 5), 0);
    Start(server.port);
    ASSERT_EQ(client->started.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(client->started.get(), 0);
    ASSERT_TRUE(WaitFor([] { return g_statuses.size() >= 2; }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_statuses, (std::vector<int>{CTRL_STATUS_THREAD_STARTED, CTRL_STATUS_CONNECTED}));
    }
    // ENet raises the server's connect event after the client's: until the
    // server has its peer, what it sends is dropped.
    ASSERT_TRUE(wait_until_locked(server.lock, [&] { return server.connects >= 1; }));

    // Host to client: a 1-byte runt is dropped, 2 bytes and more arrive whole.
    server.Send({0x7});
    server.Send({0x00, 0x02});
    server.Send({0x00, 0x06, 0x0E, 0x00, 'h', 'i'});
    ASSERT_TRUE(WaitFor([] { return g_replayed.size() >= 2; }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_replayed, (std::vector<Bytes>{{0x00, 0x02}, {0x00, 0x06, 0x0E, 0x00, 'h', 'i'}}));
    }
    EXPECT_EQ(LogCapture::Count("discarding runt control packet: 1 < 2\n"), 1);

    // Client to host: queued messages arrive in order, byte for byte.
    const Bytes first{0x00, 0x04, 0xFE, 0x03}, second{0x00, 0x05, 0xFE, 0x04, 60};
    ctrl_client_sendmsg(first.data(), int(first.size()));
    ctrl_client_sendmsg(second.data(), int(second.size()));
    auto arrived = [&](size_t n) {
        return wait_until_locked(server.lock, [&] { return server.received.size() >= n; });
    };
    ASSERT_TRUE(arrived(2));
    {
        std::lock_guard<std::mutex> guard(server.lock);
        EXPECT_EQ(server.received, (std::vector<Bytes>{first, second}));
    }

    // The host drops the connection: lost (4), then connected again (3).
    server.Disconnect();
    ASSERT_TRUE(WaitFor([] { return g_statuses.size() >= 4; }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_statuses[2], CTRL_STATUS_LOST);
        EXPECT_EQ(g_statuses[3], CTRL_STATUS_CONNECTED);
    }
    // The client reports CONNECTED from its own thread, which may be before
    // the server's thread has counted the connection.
    EXPECT_TRUE(wait_until_locked(server.lock, [&] { return server.connects >= 2; }));
    {
        std::lock_guard<std::mutex> guard(server.lock);
        EXPECT_EQ(server.connects, 2);
    }
    const Bytes third{0x00, 0x04, 0xFE, 0x03};
    ctrl_client_sendmsg(third.data(), int(third.size()));
    ASSERT_TRUE(arrived(3));

    Stop();
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_enet Disconnection succeeded."), 1);
}

// The thread's wait on ENet is made far longer than the test's bound: a
// message can then only arrive in time when queueing it ends the wait, and
// only a stop that wakes the thread lets it end. A queued message leaves
// from inside the next wait, so once the first has arrived the thread is
// in that wait, and the second must end it.
TEST_F(EnetClientTest, QueuedInputEndsTheServiceWait)
{
    TestServer server;
    ASSERT_NE(server.port, 0);
    ctrl_client_enet_set_service_wait(int(kWaitBound.count()) * 4);
    Start(server.port);
    ASSERT_EQ(client->started.wait_for(kWaitBound), std::future_status::ready);
    ASSERT_EQ(client->started.get(), 0);  // the queue was cleared for the connection before this
    const std::vector<Bytes> keys{{0x00, 0x05, 0x01, 0x00, 0x2A}, {0x00, 0x05, 0x01, 0x00, 0x2B}};
    for (size_t i = 0; i < keys.size(); i++) {
        ASSERT_GT(ctrl_client_sendmsg(keys[i].data(), int(keys[i].size())), 0);
        EXPECT_TRUE(wait_until_locked(server.lock, [&] { return server.received.size() > i; }));
    }
    Stop();
    std::lock_guard<std::mutex> guard(server.lock);
    EXPECT_EQ(server.received, keys);
}

// The host goes away without a word (its host destroyed, as when its
// process ends) while the client is connected: the client's ENet still
// holds the connection, and the stop's farewell gets no answer. The stop
// waits for it no longer than its bound, far within the program's.
TEST_F(EnetClientTest, AStopAfterTheHostWentAwayWaitsForItsFarewellOnlyWithinTheBound)
{
    auto server = std::make_unique<TestServer>();
    ASSERT_NE(server->port, 0);
    Start(server->port);
    ASSERT_EQ(client->started.wait_for(kWaitBound), std::future_status::ready);
    ASSERT_EQ(client->started.get(), 0);
    server.reset();
    const auto stopped = steady_clock::now();
    Stop();
    const auto took = duration_cast<milliseconds>(steady_clock::now() - stopped);
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_enet enet_peer_disconnect"), 1);
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_enet force enet_peer_reset"), 1);
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_enet exit"), 1);
    EXPECT_LT(took.count(), CTRL_STOP_FLUSH_MS + 1500) << "the farewell outlasted the stop's bound";
}

TEST_F(EnetClientTest, HostThatNeverAnswersFailsTheStartOnTheEighthAttempt)
{
    // A bound UDP port that reads nothing: every attempt waits its second out.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

    ctrl_set_log_function(FailureSink);  // the capture's destructor unsets it
    Start(ntohs(address.sin_port));
    ASSERT_EQ(client->started.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(client->started.get(), -1);
    ASSERT_TRUE(WaitFor([] { return g_setAtFailure.size() >= 8; }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const std::vector<bool> firstEight(g_setAtFailure.begin(), g_setAtFailure.begin() + 8);
        EXPECT_EQ(firstEight, (std::vector<bool>{false, false, false, false, false, false, false, true}));
    }
    Stop();
    close(silent);
}

// A host that drops every connection at once (one that still holds a
// stale connection of this client and refuses the new one): each
// reconnection waits out its pause on the back-off clock, 100 ms doubling
// to 2 s, so the attempts the host sees are bounded by the pauses instead
// of running as fast as the loopback answers.
TEST_F(EnetClientTest, AHostDroppingEveryConnectionIsRetriedOnTheBackOffSchedule)
{
    ScriptedClockInstalled time;
    TestServer server(/*dropEveryone*/ true);
    ASSERT_NE(server.port, 0);
    Start(server.port);
    const std::vector<int> doubling{100, 200, 400, 800, 1600, 2000, 2000};
    const std::string prefix = "ctrl_client_thread_enet: next connection attempt in ";
    std::vector<int> waits;
    auto connects = [&] {
        std::lock_guard<std::mutex> guard(server.lock);
        return server.connects;
    };
    // Without pauses the host would see dozens of attempts in a blink.
    const int storm = 50;
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& line : LogCapture::Take())
            if (line.rfind(prefix, 0) == 0) waits.push_back(std::stoi(line.substr(prefix.size())));
        return waits.size() >= doubling.size() || connects() >= storm;
    }));
    Stop();
    ASSERT_GE(waits.size(), doubling.size());
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + long(doubling.size())), doubling);
    // Every attempt but the first came after its pause.
    for (const std::string& line : LogCapture::Take())
        if (line.rfind(prefix, 0) == 0) waits.push_back(std::stoi(line.substr(prefix.size())));
    EXPECT_LE(connects(), int(waits.size()) + 1);
    EXPECT_GE(connects(), int(doubling.size()));
}

}  // namespace
