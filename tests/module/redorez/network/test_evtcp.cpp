// The libevent TCP layer on 127.0.0.1: a client against an independent
// Python echo peer (bytes both ways, the peer's close reported), a client
// that comes back on its retry timer after the server dropped it, and
// Nagle's algorithm off on both ends of a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

// A port a server can listen on; 0 when none was found. Port 0 is refused
// by the layer, so candidates are tried the way the tests do elsewhere.
int FreePort(EventLoop* loop)
{
    for (int candidate = 42000 + int(getpid() % 1000); candidate < 43000 + int(getpid() % 1000); ++candidate) {
        TcpServer probe(loop, "127.0.0.1:" + std::to_string(candidate), "Probe", 0);
        if (probe.Init()) return candidate;
    }
    return 0;
}

// TCP_NODELAY as the socket reports it: 1 on, 0 off, -1 unreadable.
int NoDelay(int fd)
{
    int on = 0;
    socklen_t length = sizeof on;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
    return on != 0 ? 1 : 0;
}

TEST(EvTcp, ClientTalksToAPythonPeerAndSeesItClose)
{
    FILE* peer = popen(("timeout 30 " CG_PYTHON3 " " + std::string(CG_SOURCE_DIR) +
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
    const int port = FreePort(loopThread.loop());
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

// Control messages are small and each must leave at once: both the
// connecting and the accepted socket run without Nagle's algorithm.
TEST(EvTcp, BothEndsOfAConnectionHaveNagleOff)
{
    EventLoopThread loopThread;
    ASSERT_TRUE(loopThread.Start());
    const int port = FreePort(loopThread.loop());
    ASSERT_NE(port, 0);
    std::mutex lock;
    TcpConnPtr accepted;  // guarded by lock; set on the loop thread
    TcpServer server(loopThread.loop(), "127.0.0.1:" + std::to_string(port), "Server", 0);
    server.SetConnectionCallback([&](const TcpConnPtr& conn) {
        std::lock_guard<std::mutex> guard(lock);
        if (conn->IsConnected()) accepted = conn;
    });
    ASSERT_TRUE(server.Init());
    ASSERT_TRUE(server.Start());
    TcpClient client(loopThread.loop(), "127.0.0.1:" + std::to_string(port), "Client");
    client.set_retry_interval_ms(100);
    client.Connect();

    ASSERT_TRUE(WaitFor([&] { return client.conn() && client.conn()->IsConnected(); }));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return accepted != nullptr;
    }));
    TcpConnPtr serverSide;
    {
        std::lock_guard<std::mutex> guard(lock);
        serverSide = accepted;
    }
    EXPECT_EQ(NoDelay(client.conn()->fd()), 1);
    EXPECT_EQ(NoDelay(serverSide->fd()), 1);

    client.Disconnect();
    server.Stop();
    loopThread.Stop();
}

}  // namespace
