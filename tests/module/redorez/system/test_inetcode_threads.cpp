// The asynchronous socket core used from several threads: one thread pumps
// while others send, post and wake, and the owner reads events.
#include "system/inetcode.h"
#include "system/inetbase.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AsyncCoreThreads, SendersAndPostersBesideThePump)
{
    async_core* core = async_core_new(0);
    ASSERT_NE(nullptr, core);
    iposix_addr a;
    iposix_addr_make(&a, AF_INET, "127.0.0.1", 0);
    long lhid = async_core_new_listen(core, &a.sa, iposix_addr_size(&a), 2);
    int len = (int)sizeof(a);
    async_core_local_address(core, lhid, &a.sa, &len);
    long out = async_core_new_connect(core, &a.sa, iposix_addr_size(&a), 2);
    ASSERT_GE(out, 0);

    std::atomic<bool> stop{false};
    // pumping thread: runs every round
    std::thread pump([&] {
        while (!stop.load()) async_core_process_events(core, 5);
    });

    const int kMessages = 300, kPosts = 300;
    // a sender and a poster on threads of their own
    std::thread sender([&] {
        for (int i = 0; i < kMessages; i++) {
            std::string m = "m" + std::to_string(i);
            while (async_core_send(core, out, m.data(), (long)m.size()) < 0) std::this_thread::yield();
        }
    });
    std::thread poster([&] {
        for (int i = 0; i < kPosts; i++) {
            async_core_post_event(core, i, 0, nullptr, 0);
            async_core_wake(core);
        }
    });

    // the owner reads events on the test thread
    std::vector<std::string> data;
    int posts = 0, last_post = -1;
    IUINT64 end = iclock64() + 20000;
    while (((int)data.size() < kMessages || posts < kPosts) && iclock64() < end) {
        char buf[256];
        int kind;
        long w, l;
        long n = async_core_next_event(core, &kind, &w, &l, buf, sizeof(buf));
        if (n < 0) {
            isleep(1);
            continue;
        }
        if (kind == ASYNC_CORE_EVT_DATA) data.emplace_back(buf, (size_t)n);
        if (kind == ASYNC_CORE_EVT_PUT) {
            EXPECT_EQ(last_post + 1, w);
            last_post = (int)w;
            posts++;
        }
    }
    sender.join();
    poster.join();
    stop = true;
    async_core_wake(core);
    pump.join();
    ASSERT_EQ((size_t)kMessages, data.size());
    for (int i = 0; i < kMessages; i++) EXPECT_EQ("m" + std::to_string(i), data[(size_t)i]);
    EXPECT_EQ(kPosts, posts);
    async_core_delete(core);
}

}  // namespace
