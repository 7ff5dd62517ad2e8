// The session's platform layer: the bounded blocking queue, the byte
// cursor and the UDP helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session/base/core_platform.h"

namespace {

// Each item carries its own queue link beside its payload: an offer passes both the item and its
// entry, and the entries handed back lead to the item through their data pointer.
struct Item {
    BlockingQueueEntry entry;
    int value = 0;
};

// With room for two, the third offer is refused while two are held; peek leaves the head in place,
// while poll and wait remove it, so items come out in offer order.
TEST(BlockingQueue, BoundRefusesAndKeepsOrder)
{
    BlockingQueue q;
    ASSERT_EQ(BlockingQueueInit(&q, 2), 0);
    Item a, b, c;
    a.value = 1;
    b.value = 2;
    c.value = 3;
    void* out = nullptr;
    // On an empty queue, poll returns EMPTY at once instead of blocking.
    EXPECT_EQ(BlockingQueuePoll(&q, &out), BLOCKING_QUEUE_EMPTY);
    EXPECT_EQ(BlockingQueueOffer(&q, &a, &a.entry), BLOCKING_QUEUE_OK);
    EXPECT_EQ(BlockingQueueOffer(&q, &b, &b.entry), BLOCKING_QUEUE_OK);
    EXPECT_EQ(BlockingQueueOffer(&q, &c, &c.entry), BLOCKING_QUEUE_FULL);
    EXPECT_EQ(BlockingQueueSize(&q), 2);
    ASSERT_EQ(BlockingQueuePeek(&q, &out), BLOCKING_QUEUE_OK);
    EXPECT_EQ(static_cast<Item*>(out)->value, 1);
    ASSERT_EQ(BlockingQueuePoll(&q, &out), BLOCKING_QUEUE_OK);
    EXPECT_EQ(static_cast<Item*>(out)->value, 1);
    // Wait returns at once here because b is still queued.
    ASSERT_EQ(BlockingQueueWait(&q, &out), BLOCKING_QUEUE_OK);
    EXPECT_EQ(static_cast<Item*>(out)->value, 2);
    EXPECT_EQ(BlockingQueueOffer(&q, &c, &c.entry), BLOCKING_QUEUE_OK);
    // Only c is left, so the evicted list is that one entry with no next, and the queue is empty
    // afterwards.
    BlockingQueueEntry* rest = BlockingQueueEvictAll(&q);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(static_cast<Item*>(rest->data)->value, 3);
    EXPECT_EQ(rest->next, nullptr);
    EXPECT_EQ(BlockingQueueSize(&q), 0);
    EXPECT_EQ(BlockingQueueDestroy(&q), nullptr);
}

TEST(BlockingQueue, ShutdownWakesTheWaiterAndRefusesLaterOffers)
{
    BlockingQueue q;
    ASSERT_EQ(BlockingQueueInit(&q, 4), 0);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        void* out = nullptr;
        result = BlockingQueueWait(&q, &out);
    });
    // The pause lets the waiter block first, so the shutdown reaches a thread that is already
    // waiting.
    PltSleepMillis(50);
    BlockingQueueShutdown(&q);
    waiter.join();
    EXPECT_EQ(result.load(), BLOCKING_QUEUE_INTERRUPTED);
    Item a;
    EXPECT_EQ(BlockingQueueOffer(&q, &a, &a.entry), BLOCKING_QUEUE_INTERRUPTED);
    BlockingQueueDestroy(&q);
}

