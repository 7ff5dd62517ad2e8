// The QuickNet control server thread against QuickNet clients made
// directly with `QuickNet::QuickClient` on 127.0.0.1: the newest session is
// the client; a session it replaced can no longer steer the host, and its
// close leaves the new client served.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "common/free_port.h"
#include "control/channel/ctrl_queue.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_quicknet.h"
#include "network/WakeSignal.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "quicknet/QuickClient.h"
#include "quicknet/QuickServer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

std::mutex g_lock;
std::vector<Bytes> g_atHost;  // guarded by g_lock; written on the server thread
std::atomic<int> g_newClients{0};

void AtHost(const uint8_t* m, int n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_atHost.emplace_back(m, m + n);
}

Bytes Key(uint8_t n) { return Bytes{0, 19, 1, 0, 1, 0, 0, 0, 4, 0, 0, 0, n, 0, 0, 0, 0, 0, 0}; }

// Pumps the clients (this thread is their only user) until done().
bool Pump(std::vector<QuickNet::QuickClient*> clients, const std::function<bool()>& done)
{
    return wait_until(
        [&] {
            for (auto* c : clients) c->Update();
            return done();
        },
        kWaitBound, milliseconds(2));
}

// What a client received on channel 1, after pumping.
std::vector<Bytes> Drain(QuickNet::QuickClient& c)
{
    std::vector<Bytes> out;
    char buffer[2048];
    int channel = 0, n;
    while ((n = c.Recv(&channel, buffer, sizeof buffer)) > 0) out.emplace_back(buffer, buffer + n);
    return out;
}

TEST(QuicknetControlServer, OnlyTheNewestSessionIsServed)
{
    LogCapture logs{ctrl_set_log_function};
    ASSERT_GE(ctrl_server_queue_init(0x50000, 516), 0);
    ctrl_server_set_replay_callback(AtHost);
    ctrl_server_set_new_client_callback([] { g_newClients++; });
    const int port = free_loopback_port(SOCK_DGRAM);
    std::atomic<int> running{1};
    ctrl_server_config config;
    config.port = uint16_t(port);
    config.running = &running;
    std::thread server(ctrl_server_thread_quicknet, &config);

    QuickNet::QuickClient first, second;
    ASSERT_TRUE(first.Connect("127.0.0.1", port));
    ASSERT_TRUE(Pump({&first}, [&] { return first.IsConnected() && g_newClients == 1; }));
    ASSERT_TRUE(second.Connect("127.0.0.1", port));
    ASSERT_TRUE(Pump({&first, &second}, [&] { return second.IsConnected() && g_newClients == 2; }));

    // The replaced session (the first hid: generation 1, slot 0) speaks;
    // then the current one does.
    const std::string dropped = "ctrl_server_thread_quicknet: message from 16384, which is not the client, dropped\n";
    ASSERT_TRUE(first.Send(1, Key(1).data(), 19, -1));
    ASSERT_TRUE(Pump({&first, &second}, [&] { return LogCapture::Count(dropped) > 0; }));
    ASSERT_TRUE(second.Send(1, Key(2).data(), 19, -1));
    ASSERT_TRUE(Pump({&first, &second}, [] {
        std::lock_guard<std::mutex> guard(g_lock);
        return !g_atHost.empty();
    }));

    // The replaced session goes; the host still reaches the current one.
    first.Disconnect();
    ASSERT_TRUE(Pump({&first, &second},
                     [] { return LogCapture::Count("ctrl_server_thread_quicknet: disconnect:16384\n") > 0; }));
    ASSERT_GT(ctrl_server_sendmsg(Key(3).data(), 19), 0);
    std::vector<Bytes> down;
    ASSERT_TRUE(Pump({&second}, [&] {
        for (auto& m : Drain(second)) down.push_back(m);
        return !down.empty();
    }));
    EXPECT_EQ(down, std::vector<Bytes>{Key(3)});

    running = 0;
    server.join();
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_atHost, std::vector<Bytes>{Key(2)});
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_set_new_client_callback(nullptr);
    ctrl_server_queue_destroy();
}

// A round takes what arrived whatever the server's round interval says:
// the thread's wait ends when datagrams come, and the message they carry
// goes to the handler in that round, not at the next interval. The wait
// between rounds also watches the server queue's signal, so a message
// queued meanwhile ends it: the rest takes the raised signal.
TEST(QuicknetControlServer, APollTakesWhatArrivedWhateverTheRoundInterval)
{
    ASSERT_GE(ctrl_server_queue_init(0x50000, 516), 0);
    ctrl_server_set_replay_callback(AtHost);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_atHost.clear();
    }
    const int port = free_loopback_port(SOCK_DGRAM);
    std::atomic<int> running{1};
    ctrl_server_config config;
    config.port = uint16_t(port);
    config.running = &running;
    const CtrlServerDriver& d = CTRL_SERVER_DRIVER_QUICKNET;
    CtrlServerLink* link = d.start(&config);
    ASSERT_NE(link, nullptr);

    QuickNet::QuickClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(Pump({&client}, [&] {
        d.poll(link);
        return client.IsConnected() && d.has_client(link);
    }));
    // From now on a round falls due only every ten minutes.
    QuickNet::QuickServer* endpoint = ctrl_server_quicknet_endpoint(link);
    endpoint->SetInterval(600000);
    endpoint->Update(true);
    ASSERT_TRUE(client.Send(1, Key(7).data(), 19, -1));
    ASSERT_TRUE(Pump({&client}, [&] {
        d.poll(link);
        std::lock_guard<std::mutex> guard(g_lock);
        return !g_atHost.empty();
    }));
    ASSERT_GT(ctrl_server_sendmsg(Key(8).data(), 19), 0);
    d.rest(link);
    pollfd signal{ctrl_server_queue_signal()->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&signal, 1, 0), 0);
    d.stop(link);
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_atHost, std::vector<Bytes>{Key(7)});
    ctrl_server_set_replay_callback(nullptr);
    ctrl_server_queue_destroy();
}

}  // namespace
