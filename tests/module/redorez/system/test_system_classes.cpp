// System thread, lock, node pool and select-notify classes.
#include "system/inetbase.h"
#include "system/system_error.h"
#include "system/system_notify.h"
#include "system/system_queue.h"
#include "system/system_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>
#include <string>

#include "common/wait_until.h"

namespace {

// Shared between the test and the worker thread, so the count is atomic.
struct Counter {
    std::atomic<int> calls{0};
};

// The thread body: it counts one call and returns 1. The test waits for two calls, so the body
// runs more than once while the thread runs.
int count_until_signal(void* arg)
{
    auto* c = static_cast<Counter*>(arg);
    ++c->calls;
    isleep(1);
    return 1;
}

}  // namespace

// Start, signal, repeated calls, then stop; join with -1 must return 0 and leave the thread not
// running.
TEST(SystemThread, StartStopJoinAndSignal)
{
    Counter c;
    System::Thread t(count_until_signal, &c, "worker");
    EXPECT_STREQ(t.name(), "worker");
    EXPECT_FALSE(t.is_running());
    t.start();
    EXPECT_TRUE(t.is_running());
    t.set_signal(5);
    EXPECT_EQ(t.get_signal(), 5);
    EXPECT_TRUE(wait_until([&] { return c.calls >= 2; }));
    t.stop();
    EXPECT_EQ(t.join(-1), 0);
    EXPECT_FALSE(t.is_running());
}

TEST(SystemThread, StartFailureTextKeepsTheFirstHundredCharacters)
{
    // The name is 120 characters long; only the first 100 may appear in the error text.
    std::string name(120, 'a');
    name[99] = 'Z';   // the 100th character
    name[100] = 'Y';  // the 101st, cut away
    Counter c;
    System::Thread t(count_until_signal, &c, name.c_str());
    t.start();
    try {
        t.start();  // already running: refused
        ADD_FAILURE() << "a second start must throw";
    } catch (const System::SystemError& e) {
        EXPECT_EQ(e.code(), System::SYSTEM_ERROR_THREAD_START);
        std::string text = e.what();
        std::string expect = "start thread(" + name.substr(0, 100) + ") failed errno=";
        EXPECT_NE(text.find(expect), std::string::npos) << text;
    }
    t.stop();
    EXPECT_EQ(t.join(-1), 0);
    // a stopped thread starts again
    t.start();
    t.stop();
    EXPECT_EQ(t.join(-1), 0);
}

TEST(SystemThreadDeath, DestroyingARunningThreadStops)
{
    // Leaving scope with the thread still running fails an assertion, because nothing stops or
    // joins it.
    EXPECT_DEATH(
        {
            Counter c;
            System::Thread t(count_until_signal, &c, "runner");
            t.start();
        },
        "! is_running\\(\\)");
}

TEST(SystemMemNode, NodeSlotsKeepTheirValueAndCheckTheIndex)
{
    System::MemNode pool(8, 1024);
    ilong a = imnode_new(pool.pool());
    ASSERT_GE(a, 0);
    int marker = 0;
    // Node slots hold a pointer; after delete and new return the same index, the slot still holds
    // the old value.
    pool.node(a) = &marker;
    imnode_del(pool.pool(), a);
    ilong b = imnode_new(pool.pool());
    ASSERT_EQ(b, a);
    EXPECT_EQ(pool.node(b), &marker);  // kept across reuse
    // -1 and node_max lie just outside the valid indexes 0..node_max-1, and both must throw.
    const ilong bad[] = {-1, pool.pool()->node_max};
    for (ilong index : bad) {
        try {
            pool.node(index);
            ADD_FAILURE() << index;
        } catch (const System::SystemError& e) {
            EXPECT_EQ(e.code(), System::SYSTEM_ERROR_MEMNODE_INDEX);
            EXPECT_NE(std::string(e.what()).find("memnode index error"), std::string::npos);
        }
    }
}

TEST(SystemSelectNotify, WaitAndWake)
{
    System::SelectNotify sn;
    ASSERT_TRUE(sn.valid());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int fds[1] = {p[0]}, masks[1] = {IPOLL_IN}, res[1] = {0};
    // A wake makes the next wait return 1 with no fd ready (res 0); a byte written to the pipe
    // then reports IPOLL_IN.
    EXPECT_EQ(sn.wake(), 0);
    EXPECT_EQ(sn.wait(fds, masks, res, 1, 10000), 1);
    EXPECT_EQ(res[0], 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(sn.wait(fds, masks, res, 1, 10000), 1);
    EXPECT_EQ(res[0], IPOLL_IN);
    close(p[0]);
    close(p[1]);
}

TEST(SystemMessageQueue, PopSizesAndKeepsMessages)
{
    System::MessageQueue q;
    int type = 0;
    int64_t w = 0, l = 0;
    char buf[8];
    EXPECT_EQ(q.pop(&type, &w, &l, buf, sizeof(buf)), -1);
    ASSERT_EQ(q.push(7, -5, 9, "abc", 3), 0);
    // A buffer too small gives -2 and keeps the message; a null buffer returns its size, 3, and
    // the message stays queued.
    EXPECT_EQ(q.pop(&type, &w, &l, buf, 2), -2);
    EXPECT_EQ(q.size(), 1);
    EXPECT_EQ(q.pop(&type, &w, &l, nullptr, 0), 3);
    EXPECT_EQ(q.pop(&type, &w, &l, buf, 3), 3);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(w, -5);
    EXPECT_EQ(l, 9);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(q.size(), 0);
    // A negative length gives an empty payload; the extreme type and word values come back
    // unchanged.
    ASSERT_EQ(q.push(0xFFFF, INT32_MIN, INT32_MAX, "x", -4), 0);
    EXPECT_EQ(q.pop(&type, &w, &l, buf, sizeof(buf)), 0);
    EXPECT_EQ(type, 0xFFFF);
    EXPECT_EQ(w, INT32_MIN);
    EXPECT_EQ(l, INT32_MAX);
    q.push(1, 0, 0, "zz", 2);
    q.push(2, 0, 0, "zz", 2);
    q.clear();
    EXPECT_EQ(q.size(), 0);
    // After clear, pop reports -1 even with null output pointers.
    EXPECT_EQ(q.pop(nullptr, nullptr, nullptr, buf, sizeof(buf)), -1);
}

TEST(SystemMessageQueue, FourProducersOneConsumerOverNodePages)
{
    System::MemNode pages(4096, 1024);
    System::MessageQueue q(pages);
    const int producers = 4, each = 3000;
    std::vector<std::thread> pool;
    for (int p = 0; p < producers; p++) {
        pool.emplace_back([&q, p] {
            for (int i = 0; i < each; i++) {
                std::string payload(i % 50, (char)('a' + p));
                q.push(p, i, -i, payload.data(), (int)payload.size());
            }
        });
    }
    std::vector<int> next(producers, 0);
    int received = 0;
    char buf[64];
    // -1 means the queue is empty for now, so the consumer yields. Each producer's messages arrive
    // in push order: w counts up from 0, l is -w, and the payload is w%50 copies of 'a'+type, at
    // most 49 bytes, which fits in buf.
    while (received < producers * each) {
        int type;
        int64_t w, l;
        int n = q.pop(&type, &w, &l, buf, sizeof(buf));
        if (n == -1) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(n, 0);
        ASSERT_EQ(w, next[type]);
        ASSERT_EQ(l, -next[type]);
        ASSERT_EQ(n, next[type] % 50);
        ASSERT_EQ(std::string(buf, n), std::string(n, (char)('a' + type)));
        next[type]++;
        received++;
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(q.size(), 0);
}
