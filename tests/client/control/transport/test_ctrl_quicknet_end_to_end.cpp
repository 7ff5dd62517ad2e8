// The control channel over QuickNet on 127.0.0.1, both ends real: the
// control thread as the start-up runs it with transport 2 against the
// QuickNet control server thread. Input goes up and host messages come
// down; a network change reports its statuses, reconnects on a new session
// and the channel carries messages again. Then a bare QuickNet server as
// the host: a message larger than the client's first receive buffer arrives
// whole, one beyond the largest is dropped, and neither holds up the next.
// And what the stop queued last reaches the host before the session closes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/wait_until.h"
#include "common/free_port.h"
#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_quicknet_client.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_drivers.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_quicknet.h"
#include "session/base/network_change.h"
#include "quicknet/QuickServer.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/control_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// What each end received; written on the transport threads, read by the test.
std::mutex g_lock;
std::vector<Bytes> g_atHost;    // guarded by g_lock
std::vector<Bytes> g_atClient;  // guarded by g_lock
std::vector<int> g_statuses;    // guarded by g_lock
std::atomic<int> g_sessions{0};

void AtHost(const uint8_t* m, int n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_atHost.emplace_back(m, m + n);
}
void AtClient(const uint8_t* m, int n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_atClient.emplace_back(m, m + n);
}
void Status(int s)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_statuses.push_back(s);
}

template <class Pred>
bool WaitFor(Pred pred)
{
    return wait_until_locked(g_lock, pred);
}

// A key message whose key code is `n`.
Bytes Key(uint8_t n) { return Bytes{0, 19, 1, 0, 1, 0, 0, 0, 4, 0, 0, 0, n, 0, 0, 0, 0, 0, 0}; }
// A title message of `size` bytes.
Bytes Title(size_t size)
{
    Bytes m(size, 'a');
    m[0] = uint8_t(size >> 8);
    m[1] = uint8_t(size);
    m[2] = 14;
    m[3] = 0;
    return m;
}

// The host side's QuickNet control server thread on 127.0.0.1:`port`.
struct ServerThread {
    std::atomic<int> running{1};
    ctrl_server_config config;
    std::thread thread;

    explicit ServerThread(int port)
    {
        config.port = uint16_t(port);
        config.running = &running;
        thread = std::thread(ctrl_server_thread_quicknet, &config);
    }
    ~ServerThread() { Stop(); }
    void Stop()
    {
        running = 0;
        if (thread.joinable()) thread.join();
    }
};

// The control thread as the start-up runs it with transport 2, against a
// host on 127.0.0.1:`port`; stopped as the stop does it.
struct ControlThread : ControlClientThread {
    explicit ControlThread(int port) : ControlClientThread(port) { start(CTRL_TRANSPORT_QUICKNET); }
};

TEST(QuicknetControl, InputAndHostMessagesFlowAndANetworkChangeReconnects)
{
    LogCapture logs{ctrl_set_log_function};
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    ASSERT_GE(ctrl_server_queue_init(0x50000, 4096), 0);
    ctrl_server_set_replay_callback(AtHost);
    ctrl_server_set_new_client_callback([] { g_sessions++; });
    ctrl_client_set_replay_callback(AtClient);
    ctrl_set_status_function(Status);

    const int port = free_loopback_port(SOCK_DGRAM);
    ServerThread server(port);
    std::unique_ptr<ControlThread> control;
    const std::string log = fixtures::captureLog([&] {
        control.reset(new ControlThread(port));
        ASSERT_EQ(control->started.wait_for(kWaitBound), std::future_status::ready);
        ASSERT_EQ(control->started.get(), 0);
        ASSERT_TRUE(WaitFor([] { return g_sessions.load() == 1; }));

        // Up: input, in order. Down: host messages. Nothing is idle for long:
        // a session that hears nothing for 5 s is lost.
        for (uint8_t k = 1; k <= 3; k++) ctrl_client_sendmsg(Key(k).data(), 19);
        ctrl_server_sendmsg(Title(300).data(), 300);
        ctrl_server_sendmsg(Title(12).data(), 12);
        EXPECT_TRUE(WaitFor([] { return g_atHost.size() >= 3 && g_atClient.size() >= 2; }));

        NetworkChangeNotifyToRegister();
        // The new thread clears what was queued before it connected: send
        // once it has reported the connection.
        EXPECT_TRUE(WaitFor([] { return g_statuses.size() >= 7; }));
        EXPECT_TRUE(WaitFor([] { return g_sessions.load() == 2; }));
        ctrl_client_sendmsg(Key(4).data(), 19);
        ctrl_server_sendmsg(Title(20).data(), 20);
        EXPECT_TRUE(WaitFor([] { return g_atHost.size() >= 4 && g_atClient.size() >= 3; }));
    });
    if (control) control->stop();
    server.Stop();

    std::lock_guard<std::mutex> guard(g_lock);
    const std::vector<std::string> logLines = logs.Take();
    std::string lines;
    for (const auto& l : logLines) lines += l;
    EXPECT_EQ(g_atHost, (std::vector<Bytes>{Key(1), Key(2), Key(3), Key(4)}));
    EXPECT_EQ(g_atClient, (std::vector<Bytes>{Title(300), Title(12), Title(20)})) << lines;
    EXPECT_EQ(g_statuses, (std::vector<int>{CTRL_STATUS_THREAD_STARTED, CTRL_STATUS_FIRST_ATTEMPT,
                                            CTRL_STATUS_CONNECTED, CTRL_STATUS_LOST, CTRL_STATUS_THREAD_STARTED,
                                            CTRL_STATUS_RECONNECT_THREAD, CTRL_STATUS_CONNECTED}));
    EXPECT_NE(log.find("NetworkChangeProcessCallback type:1 stage:1 result:1"), std::string::npos);
    EXPECT_NE(log.find("NetworkChangeProcessCallback type:1 stage:2 result:1"), std::string::npos);
    EXPECT_EQ(std::count(
                  logLines.begin(), logLines.end(),
                  "ctrl_client_thread_quicknet: network changed, new connect:127.0.0.1:" + std::to_string(port) + "\n"),
              1);

    ctrl_set_status_function(nullptr);
    ctrl_client_set_replay_callback(nullptr);
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_set_new_client_callback(nullptr);
    ctrl_server_queue_destroy();
}

