// The client send queue under several threads: many producers and one
// consumer lose and corrupt nothing, a wake-up is never missed, and pushes
// racing the queue's destruction are refused instead of touching a dead
// lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "control/channel/ctrl_queue.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 20000;

// Message: 4-byte header-like prefix, producer id, sequence, then filler
// that depends on both, 12 to 76 bytes long.
std::vector<uint8_t> Make(int producer, int seq)
{
    int length = 12 + (seq * 7 + producer) % 65;
    std::vector<uint8_t> m(static_cast<size_t>(length));
    m[0] = uint8_t(length >> 8);
    m[1] = uint8_t(length);
    m[2] = 0xFD;
    m[3] = uint8_t(producer);
    memcpy(&m[4], &seq, 4);
    for (int i = 8; i < length; i++) m[size_t(i)] = uint8_t(producer * 13 + seq + i);
    return m;
}

class CtrlQueueThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        enabled_ = 1;
        ctrl_get_config().controlEnabled = &enabled_;
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    }
    void TearDown() override
    {
        ctrl_get_config().controlEnabled = nullptr;
        ctrl_client_queue_clear();
    }
    std::atomic<int> enabled_{1};
};

TEST_F(CtrlQueueThreads, ManyProducersOneConsumerLoseNothing)
{
    std::atomic<int> accepted[kProducers] = {};
    std::vector<int> received(kProducers, 0);
    std::vector<int> lastSeq(kProducers, -1);
    std::atomic<bool> corrupt{false};

    auto take = [&](void* slot) {
        const uint8_t* p = ctrl_queue_slot_data(slot);
        int producer = p[3];
        int seq;
        memcpy(&seq, p + 4, 4);
        if (producer >= kProducers || seq <= lastSeq[size_t(producer)] ||
            std::vector<uint8_t>(p, p + ctrl_queue_slot_length(slot)) != Make(producer, seq)) {
            corrupt = true;
        } else {
            lastSeq[size_t(producer)] = seq;
            received[size_t(producer)]++;
        }
        ctrl_client_queue_release(slot);
    };

    std::promise<void> consumerDone;
    std::thread consumer([&] {
        while (void* slot = ctrl_client_queue_wait(-1)) take(slot);
        consumerDone.set_value();
    });
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; id++) {
        producers.emplace_back([&, id] {
            for (int seq = 0; seq < kPerProducer; seq++) {
                std::vector<uint8_t> m = Make(id, seq);
                if (ctrl_client_sendmsg(m.data(), int(m.size())) == int(m.size())) accepted[id]++;
                if (seq % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers) t.join();

    enabled_ = 0;
    ctrl_client_wakeup();
    auto finished = consumerDone.get_future().wait_for(kWaitBound);
    EXPECT_EQ(finished, std::future_status::ready) << "the consumer missed the wake-up";
    if (finished != std::future_status::ready) ctrl_client_wakeup();
    consumer.join();
    // What was still queued when the flag cleared.
    while (void* slot = ctrl_client_queue_peek()) take(slot);

    EXPECT_FALSE(corrupt);
    int total = 0;
    for (int id = 0; id < kProducers; id++) {
        EXPECT_EQ(received[size_t(id)], accepted[id].load()) << "producer " << id;
        total += accepted[id].load();
    }
    EXPECT_GT(total, 0);
}

// The shutdown clears the flag and wakes the consumer at any moment,
// before or while it waits; it must return every time.
TEST_F(CtrlQueueThreads, ShutdownWakeUpIsNeverMissed)
{
    for (int round = 0; round < 200; round++) {
        enabled_ = 1;
        std::promise<void> done;
        std::thread consumer([&] {
            while (ctrl_client_queue_wait(-1) != nullptr) ctrl_client_queue_release(ctrl_client_queue_peek());
            done.set_value();
        });
        if (round % 2) std::this_thread::yield();
        enabled_ = 0;
        ctrl_client_wakeup();
        auto finished = done.get_future().wait_for(kWaitBound);
        ASSERT_EQ(finished, std::future_status::ready) << "round " << round;
        consumer.join();
    }
}

// A single push while the consumer is about to wait must wake it.
TEST_F(CtrlQueueThreads, EveryPushWakesTheConsumer)
{
    for (int round = 0; round < 200; round++) {
        std::promise<void> got;
        std::thread consumer([&] {
            void* slot = ctrl_client_queue_wait(-1);
            if (slot != nullptr) ctrl_client_queue_release(slot);
            got.set_value();
        });
        if (round % 2) std::this_thread::yield();
        std::vector<uint8_t> m = Make(0, round);
        ASSERT_EQ(ctrl_client_sendmsg(m.data(), int(m.size())), int(m.size()));
        auto future = got.get_future();
        bool woke = future.wait_for(kWaitBound) == std::future_status::ready;
        if (!woke) {
            enabled_ = 0;
            ctrl_client_wakeup();
        }
        consumer.join();
        ASSERT_TRUE(woke) << "round " << round;
    }
}

// Producers keep pushing while the queue is destroyed and made again: each
// push is taken or refused, and none touches a destroyed lock.
TEST_F(CtrlQueueThreads, PushesRacingDestructionAreRefused)
{
    LogCapture log{ctrl_set_log_function};
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; id++) {
        producers.emplace_back([&, id] {
            int seq = 0;
            while (!stop) {
                std::vector<uint8_t> m = Make(id, seq++);
                int r = ctrl_client_sendmsg(m.data(), int(m.size()));
                if (r == 0) {
                    refused++;
                    // Refused (a full or a released ring): a pause lets the
                    // thread that destroys and makes the ring again have the
                    // lock. Without it the producers' refusals, each a log
                    // line, kept the lock for half a minute under
                    // ThreadSanitizer.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                } else if (r != int(m.size())) {
                    ADD_FAILURE() << r;
                }
            }
        });
    }
    // Each turn takes a few messages out while the producers push: a drain
    // until empty raced four producers that refill as fast, and under
    // ThreadSanitizer the test spent half a CPU-minute in that race alone.
    for (int i = 0; i < 200; i++) {
        ctrl_client_queue_destroy();
        std::this_thread::yield();
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        for (int taken = 0; taken < 64; taken++) {
            void* slot = ctrl_client_queue_peek();
            if (!slot) break;
            ctrl_client_queue_release(slot);
        }
    }
    ctrl_client_queue_destroy();
    // The queue stays destroyed now: a producer that runs at all is refused.
    wait_until([&] { return refused.load() > 0; });
    stop = true;
    for (auto& t : producers) t.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(LogCapture::Count("controller queue: buffer released.\n"), 0);
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
}

}  // namespace
