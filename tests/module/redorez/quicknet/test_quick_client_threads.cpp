// QuickNet client endpoint across threads: names resolved on several
// threads at once, and sends from a second thread while one thread pumps
// and sleeps in Wait (woken by Wake).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quicknet/QuickClient.h"
#include "quicknet_peers.h"

using qnpeer::pump_until;
using qnpeer::PythonServer;
using QuickNet::QuickClient;

namespace {

TEST(QuickClientThreads, NamesResolveOnSeveralThreadsAtOnce)
{
    const int n = 4;
    std::vector<UdpPeer> listeners(n);
    std::vector<std::thread> threads;
    std::vector<int> ok(n, 0);
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            QuickClient client;
            for (int round = 0; round < 20; round++) {
                if (!client.Connect("localhost", listeners[i].port())) return;
                client.Update();
            }
            ok[i] = 1;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(ok[i], 1) << i;
        size_t count = 0;
        wait_until([&] {
            count += listeners[i].drain(std::chrono::milliseconds(0)).size();
            return count >= 20;
        });
        EXPECT_EQ(count, 20u) << i;  // one SYN1 per connect, each at its own port
    }
}

TEST(QuickClientThreads, SendFromAnotherThreadWhilePumping)
{
    PythonServer peer;
    ASSERT_TRUE(peer.start("handshake"));
    QuickClient c;
    c.SetKeepalive(10000);
    ASSERT_TRUE(c.Connect("127.0.0.1", peer.port));
    c.SetOptions("session.nodelay=1;kcp.interval=1;kcp.nodelay=1");
    ASSERT_TRUE(pump_until(c, [&] { return c.IsConnected(); }));

    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done.load()) {
            c.Update();
            c.Wait(1000);  // long: only Wake ends it early
        }
    });
    int sent = 0;
    for (int i = 0; i < 50; i++) {
        c.Wake();
        if (c.Send(1, "hello", 5, -1)) sent++;
    }
    done.store(true);
    c.Wake();
    pump.join();
    EXPECT_EQ(sent, 50);
    for (int i = 0; i < 5; i++) c.Update();
    std::string before = peer.line("before");
    EXPECT_NE(before.find("17"), std::string::npos) << before;
}

}  // namespace
