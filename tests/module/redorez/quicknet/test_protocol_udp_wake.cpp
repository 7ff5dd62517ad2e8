// ProtocolUdp::Wake from another thread ends a wait without limit, as
// the client endpoint's sender wakes its pumping thread; and a wake signal
// another thread raises ends the socket wait of each endpoint, which clears
// it, as a control transport thread is woken for a queued message.
#include "quicknet/ProtocolUdp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "common/wait_until.h"
#include "network/WakeSignal.h"
#include "quicknet/QuickClient.h"
#include "quicknet/QuickServer.h"

using QuickNet::ProtocolUdp;

TEST(ProtocolUdpWake, AnotherThreadEndsAWaitWithoutLimit)
{
    ProtocolUdp udp;
    ASSERT_TRUE(udp.Open(0, "127.0.0.1"));
    for (int round = 0; round < 3; round++) {
        std::atomic<bool> waiting{false};
        std::thread waker([&] {
            while (!waiting.load()) std::this_thread::yield();
            udp.Wake();
        });
        waiting.store(true);
        udp.Wait(-1);  // returns only through the wake
        waker.join();
    }
}

TEST(ProtocolUdpWake, ARaisedSignalEndsEachEndpointsWaitAndIsCleared)
{
    ProtocolUdp udp;
    ASSERT_TRUE(udp.Open(0, "127.0.0.1"));
    sockaddr_in local{};
    udp.LocalAddress(reinterpret_cast<sockaddr*>(&local));
    QuickNet::QuickClient client;  // its server stays silent: nothing but the signal ends its wait
    ASSERT_TRUE(client.Connect("127.0.0.1", ntohs(local.sin_port)));
    QuickNet::QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    struct Endpoint {
        const char* name;
        std::function<void(AsyncNet::WakeSignal*)> wait;  // without limit
        std::function<void()> wake;                       // ends a wait that missed the signal
    };
    const Endpoint endpoints[] = {
        {"udp", [&](AsyncNet::WakeSignal* s) { udp.Wait(-1, s); }, [&] { udp.Wake(); }},
        {"client", [&](AsyncNet::WakeSignal* s) { client.Wait(-1, s); }, [&] { client.Wake(); }},
        {"server", [&](AsyncNet::WakeSignal* s) { server.Wait(-1, s); }, [&] { server.Wake(); }},
    };
    for (const Endpoint& e : endpoints) {
        AsyncNet::WakeSignal signal;
        ASSERT_GE(signal.fd(), 0);
        for (int round = 0; round < 2; round++) {
            // Raised before or while the other thread waits: either ends it.
            std::future<void> done = std::async(std::launch::async, [&] { e.wait(&signal); });
            signal.Signal();
            const bool ended = done.wait_for(kWaitBound) == std::future_status::ready;
            if (!ended) e.wake();
            done.wait();
            ASSERT_TRUE(ended) << e.name << " " << round;
            pollfd readable{signal.fd(), POLLIN, 0};
            EXPECT_EQ(poll(&readable, 1, 0), 0) << e.name << " " << round;
        }
    }
}