// The stop as the program makes it with a file prompt open: the prompt's
// answer (message 23, 1014 bytes) is queued, then the control-enabled flag
// cleared. The host gets that answer at every stop: the session closes only
// once the host has acknowledged it.
TEST(QuicknetControl, WhatWasQueuedLastReachesTheHostBeforeTheSessionCloses)
{
    LogCapture logs{ctrl_set_log_function};
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    ASSERT_GE(ctrl_server_queue_init(0x50000, 4096), 0);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_atHost.clear();
    }
    ctrl_server_set_replay_callback(AtHost);
    const int port = free_loopback_port(SOCK_DGRAM);
    ServerThread server(port);

    Bytes cancel(1014, 0);
    cancel[0] = uint8_t(cancel.size() >> 8);
    cancel[1] = uint8_t(cancel.size());
    cancel[2] = 23;
    const auto arrived = [](const Bytes& message) {
        return size_t(std::count(g_atHost.begin(), g_atHost.end(), message));
    };
    constexpr int kStops = 10;
    for (int stop = 0; stop < kStops; stop++) {
        ControlThread control(port);
        // Once the host has a first message, the session stands for the
        // control thread too.
        const Bytes first = Key(uint8_t(stop));
        const bool standing = control.started.wait_for(kWaitBound) == std::future_status::ready &&
                              control.started.get() == 0 &&
                              ctrl_client_sendmsg(first.data(), int(first.size())) == int(first.size()) &&
                              WaitFor([&] { return arrived(first) > 0; });
        ctrl_client_sendmsg(cancel.data(), int(cancel.size()));
        control.stop();
        ASSERT_TRUE(standing) << "stop " << stop;
    }
    EXPECT_TRUE(WaitFor([&] { return arrived(cancel) == size_t(kStops); }));
    server.Stop();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(arrived(cancel), size_t(kStops));
    }
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_queue_destroy();
}

TEST(QuicknetControl, HostMessagesPastTheReceiveBufferArriveWholeOrAreDropped)
{
    LogCapture logs{ctrl_set_log_function};
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_atClient.clear();
    }
    ctrl_client_set_replay_callback(AtClient);
    QuickNet::QuickServer host;
    const int port = free_loopback_port(SOCK_DGRAM);
    ASSERT_TRUE(host.Startup(port, "127.0.0.1"));
    host.SetInterval(1);

    ControlThread control(port);

    // The host's own loop: sends the three messages to the first session.
    const Bytes large = Title(3000), small = Title(12);
    Bytes huge(70000, 'b');  // more than a size field can even say
    uint32_t client = 0;
    const auto end = steady_clock::now() + kWaitBound;
    while (steady_clock::now() < end) {
        host.Update(false);
        int event = 0;
        uint32_t hid = 0, lparam = 0;
        char buffer[2048];
        while (host.Read(&event, &hid, &lparam, buffer, sizeof buffer) >= 0)
            if (event == 0 && client == 0) {
                client = hid;
                EXPECT_TRUE(host.Send(client, 1, large.data(), int(large.size()), -1));
                EXPECT_TRUE(host.Send(client, 1, huge.data(), int(huge.size()), -1));
                EXPECT_TRUE(host.Send(client, 1, small.data(), int(small.size()), -1));
            }
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (g_atClient.size() >= 2) break;
        }
        host.Wait(1);
    }
    EXPECT_EQ(control.started.wait_for(seconds(1)), std::future_status::ready);
    control.stop();
    host.Shutdown();

    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_atClient, (std::vector<Bytes>{large, small}));
    EXPECT_EQ(logs.Count("ctrl_client_thread_quicknet: host message of 70000 bytes is larger than 65535, dropped\n"),
              1);
    ctrl_client_set_replay_callback(nullptr);
}

}  // namespace
