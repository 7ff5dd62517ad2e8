// ENet hosts shared between threads: one thread services the server while
// another sends through it, with an ENet client on a third side.
#include "network/ENetClient.h"
#include "network/ENetServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using AsyncNet::ENetClient;
using AsyncNet::ENetServer;

TEST(ENetThreads, SendWhileAnotherThreadServices)
{
    ENetServer server;
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> peer{-1};
    std::mutex lock;
    std::vector<std::string> received;
    // What the server saw, for a failure's message: each event's code and
    // peer, in order.
    std::string seen;
    std::thread pump([&] {
        while (!stop) {
            uint32_t id = 0;
            int channel = -1;
            std::string data;
            int code = server.service(id, channel, data, 5);
            if (code <= AsyncNet::ENET_SERVICE_NONE) continue;
            std::lock_guard<std::mutex> hold(lock);
            seen += " " + std::to_string(code) + ":" + std::to_string(id);
            if (code == AsyncNet::ENET_SERVICE_CONNECT) peer = id;
            if (code == AsyncNet::ENET_SERVICE_RECEIVE) received.push_back(data);
        }
    });

    ENetClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string got;
    bool asked = false, answered = false;
    while (got.empty() && std::chrono::steady_clock::now() < end) {
        int channel = -1;
        std::string data;
        int code = client.service(channel, data, 5);
        if (code == AsyncNet::ENET_SERVICE_CONNECT) {
            EXPECT_EQ(client.send(0, "ping", 4), 0);
        } else if (code == AsyncNet::ENET_SERVICE_RECEIVE) {
            got = data;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            asked = !received.empty();
        }
        if (asked && !answered && peer >= 0) {
            // The service thread holds the lock for its time-out at most.
            EXPECT_EQ(server.send((uint32_t)peer, 1, "from main", 9), 0) << "server events (code:peer):" << [&] {
                std::lock_guard<std::mutex> hold(lock);
                return seen;
            }();
            answered = true;
        }
    }
    stop = true;
    pump.join();
    EXPECT_EQ(got, "from main") << "server events (code:peer):" << seen;
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "ping");
}
