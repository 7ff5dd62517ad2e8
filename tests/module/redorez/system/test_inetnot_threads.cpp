// Notify meshes pumped by threads of their own while another thread sends,
// reads their events and changes their settings.
#include "system/inetnot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/wait_until.h"

namespace {

// Gives each instance its own thread that keeps calling async_notify_wait until `stop` is set,
// while the test thread sends, reads and changes settings.
struct Pumped {
    explicit Pumped(int sid) : m(async_notify_new(sid))
    {
        async_notify_set_key(m, "shared", 6);
        pump = std::thread([this] {
            while (!stop) async_notify_wait(m, 20);
        });
    }
    ~Pumped()
    {
        // Sets stop before the wake, so the pumping thread sees it as soon as its wait returns.
        // The join comes before the delete, so the instance is not freed while the thread still
        // uses it.
        stop = true;
        async_notify_wake(m);
        pump.join();
        async_notify_delete(m);
    }
    async_notify* m;
    std::atomic<bool> stop{false};
    std::thread pump;
};

TEST(NotifyMeshThreads, SendAndReadWhileOtherThreadsPump)
{
    signal(SIGPIPE, SIG_IGN);
    Pumped a(1), b(2);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long hid = async_notify_listen(a.m, (sockaddr*)&at, sizeof(at), 0);
    ASSERT_GE(hid, 0);
    at.sin_port = htons((uint16_t)async_notify_listener_port(a.m, hid));
    async_notify_server_set(b.m, 1, (sockaddr*)&at, sizeof(at));

    int received = 0;
    auto end = std::chrono::steady_clock::now() + kWaitBound;
    // All 20 sends are queued before any connection exists, and the command number i travels as l.
    for (int i = 0; i < 20; i++) ASSERT_EQ(async_notify_send(b.m, 1, i, "x", 1), 0);
    while (received < 20 && std::chrono::steady_clock::now() < end) {
        int kind = 0;
        long w = 0, l = 0;
        char buf[16];
        // Changing a setting on b in every round makes it race against b's pumping thread.
        async_notify_setting(b.m, NOTIFY_OPT_PING_INTERVAL, 300);
        long n = async_notify_next_event(a.m, &kind, &w, &l, buf, sizeof(buf));
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        EXPECT_EQ(kind, NOTIFY_EVT_DATA);
        EXPECT_EQ(w, 2);
        // Events come out in send order, so l must match the count received so far.
        EXPECT_EQ(l, received);
        received++;
    }
    EXPECT_EQ(received, 20);
}

}  // namespace
