// The libevent TCP layer on 127.0.0.1: a client against an independent
// Python echo peer (bytes both ways, the peer's close reported), and a
// client that comes back on its retry timer after the server dropped it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "common/wait_until.h"
#include "network/EvTcp.h"

namespace {

using namespace AsyncNet;

template <typename Pred>
bool WaitFor(Pred pred)
{
    return wait_until(pred);
}

TEST(EvTcp, ClientTalksToAPythonPeerAndSeesItClose)
{
    FILE* peer = popen(("timeout 30 python3 " + std::string(CG_SOURCE_DIR) +
                        "/tests/module/redorez/system/inet_peer.py tcp-echo 127.0.0.1")
                           .c_str(),
                       "r");
    ASSERT_NE(peer, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
    const int port = atoi(line);

    std::mutex lock;
    std::string received;  // guarded by lock
    std::atomic<int> ups{0}, downs{0};
    {
        EventLoopThread loopThread;
        ASSERT_TRUE(loopThread.Start());
        TcpClient client(loopThread.loop(), "127.0.0.1:" + std::to_string(port), "Test");
        client.set_retry_interval_ms(60000);
        client.SetConnectionCallback([&](const TcpConnPtr& conn) {
            if (conn->IsConnected()) {
                ups++;
                conn->Send("hi\n", 3);
            } else {
                downs++;
            }
        });
        client.SetMessageCallback([&](const TcpConnPtr&, TcpBuffer* buffer) {
            std::lock_guard<std::mutex> guard(lock);
            received.append(reinterpret_cast<const char*>(buffer->data()), buffer->length());
            buffer->RetrieveAll();
        });
        client.Connect();
        EXPECT_TRUE(WaitFor([&] { return downs.load() == 1; }));
        client.Disconnect();
        loopThread.Stop();
    }
    pclose(peer);
    EXPECT_EQ(ups.load(), 1);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(received, "echo:hi\ntail");
}

TEST(EvTcp, ClientReconnectsOnItsTimerAfterTheServerDropsIt)
{
    EventLoopThread loopThread;
    ASSERT_TRUE(loopThread.Start());
    // Port 0 is refused: pick a free one the way the tests do elsewhere.
    int port = 0;
    for (int candidate = 42000 + int(getpid() % 1000); candidate < 43000 + int(getpid() % 1000); ++candidate) {
        TcpServer probe(loopThread.loop(), "127.0.0.1:" + std::to_string(candidate), "Probe", 0);
        if (probe.Init()) {
            port = candidate;
            break;
        }
    }
    ASSERT_NE(port, 0);
    std::atomic<int> accepted{0}, clientUps{0};
    TcpServer server(loopThread.loop(), "127.0.0.1:" + std::to_string(port), "Server", 0);
    server.SetConnectionCallback([&](const TcpConnPtr& conn) {
        // The first connection is dropped at once, the second kept.
        if (conn->IsConnected() && ++accepted == 1) conn->Close();
    });
    ASSERT_TRUE(server.Init());
    ASSERT_TRUE(server.Start());

    TcpClient client(loopThread.loop(), "127.0.0.1:" + std::to_string(port), "Client");
    client.set_retry_interval_ms(100);
    client.SetConnectionCallback([&](const TcpConnPtr& conn) {
        if (conn->IsConnected()) clientUps++;
    });
    client.Connect();
    EXPECT_TRUE(WaitFor([&] { return clientUps.load() == 2 && accepted.load() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return client.conn() && client.conn()->IsConnected(); }));
    client.Disconnect();
    server.Stop();
    loopThread.Stop();
}

}  // namespace
