// The ENet control server against clients made directly on Debian's
// libenet over 127.0.0.1: the first peer becomes the client and its
// messages are dispatched, a second peer is refused and its going does not
// forget the client, the server queue reaches the client, and after the
// client leaves the next peer is accepted; a message queued while the
// server waits on ENet leaves at once. Also the server queue's wait, which
// must never miss a push.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "control/channel/ctrl_queue.h"
#include "network/ENetSupport.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_enet.h"
#include "common/wait_until.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

std::mutex g_lock;
std::vector<Bytes> g_replayed;  // guarded by g_lock; written on the server thread
int g_newClients = 0;           // guarded by g_lock

void Replay(const uint8_t* m, int n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_replayed.emplace_back(m, m + n);
}
void NewClient()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_newClients++;
}
size_t Replayed()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_replayed.size();
}

// A test-side ENet client, used only by the test thread.
class Peer {
public:
    // From `from` (any loopback address; the system picks the port).
    explicit Peer(uint16_t port, const char* from = "127.0.0.1")
    {
        ENetAddress local{};
        enet_address_set_host(&local, from);
        local.port = 0;
        host_ = enet_host_create(&local, 1, 2, 0, 0);
        // Announcing identifiers of its own, as the client's host does.
        if (host_) AsyncNet::enet_support_seed(host_);
        ENetAddress address{};
        enet_address_set_host(&address, "127.0.0.1");
        address.port = port;
        peer_ = enet_host_connect(host_, &address, 2, 0);
    }
    ~Peer()
    {
        if (host_) enet_host_destroy(host_);
    }
    // Services until an event of the type arrives (received data is kept).
    bool Await(ENetEventType type, int ms = int(kWaitBound.count()))
    {
        auto end = steady_clock::now() + milliseconds(ms);
        while (steady_clock::now() < end) {
            ENetEvent event{};
            if (enet_host_service(host_, &event, 20) <= 0) continue;
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                enet_packet_destroy(event.packet);
            }
            if (event.type == type) return true;
        }
        return false;
    }
    void Send(const Bytes& b)
    {
        enet_peer_send(peer_, 0, enet_packet_create(b.data(), b.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host_);
    }
    // Sends what the host holds (the acknowledgement that completes the
    // connection on the server's side, among others).
    void Flush() { enet_host_flush(host_); }
    void Leave()
    {
        enet_peer_disconnect(peer_, 0);
        Await(ENET_EVENT_TYPE_DISCONNECT);
    }
    // Gone without a word, as a client whose connection was broken by a
    // forged disconnect: the server still holds the connection.
    void Vanish()
    {
        enet_host_destroy(host_);
        host_ = nullptr;
    }
    std::vector<Bytes> received;

private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
};

// A free UDP port on loopback, found by binding port 0 with ENet itself.
uint16_t FreePort()
{
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    ENetHost* probe = enet_host_create(&address, 1, 1, 0, 0);
    uint16_t port = probe ? probe->address.port : 0;
    if (probe) enet_host_destroy(probe);
    return port;
}

template <class Pred>
bool Eventually(Pred pred)
{
    return wait_until(pred);
}

// The ENet control server on a free loopback port, on its own thread;
// stopped (run flag cleared, thread woken and joined) when it goes.
struct ServerThread {
    ServerThread()
    {
        config.port = FreePort();
        config.running = &running;
        if (config.port != 0) thread = std::thread(ctrl_server_thread_enet, &config);
    }
    ~ServerThread() { Stop(); }
    void Stop()
    {
        running = 0;
        ctrl_server_wakeup();
        if (thread.joinable()) thread.join();
    }
    uint16_t port() const { return uint16_t(config.port); }

    std::atomic<int> running{1};
    ctrl_server_config config;
    std::thread thread;
};

TEST(EnetServer, ServesOneClientAndRefusesOthers)
{
    ASSERT_EQ(enet_initialize(), 0);
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_server_queue_init(327680, 516), 0);
    ctrl_server_set_replay_callback(Replay);
    ctrl_server_set_new_client_callback(NewClient);
    ServerThread server;
    ASSERT_NE(server.port(), 0);

    Peer first(server.port());
    ASSERT_TRUE(first.Await(ENET_EVENT_TYPE_CONNECT));
    const Bytes key{0x00, 0x05, 0x01, 0x00, 0x2A};
    first.Send(key);
    first.Send({0x09});  // runt
    ASSERT_TRUE(Eventually([] { return Replayed() >= 1; }));

    {
        // A second peer from another address is turned away; its going
        // leaves the client in place.
        Peer second(server.port(), "127.0.0.2");
        second.Await(ENET_EVENT_TYPE_CONNECT);
        second.Send(key);  // not the client: dropped
        EXPECT_TRUE(second.Await(ENET_EVENT_TYPE_DISCONNECT));
    }
    first.Send(key);
    ASSERT_TRUE(Eventually([] { return Replayed() >= 2; }));

    // Host to client through the server queue.
    const Bytes title{0x00, 0x06, 0x0E, 0x00, 'o', 'k'};
    ASSERT_GT(ctrl_server_sendmsg(title.data(), int(title.size())), 0);
    if (first.received.empty()) first.Await(ENET_EVENT_TYPE_RECEIVE);
    EXPECT_EQ(first.received, std::vector<Bytes>{title});

    // The client leaves: the next peer is the new client.
    first.Leave();
    Peer third(server.port());
    ASSERT_TRUE(third.Await(ENET_EVENT_TYPE_CONNECT));
    third.Send(key);
    ASSERT_TRUE(Eventually([] { return Replayed() >= 3; }));

    server.Stop();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_replayed, (std::vector<Bytes>{key, key, key}));
        EXPECT_EQ(g_newClients, 2);
    }
    EXPECT_EQ(LogCapture::Count("discarding invalidate control packet: 1 < 2\n"), 1);
    EXPECT_EQ(LogCapture::Count("control server: a client is already served, new peer refused\n"), 1);
    EXPECT_EQ(LogCapture::Count("ctrl stream client disconnected.\n"), 1);
    EXPECT_EQ(LogCapture::Count("a new client connected from 127.0.0.1\n"), 2);
    EXPECT_EQ(LogCapture::Count("a new client connected from 127.0.0.2\n"), 1);
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_set_new_client_callback(nullptr);
}

