/*
 * Tests the base platform helpers: a signed time difference that orders 32-bit millisecond stamps
 * across a wrap, agreement between the millisecond, microsecond and time-of-day clocks, a one-time
 * initializer raced by eight threads, stable mutexes per slot, and malloc/free hooks that can be
 * swapped in and out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "system/inetbase.h"

namespace {

TEST(IClock, SignedDifferenceOrdersTimesAcrossTheWrap)
{
    struct Case {
        IUINT32 later, earlier;
        IINT32 diff;
    };
    const Case cases[] = {
        {0x0000000Au, 0xFFFFFFF6u, 20},  // 10 ms after vs 10 ms before the wrap
        {0xFFFFFFF6u, 0x0000000Au, -20}, {1100u, 1000u, 100}, {1000u, 1100u, -100}, {5u, 5u, 0},
        {0x7FFFFFFFu, 0u, 0x7FFFFFFF},
    };
    // Each pair is also tested reversed, so the sign follows the order of the arguments and not
    // just the size of the gap.
    for (const auto& c : cases) EXPECT_EQ(itimediff(c.later, c.earlier), c.diff) << c.later << " " << c.earlier;
}

TEST(IClock, ClocksAgreeAndAdvance)
{
    // Each reading lies between the millisecond clock's readings before and
    // after it, however long the thread was held up in between.
    IUINT64 ms64 = iclock64();
    IUINT32 ms32 = iclock();
    IINT64 us = iclock_usec();
    IINT64 s = -1, u = -1;
    itimeofday(&s, &u);
    IUINT64 after = iclock64();
    // The 32-bit reading is compared with truncated 64-bit readings through itimediff, so the
    // check still holds if the 32-bit value wraps in between.
    EXPECT_GE(itimediff(ms32, (IUINT32)ms64), 0);
    EXPECT_GE(itimediff((IUINT32)after, ms32), 0);
    // The microsecond clock, cut to milliseconds, must fall inside the window between the two
    // iclock64 readings.
    EXPECT_GE(us / 1000, (IINT64)ms64);
    EXPECT_LE(us / 1000, (IINT64)after);
    EXPECT_GE(u, 0);
    EXPECT_LT(u, 1000000);
    // Seconds and microseconds from itimeofday, combined into milliseconds, must fall in the same
    // window, so all the clocks share one base.
    EXPECT_GE(s * 1000 + u / 1000, (IINT64)ms64);
    EXPECT_LE(s * 1000 + u / 1000, (IINT64)after);
    // The call must accept null outputs.
    itimeofday(nullptr, nullptr);

    IUINT32 before = iclock();
    isleep(5);
    // The check expects 4 rather than 5 to allow for the rounding of two millisecond readings.
    EXPECT_GE(itimediff(iclock(), before), 4);
}

std::atomic<int> g_once_runs{0};
std::atomic<bool> g_once_finished{false};

// The sleep before the finish flag means a thread that left ithread_once before the routine ended
// would see the flag still false.
void slow_once()
{
    g_once_runs++;
    isleep(20);
    g_once_finished = true;
}

TEST(IThreadOnce, RunsOnceAndEveryCallerWaitsForIt)
{
    // Static, so it starts at zero; the state check on the zero static at 371 shows that zero is
    // ITHREAD_ONCE_INIT.
    static int flag = 0;
    std::atomic<int> saw_unfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            ithread_once(&flag, slow_once);
            if (!g_once_finished) saw_unfinished++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_once_runs.load(), 1);
    EXPECT_EQ(saw_unfinished.load(), 0);
    EXPECT_EQ(ithread_once_state(&flag), ITHREAD_ONCE_DONE);
    // A call after completion must not run the routine again.
    ithread_once(&flag, slow_once);
    EXPECT_EQ(g_once_runs.load(), 1);

    static int bare = 0;
    EXPECT_EQ(ithread_once_state(&bare), ITHREAD_ONCE_INIT);
    // A null routine still moves the flag to DONE.
    ithread_once(&bare, nullptr);
    EXPECT_EQ(ithread_once_state(&bare), ITHREAD_ONCE_DONE);
}

TEST(INetBase, MutexSlotsAreStableAndAllocatorHooksApply)
{
    // The same slot gives the same mutex on every call, and the next slot gives a different one.
    EXPECT_EQ(inetbase_mutex(INETBASE_SLOT_THREAD_KEY), inetbase_mutex(INETBASE_SLOT_THREAD_KEY));
    EXPECT_NE(inetbase_mutex(INETBASE_SLOT_THREAD_KEY), inetbase_mutex(INETBASE_SLOT_THREAD_KEY + 1));
    pthread_mutex_lock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));
    pthread_mutex_unlock(inetbase_mutex(INETBASE_SLOT_POLL_DRIVER));

    // The counter is static so the captureless lambdas, which become plain function pointers, can
    // reach it; it is reset because a static keeps its value between runs.
    static int calls;
    calls = 0;
    inetbase_set_allocator(
        [](size_t n) -> void* {
            calls++;
            return malloc(n);
        },
        [](void* p) {
            calls++;
            free(p);
        });
    inetbase_free(inetbase_malloc(16));
    // Null hooks restore the default functions, so the second malloc/free pair is not counted and
    // the total stays at 2.
    inetbase_set_allocator(nullptr, nullptr);
    inetbase_free(inetbase_malloc(16));
    EXPECT_EQ(calls, 2);
}

}  // namespace