// Four producers, one consumer: every item arrives once, and each
// producer's items arrive in the order it offered them.
TEST(BlockingQueue, ManyProducersOneConsumer)
{
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    BlockingQueue q;
    // Room for only 8 of the 8000 items, so producers keep meeting FULL and retry after a yield.
    ASSERT_EQ(BlockingQueueInit(&q, 8), 0);
    // The vector is sized before any thread starts and never grows, so the items the queue points
    // to stay where they are until all are received.
    std::vector<Item> items(kProducers * kEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                Item& it = items[static_cast<size_t>(p * kEach + i)];
                it.value = p * kEach + i;
                while (BlockingQueueOffer(&q, &it, &it.entry) == BLOCKING_QUEUE_FULL) std::this_thread::yield();
            }
        });
    }
    std::vector<int> last(kProducers, -1);
    int received = 0;
    while (received < kProducers * kEach) {
        void* out = nullptr;
        ASSERT_EQ(BlockingQueueWait(&q, &out), BLOCKING_QUEUE_OK);
        int v = static_cast<Item*>(out)->value;
        // A value is p * kEach + i, so dividing by kEach gives its producer: 4500 belongs to
        // producer 2, as its item 500.
        int p = v / kEach;
        // Values from each producer must keep rising; anything else would mean that producer's
        // items arrived out of order or twice.
        EXPECT_GT(v, last[static_cast<size_t>(p)]);
        last[static_cast<size_t>(p)] = v;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(BlockingQueueSize(&q), 0);
    BlockingQueueDestroy(&q);
}

TEST(ByteCursor, OrdersAndBounds)
{
    uint8_t bytes[16] = {};
    ByteCursor c;
    // The cursor covers bytes 1 to 15, and its position counts from that offset: 2 + 4 + 8 = 14
    // bytes written leaves one byte free, bytes[15].
    ByteCursorInit(&c, bytes, 1, 15, BYTE_ORDER_BIG);
    EXPECT_EQ(ByteCursorPut16(&c, 0x0102), 1);
    EXPECT_EQ(ByteCursorPut32(&c, 0x03040506), 1);
    EXPECT_EQ(ByteCursorPut64(&c, 0x0708090a0b0c0d0eull), 1);
    EXPECT_EQ(c.position, 14);
    const uint8_t want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(0, memcmp(bytes, want, sizeof want));
    // One byte left: a 32-bit write refuses and writes nothing.
    EXPECT_EQ(ByteCursorPut32(&c, 0xFFFFFFFFu), 0);
    EXPECT_EQ(bytes[15], 0);
    EXPECT_EQ(ByteCursorPut8(&c, 0xAB), 1);
    // Put8 filled the last byte, so advancing even one more byte is refused.
    EXPECT_EQ(ByteCursorAdvance(&c, 1), 0);

    ByteCursor r;
    // Read little-endian, the same first two bytes 1 and 2 give 0x0201.
    ByteCursorInit(&r, bytes, 1, 15, BYTE_ORDER_LITTLE);
    uint16_t v16 = 0;
    EXPECT_EQ(ByteCursorGet16(&r, &v16), 1);
    EXPECT_EQ(v16, 0x0201);
    // From offset 3, the 12 bytes hold exactly a 32-bit and a 64-bit value, so the 8-bit read
    // after them has nothing left and returns 0.
    ByteCursorInit(&r, bytes, 3, 12, BYTE_ORDER_BIG);
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    EXPECT_EQ(ByteCursorGet32(&r, &v32), 1);
    EXPECT_EQ(v32, 0x03040506u);
    EXPECT_EQ(ByteCursorGet64(&r, &v64), 1);
    EXPECT_EQ(v64, 0x0708090a0b0c0d0eull);
    EXPECT_EQ(ByteCursorGet8(&r, reinterpret_cast<uint8_t*>(&v16)), 0);
}

TEST(Sockets, BindResolveAndReceive)
{
    // 1 MiB is asked for, but only 32767 bytes are required, since the system may grant a smaller
    // buffer.
    int s = sockBindUdp(AF_INET, 1 << 20);
    ASSERT_GE(s, 0);
    int size = 0;
    socklen_t n = sizeof size;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &n), 0);
    EXPECT_GE(size, 32767);
    char buffer[64];
    // Nothing sent: a waiting receive gives 0 after its 100 ms.
    EXPECT_EQ(sockRecvUdp(s, buffer, sizeof buffer, 1), 0);

    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_EQ(sockResolveHost("127.0.0.1", AF_INET, 0, &address, &length), 0);
    char text[64];
    sockFormatAddress(&address, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    // The loopback address is expected not to count as private.
    EXPECT_FALSE(sockIsPrivateAddress(&address));
    EXPECT_NE(sockResolveHost("", AF_UNSPEC, 0, &address, &length), 0);
    sockClose(s);
}

}  // namespace