// A client whose connection broke without the server hearing of it comes
// back from its address: the new connection replaces the stale one at once
// (the server would otherwise refuse it until ENet timed the stale one
// out), its messages are served and the server's reach it.
TEST(EnetServer, AClientConnectingAgainFromItsAddressReplacesItsStaleConnection)
{
    ASSERT_EQ(enet_initialize(), 0);
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_server_queue_init(327680, 516), 0);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_replayed.clear();
        g_newClients = 0;
    }
    ctrl_server_set_replay_callback(Replay);
    ctrl_server_set_new_client_callback(NewClient);
    ServerThread server;
    ASSERT_NE(server.port(), 0);

    const Bytes before{0x00, 0x05, 0x01, 0x00, 0x2A}, after{0x00, 0x05, 0x01, 0x00, 0x2B};
    Peer first(server.port());
    ASSERT_TRUE(first.Await(ENET_EVENT_TYPE_CONNECT));
    first.Send(before);
    ASSERT_TRUE(Eventually([] { return Replayed() >= 1; }));
    first.Vanish();

    Peer again(server.port());
    ASSERT_TRUE(again.Await(ENET_EVENT_TYPE_CONNECT));
    again.Send(after);
    ASSERT_TRUE(Eventually([] { return Replayed() >= 2; }));
    const Bytes title{0x00, 0x06, 0x0E, 0x00, 'o', 'k'};
    ASSERT_GT(ctrl_server_sendmsg(title.data(), int(title.size())), 0);
    if (again.received.empty()) {
        EXPECT_TRUE(again.Await(ENET_EVENT_TYPE_RECEIVE));
    }
    EXPECT_EQ(again.received, std::vector<Bytes>{title});

    server.Stop();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_replayed, (std::vector<Bytes>{before, after}));
        EXPECT_EQ(g_newClients, 2);
    }
    EXPECT_EQ(LogCapture::Count("control server: the client connected again, its earlier connection is dropped\n"), 1);
    EXPECT_EQ(LogCapture::Count("control server: a client is already served, new peer refused\n"), 0);
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_set_new_client_callback(nullptr);
}

// The server's wait on ENet is made far longer than the test's bound: a
// message can then only arrive in time when queueing it ends the wait, and
// only a wake-up lets the server see its cleared run flag. A queued message
// leaves from inside the next wait, so once the first has arrived the
// server is in that wait, and the second must end it.
TEST(EnetServer, AQueuedMessageEndsTheServiceWait)
{
    ASSERT_EQ(enet_initialize(), 0);
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_server_queue_init(327680, 516), 0);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_newClients = 0;
    }
    ctrl_server_set_new_client_callback(NewClient);
    ctrl_server_enet_set_service_wait(int(kWaitBound.count()) * 4);
    ServerThread server;
    ASSERT_NE(server.port(), 0);

    Peer client(server.port());
    EXPECT_TRUE(client.Await(ENET_EVENT_TYPE_CONNECT));
    client.Flush();
    // The server has taken the peer as its client once it reported it.
    EXPECT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> guard(g_lock);
        return g_newClients == 1;
    }));
    const Bytes first{0x00, 0x06, 0x0E, 0x00, 'o', 'k'}, second{0x00, 0x06, 0x0E, 0x00, 'o', 'n'};
    for (const Bytes& title : {first, second}) {
        EXPECT_GT(ctrl_server_sendmsg(title.data(), int(title.size())), 0);
        EXPECT_TRUE(client.Await(ENET_EVENT_TYPE_RECEIVE));
    }
    EXPECT_EQ(client.received, (std::vector<Bytes>{first, second}));

    server.Stop();
    ctrl_server_enet_set_service_wait(0);
    ctrl_server_set_new_client_callback(nullptr);
}

TEST(ServerQueueWait, APushIsNeverMissedAndAClearedFlagEndsTheWait)
{
    ASSERT_EQ(ctrl_server_queue_init(327680, 516), 0);
    std::atomic<int> running{1};
    const Bytes m{0x00, 0x04, 0xFE, 0x03};
    // Many rounds of a push racing the waiter's test: each wait must end
    // with the message, never hang.
    for (int round = 0; round < 200; round++) {
        std::thread producer([&] { ctrl_server_sendmsg(m.data(), int(m.size())); });
        void* slot = ctrl_server_queue_wait(&running, int(kWaitBound.count()));
        ASSERT_NE(slot, nullptr);
        ctrl_server_queue_release(slot);
        producer.join();
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(20));
        running = 0;
        ctrl_server_wakeup();
    });
    EXPECT_EQ(ctrl_server_queue_wait(&running, -1), nullptr);
    stopper.join();
}

}  // namespace
