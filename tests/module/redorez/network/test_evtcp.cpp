// The libevent TCP layer on 127.0.0.1: a client against an independent
// Python echo peer (bytes both ways, the peer's close reported), a client
// that comes back on its retry timer after the server dropped it, Nagle's
// algorithm off on both ends of a connection, the send backlog bounded
// against a peer that does not read, and a disconnect that writes what was
// sent first, within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/no_threads_child.h"
#include "common/slow_reader.h"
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

// A peer that reads nothing while the client sends as fast as it can: the
// bytes held for sending stay within the limit and the sends past it are
// refused and counted; once the peer reads, every accepted byte arrives in
// order and the backlog empties.
// A client on its loop's thread, connected to a peer that reads nothing
// until asked.
struct SlowReaderClient {
    SlowReader peer;
    EventLoopThread loopThread;
    std::unique_ptr<TcpClient> client;
    TcpConnPtr conn;

    // False when a step of the connection failed.
    bool Connect()
    {
        if (peer.port() == 0 || !loopThread.Start()) return false;
        client.reset(new TcpClient(loopThread.loop(), "127.0.0.1:" + std::to_string(peer.port()), "Client"));
        client->Connect();
        if (!peer.Accept(kWaitBound) || !WaitFor([&] { return client->conn() && client->conn()->IsConnected(); }))
            return false;
        conn = client->conn();
        return true;
    }
};

TEST(EvTcp, SendBacklogStaysWithinItsLimitWhileThePeerDoesNotRead)
{
    SlowReaderClient connected;
    ASSERT_TRUE(connected.Connect());
    SlowReader& peer = connected.peer;
    TcpClient& client = *connected.client;
    TcpConnPtr conn = connected.conn;
    EXPECT_EQ(conn->send_backlog_limit(), kTcpSendBacklogLimit);

    // Numbered 1000-byte messages, as many as it takes to fill the kernel's
    // buffers and then the backlog; far more than both hold.
    const size_t size = 1000, most = 20000;
    std::vector<uint8_t> message(size);
    size_t tried = 0, accepted = 0, peak = 0;
    auto send = [&] {
        for (size_t i = 0; i < size; i++) message[i] = uint8_t(accepted + i);
        tried++;
        if (conn->Send(message.data(), size)) accepted++;
        peak = std::max(peak, conn->send_backlog());
    };
    while (conn->refused_sends() == 0 && tried < most) send();
    ASSERT_GT(conn->refused_sends(), 0u) << accepted * size << " bytes taken for a peer that reads nothing";
    for (int i = 0; i < 1000; i++) send();
    EXPECT_LE(peak, kTcpSendBacklogLimit);
    EXPECT_EQ(conn->refused_sends(), uint64_t(tried - accepted));

    const std::vector<uint8_t> got = peer.Read(accepted * size, kWaitBound);
    ASSERT_EQ(got.size(), accepted * size);
    for (size_t m = 0; m < accepted; m++) {
        for (size_t i = 0; i < size; i += 97) ASSERT_EQ(got[m * size + i], uint8_t(m + i)) << m << " " << i;
    }
    EXPECT_TRUE(WaitFor([&] { return conn->send_backlog() == 0; }));
    EXPECT_TRUE(conn->WaitForRoom(kTcpSendBacklogLimit, 10));

    client.Disconnect();
    EXPECT_FALSE(conn->Send(message.data(), size));
    connected.loopThread.Stop();
}

// A client that disconnects with bytes the peer has not taken yet (more
// than the kernel's buffers hold): the connection closes once they are
// written, so a peer that reads on gets every one before the end; a peer
// that reads nothing holds the disconnect only for its bound.
TEST(EvTcp, ADisconnectWritesWhatWasSentFirstWithinItsBound)
{
    for (bool peerReads : {true, false}) {
        SCOPED_TRACE(peerReads ? "the peer reads" : "the peer reads nothing");
        SlowReaderClient connected;
        ASSERT_TRUE(connected.Connect());
        TcpConnPtr conn = connected.conn;
        // Until the connection refuses more: the kernel's buffers are full
        // and its whole backlog waits on our side.
        std::vector<uint8_t> message(1000);
        size_t accepted = 0;
        for (size_t tried = 0; conn->refused_sends() == 0 && tried < 20000; tried++) {
            for (size_t i = 0; i < message.size(); i++) message[i] = uint8_t(accepted + i);
            if (conn->Send(message.data(), message.size())) accepted++;
        }
        ASSERT_GT(conn->refused_sends(), 0u);
        std::thread disconnecting([&] { connected.client->Disconnect(peerReads ? int(kWaitBound.count()) : 200); });
        if (peerReads) {
            // Everything, then the end: a read past the last byte finds it.
            const std::vector<uint8_t> got = connected.peer.Read(accepted * message.size() + 1, kWaitBound);
            ASSERT_EQ(got.size(), accepted * message.size());
            for (size_t m = 0; m < accepted; m++) ASSERT_EQ(got[m * message.size()], uint8_t(m)) << m;
        }
        disconnecting.join();
        EXPECT_FALSE(conn->IsConnected());
        EXPECT_FALSE(conn->Send(message.data(), message.size()));
        connected.loopThread.Stop();
    }
}

// A loop whose thread the system refuses does not start (one line), where
// the thread's exception would end the program.
TEST(EvTcp, ALoopThreadTheSystemRefusesDoesNotStart)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    EXPECT_EQ(RunWithoutThreads([] {
                  EventLoopThread loopThread;
                  return loopThread.Start() ? 1 : 0;
              }),
              0);
}

}  // namespace
