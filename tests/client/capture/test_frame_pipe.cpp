// Frame pipes: refusals, the order frames come back in, the oldest filled
// frame taken when none is free, and a producer and consumer on two threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/frame_pipe.h"

namespace {

int seq_of(const DpipeFrame* f)
{
    int v;
    memcpy(&v, f->data, sizeof(v));
    return v;
}

void set_seq(DpipeFrame* f, int v) { memcpy(f->data, &v, sizeof(v)); }

TEST(FramePipe, OpenRefusesBadArgumentsAndTakenNames)
{
    struct {
        int id;
        const char* name;
        int count;
        int size;
    } bad[] = {
        {-1, "p", 2, 8}, {0, nullptr, 2, 8}, {0, "p", 0, 8}, {0, "p", 2, 0}, {0, "p", -3, 8},
    };
    for (const auto& b : bad) EXPECT_EQ(dpipe_open(b.id, b.name, b.count, b.size), nullptr) << b.id;

    Dpipe* pipe = dpipe_open(1, "pipe-a", 5, 100);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(dpipe_find("pipe-a"), pipe);
    EXPECT_EQ(dpipe_open(2, "pipe-a", 1, 8), nullptr);
    EXPECT_EQ(pipe->frames.size(), 5u);
    for (auto& f : pipe->frames) {
        EXPECT_EQ((uintptr_t)f->data % 16, 0u);
        memset(f->data, 0xab, 100);  // ASan: the frame size is ours
    }
    dpipe_close(pipe);
    EXPECT_EQ(dpipe_find("pipe-a"), nullptr);
    pipe = dpipe_open(2, "pipe-a", 1, 8);  // the name is free again
    ASSERT_NE(pipe, nullptr);
    dpipe_close(pipe);
}

TEST(FramePipe, OldestFilledFrameIsTakenWhenNoneIsFree)
{
    Dpipe* pipe = dpipe_open(0, "pipe-steal", 3, 16);
    ASSERT_NE(pipe, nullptr);
    for (int i = 0; i < 3; i++) {
        DpipeFrame* f = dpipe_take_free(pipe);
        ASSERT_NE(f, nullptr);
        set_seq(f, i);
        dpipe_post_frame(pipe, f);
    }
    DpipeFrame* stolen = dpipe_take_free(pipe);
    ASSERT_NE(stolen, nullptr);
    EXPECT_EQ(seq_of(stolen), 0);  // the oldest posted
    set_seq(stolen, 3);
    dpipe_post_frame(pipe, stolen);

    std::vector<int> order;
    while (DpipeFrame* f = dpipe_poll_frame(pipe)) {
        order.push_back(seq_of(f));
        dpipe_give_free(pipe, f);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // every frame out with the consumer: nothing to take
    std::vector<DpipeFrame*> held;
    while (DpipeFrame* f = dpipe_take_free(pipe)) held.push_back(f);
    EXPECT_EQ(held.size(), 3u);
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(dpipe_wait_frame(pipe, &past), nullptr);
    dpipe_post_frame(pipe, held[1]);
    EXPECT_EQ(dpipe_wait_frame(pipe, &past), held[1]);
    dpipe_close(pipe);
}

// The producer never waits; the consumer sees rising numbers, ending with
// the last one posted (frames it was too slow for were taken back).
TEST(FramePipe, ProducerAndConsumerOnTwoThreads)
{
    Dpipe* pipe = dpipe_open(0, "pipe-threads", 4, 64);
    ASSERT_NE(pipe, nullptr);
    const int kFrames = 5000;
    std::vector<int> seen;
    std::thread consumer([&] {
        for (;;) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            DpipeFrame* f = dpipe_wait_frame(pipe, &deadline);
            if (f == nullptr) continue;
            int v = seq_of(f);
            dpipe_give_free(pipe, f);
            seen.push_back(v);
            if (v == kFrames - 1) return;
        }
    });
    for (int i = 0; i < kFrames; i++) {
        DpipeFrame* f;
        while ((f = dpipe_take_free(pipe)) == nullptr) std::this_thread::yield();
        set_seq(f, i);
        dpipe_post_frame(pipe, f);
    }
    consumer.join();
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); i++) ASSERT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), kFrames - 1);
    dpipe_close(pipe);
}

}  // namespace
