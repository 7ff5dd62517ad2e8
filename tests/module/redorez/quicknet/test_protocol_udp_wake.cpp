// ProtocolUdp::Wake from another thread ends a wait without a limit, as
// the client endpoint's sender wakes its pumping thread.
#include "quicknet/ProtocolUdp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
