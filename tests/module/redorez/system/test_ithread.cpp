// Thread object and synchronisation objects: life cycle rules of the
// thread, auto-reset events, writer-first locking, timers and the
// semaphore, each with real threads.
#include "system/ithread.h"
#include "system/inetbase.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

namespace {

// The kernel's id for the calling thread, which names its entry under /proc/self/task.
pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

// True while the thread is asleep in the kernel.
bool asleep(const std::string& stat)
{
    // The first line of the stat file holds the pid, the command name in parentheses and then the
    // state letter.
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    // the state follows the command name, which ends with ')'
    auto close = line.rfind(')');
    // 'S' is the interruptible sleep a thread blocked in a wait shows.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Waits until the thread is asleep in the kernel (blocked in the wait the
// test set up), so that a loaded machine cannot reorder the test's steps.
void wait_until_blocked(const std::atomic<pid_t>& tid)
{
    // The thread stores its id first, so a zero id means it has not yet run.
    ASSERT_TRUE(wait_until([&] { return tid.load() != 0; })) << "the thread never started";
    const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
    EXPECT_TRUE(wait_until([&] {
        if (!asleep(path)) return false;
        // stay asleep a little while: a brief sleep on the way in does not count
        usleep(20000);
        return asleep(path);
    })) << "thread "
        << tid.load() << " never blocked";
}

// Shared between a test and its target: calls counts target runs, limit sets the run whose return
// ends the loop, join_self holds what the target's join on its own object returned, self is set
// after creation, and seen records the object current() reports inside the target.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<int> limit{1};
    std::atomic<int> join_self{0};
    iposix_thread* self = nullptr;
    std::atomic<iposix_thread*> seen{nullptr};
};

// Returns 1 to be called again and 0 to end. With limit 3, runs 1 and 2 return 1 and run 3 returns
// 0. Only the first run tries to join itself.
int run_limited(void* arg)
{
    auto* p = static_cast<Probe*>(arg);
    p->seen = iposix_thread_current();
    if (p->calls == 0) p->join_self = iposix_thread_join(p->self, -1);
    int n = ++p->calls;
    return n < p->limit ? 1 : 0;
}

// Signal 7, read for the calling thread through a null object, makes the target stop itself. The
// sleep keeps the loop from spinning.
int run_until_stopped(void* arg)
{
    auto* p = static_cast<Probe*>(arg);
    ++p->calls;
    if (iposix_thread_get_signal(nullptr) == 7) iposix_thread_stop(nullptr);
    usleep(1000);
    return 1;
}

}  // namespace

// A target that returns 0 on its first run runs exactly once; joining itself from inside gives -4,
// and after a join the object can be started again.
TEST(PosixThread, TargetReturningZeroRunsOnceAndJoins)
{
    Probe p;
    iposix_thread* t = iposix_thread_new(run_limited, &p, nullptr);
    ASSERT_NE(t, nullptr);
    p.self = t;
    EXPECT_STREQ(iposix_thread_get_name(t), "NonameThread");
    EXPECT_EQ(iposix_thread_start(t), 0);
    EXPECT_EQ(iposix_thread_join(t, -1), 0);
    EXPECT_EQ(p.calls.load(), 1);
    EXPECT_EQ(p.join_self.load(), -4);  // joining itself is refused
    EXPECT_EQ(p.seen.load(), t);        // the thread finds its own object
    EXPECT_EQ(iposix_thread_is_running(t), 0);
    // a stopped object starts again
    p.limit = 3;
    p.calls = 0;
    EXPECT_EQ(iposix_thread_start(t), 0);
    EXPECT_EQ(iposix_thread_join(t, 10000), 0);
    EXPECT_EQ(p.calls.load(), 3);
    iposix_thread_delete(t);
    // Outside a thread object, current() is null; a null target is refused at creation.
    EXPECT_EQ(iposix_thread_current(), nullptr);  // not a thread object
    EXPECT_EQ(iposix_thread_new(nullptr, nullptr, "x"), nullptr);
}

// Names are cut to 63 characters. Priority and stack can be set only before the start: a running
// object gives -2, a second start -3, and a join with no wait -6.
TEST(PosixThread, RunningObjectRefusesChangesAndStopsOnRequest)
{
    Probe p;
    std::string longname(100, 'n');
    iposix_thread* t = iposix_thread_new(run_until_stopped, &p, longname.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(iposix_thread_get_name(t)), longname.substr(0, 63));
    EXPECT_EQ(iposix_thread_set_priority(t, 3), 0);
    ASSERT_EQ(iposix_thread_start(t), 0);
    EXPECT_EQ(iposix_thread_is_running(t), 1);
    EXPECT_EQ(iposix_thread_start(t), -3);
    EXPECT_EQ(iposix_thread_set_priority(t, 2), -2);
    EXPECT_EQ(iposix_thread_set_stack(t, 65536), -2);
    EXPECT_EQ(iposix_thread_join(t, 0), -6);  // still running
    // the owner's signal reaches the target, which then stops itself
    iposix_thread_set_signal(t, 7);
    EXPECT_EQ(iposix_thread_get_signal(t), 7);
    EXPECT_EQ(iposix_thread_join(t, -1), 0);
    EXPECT_GE(p.calls.load(), 1);
    iposix_thread_delete(t);
}

// After a stop from outside and a join, the counter no longer moves.
TEST(PosixThread, StopFromOutsideEndsTheLoop)
{
    Probe p;
    iposix_thread* t = iposix_thread_new(run_until_stopped, &p, "worker");
    ASSERT_EQ(iposix_thread_start(t), 0);
    ASSERT_TRUE(wait_until([&] { return p.calls >= 3; }));
    iposix_thread_stop(t);
    EXPECT_EQ(iposix_thread_join(t, -1), 0);
    int after = p.calls;
    usleep(5000);
    EXPECT_EQ(p.calls.load(), after);
    iposix_thread_delete(t);
}

// A set is taken by exactly one wait and then cleared; reset drops a set that no wait has taken. A
// wait of 0 only looks, and -1 waits without a limit.
TEST(PosixEvent, AutoResetAndWakeFromAnotherThread)
{
    iposix_event* e = iposix_event_new();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(iposix_event_wait(e, 0), 0);
    iposix_event_set(e);
    EXPECT_EQ(iposix_event_wait(e, 0), 1);
    EXPECT_EQ(iposix_event_wait(e, 0), 0);  // cleared by the wait
    iposix_event_set(e);
    iposix_event_reset(e);
    EXPECT_EQ(iposix_event_wait(e, 20), 0);
    std::thread setter([e] {
        usleep(20000);
        iposix_event_set(e);
    });
    EXPECT_EQ(iposix_event_wait(e, -1), 1);
    setter.join();
    std::thread setter2([e] {
        usleep(20000);
        iposix_event_set(e);
    });
    EXPECT_EQ(iposix_event_wait(e, 60000), 1);
    setter2.join();
    iposix_event_delete(e);
}

// A reader that arrives while a writer waits goes after that writer. The stress loop checks that a
// writer is always alone.
TEST(PosixRwLock, WritersExcludeEveryoneAndGoFirst)
{
    iposix_rwlock* rw = iposix_rwlock_new();
    ASSERT_NE(rw, nullptr);

    // a reader that arrives while a writer waits goes after that writer
    std::mutex m;
    std::vector<std::string> order;
    iposix_rwlock_r_lock(rw);
    std::atomic<pid_t> writer_tid{0}, reader_tid{0};
    std::thread writer([&] {
        writer_tid = current_tid();
        iposix_rwlock_w_lock(rw);
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back("writer");
        }
        iposix_rwlock_w_unlock(rw);
    });
    // The writer must be asleep on the lock before the reader starts, otherwise the reader could
    // come first for reasons of timing alone.
    wait_until_blocked(writer_tid);  // the writer queues up behind the first reader
    std::thread reader([&] {
        reader_tid = current_tid();
        iposix_rwlock_r_lock(rw);
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back("reader");
        }
        iposix_rwlock_r_unlock(rw);
    });
    wait_until_blocked(reader_tid);
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(order.empty());
    }
    // Releasing the first reader lets the queued writer in before the waiting reader.
    iposix_rwlock_r_unlock(rw);
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");

    // stress: never a reader beside a writer, never two writers
    std::atomic<int> readers{0}, writers{0}, faults{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 6; i++) {
        pool.emplace_back([&, i] {
            for (int k = 0; k < 2000; k++) {
                // One iteration in four writes, and the offset i staggers the writes across the
                // threads.
                if ((k + i) % 4 == 0) {
                    iposix_rwlock_w_lock(rw);
                    if (++writers != 1 || readers != 0) faults++;
                    --writers;
                    iposix_rwlock_w_unlock(rw);
                } else {
                    iposix_rwlock_r_lock(rw);
                    ++readers;
                    if (writers != 0) faults++;
                    --readers;
                    iposix_rwlock_r_unlock(rw);
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(faults.load(), 0);
    iposix_rwlock_delete(rw);
}

// A signal leaves one pending wake that a wait takes, and reset drops it. A third argument of 0
// fires once, and 1 repeats at the given period. A null timer gives -1 on start and 0 on wait.
TEST(PosixTimer, OneShotPeriodicAndSignal)
{
    iposix_timer* t = iposix_timer_new();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(iposix_timer_wait_time(t, 0), 0);  // stopped, nothing pending
    iposix_timer_signal(t);
    EXPECT_EQ(iposix_timer_wait_time(t, 0), 1);
    iposix_timer_signal(t);
    iposix_timer_reset(t);
    EXPECT_EQ(iposix_timer_wait_time(t, 0), 0);

    ASSERT_EQ(iposix_timer_start(t, 10, 0), 0);
    EXPECT_EQ(iposix_timer_wait(t), 1);
    EXPECT_EQ(iposix_timer_wait_time(t, 30), 0);  // a one-shot fires once

    ASSERT_EQ(iposix_timer_start(t, 5, 1), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(iposix_timer_wait_time(t, 60000), 1);
    iposix_timer_stop(t);
    EXPECT_EQ(iposix_timer_wait_time(t, 20), 0);

    // a waiter without limit is released by a signal from another thread
    std::thread s([t] {
        usleep(20000);
        iposix_timer_signal(t);
    });
    EXPECT_EQ(iposix_timer_wait(t), 1);
    s.join();
    iposix_timer_delete(t);
    EXPECT_EQ(iposix_timer_start(nullptr, 1, 0), -1);
    EXPECT_EQ(iposix_timer_wait_time(nullptr, 0), 0);
}

namespace {
// Hook that stores the count it is given into the iposix_sem_t that arg points at.
void record_count(iposix_sem_t count, void* arg) { *static_cast<iposix_sem_t*>(arg) = count; }
}  // namespace

// The limit is 3. A post adds as much as there is room for and a wait takes up to what is asked,
// each returning the count moved and passing it to the hook. Peek reports without taking: 1 + 2 =
// 3 stays in, then a wait for 10 takes all 3.
TEST(PosixSem, PostWaitPeekAndHook)
{
    iposix_sem* s = iposix_sem_new(3);
    ASSERT_NE(s, nullptr);
    iposix_sem_t seen = 0;
    EXPECT_EQ(iposix_sem_post(s, 1, 0, nullptr, nullptr), 1u);
    EXPECT_EQ(iposix_sem_post(s, 5, 0, record_count, &seen), 2u);  // room for 2
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(iposix_sem_post(s, 1, 0, nullptr, nullptr), 0u);  // full
    EXPECT_EQ(iposix_sem_peek(s, 2, 0, record_count, &seen), 2u);
    EXPECT_EQ(iposix_sem_value(s), 3u);
    EXPECT_EQ(iposix_sem_wait(s, 10, 0, record_count, &seen), 3u);
    EXPECT_EQ(seen, 3u);
    EXPECT_EQ(iposix_sem_wait(s, 1, 20, nullptr, nullptr), 0u);  // time-out
    // Asking for 0 returns 0 at once, even with no limit on the wait.
    EXPECT_EQ(iposix_sem_wait(s, 0, -1, nullptr, nullptr), 0u);

    // a blocked wait is served by a post from another thread
    std::thread poster([s] {
        usleep(20000);
        iposix_sem_post(s, 2, -1, nullptr, nullptr);
    });
    EXPECT_EQ(iposix_sem_wait(s, 5, -1, nullptr, nullptr), 2u);
    poster.join();
    iposix_sem_delete(s);
}

// Three threads block without a limit; deleting the semaphore wakes each with 0, and the joins
// then show none is left asleep.
TEST(PosixSem, DeleteReleasesWaitersBeforeFreeing)
{
    iposix_sem* s = iposix_sem_new(1);
    ASSERT_NE(s, nullptr);
    std::vector<std::atomic<pid_t>> tids(3);
    std::vector<std::thread> waiters;
    std::vector<iposix_sem_t> got(3, 99);
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
            tids[i] = current_tid();
            got[i] = iposix_sem_wait(s, 1, -1, nullptr, nullptr);
        });
    }
    for (auto& t : tids) wait_until_blocked(t);
    iposix_sem_delete(s);  // must not free memory the waiters sleep in
    for (auto& t : waiters) t.join();
    for (auto v : got) EXPECT_EQ(v, 0u);
}

// Capacity 3: a vector put stores only what fits, 3 of 5, and a single put into the full queue
// times out with 0. Peek copies without removing, get takes in order, and a get on the empty queue
// times out with 0.
TEST(QueueSafe, FifoBoundsAndTimeouts)
{
    queue_safe* q = queue_safe_new(3);
    ASSERT_NE(q, nullptr);
    int items[5] = {0, 1, 2, 3, 4};
    void* vec[5] = {&items[0], &items[1], &items[2], &items[3], &items[4]};
    EXPECT_EQ(queue_safe_put_vec(q, vec, 0, 0), 0);
    EXPECT_EQ(queue_safe_put_vec(q, vec, 5, 0), 3);  // capacity 3
    EXPECT_EQ(queue_safe_put(q, vec[3], 10), 0);     // full: time-out
    EXPECT_EQ(queue_safe_size(q), 3u);
    void* out[5] = {nullptr};
    EXPECT_EQ(queue_safe_peek_vec(q, out, 2, 0), 2);
    EXPECT_EQ(out[0], vec[0]);
    EXPECT_EQ(out[1], vec[1]);
    EXPECT_EQ(queue_safe_get_vec(q, out, 5, 0), 3);
    EXPECT_EQ(out[0], vec[0]);
    EXPECT_EQ(out[2], vec[2]);
    void* one = nullptr;
    EXPECT_EQ(queue_safe_get(q, &one, 10), 0);
    queue_safe_delete(q);
}

TEST(QueueSafe, ProducersAndConsumerAcrossThreadsThenDeleteWithWaiters)
{
    // Capacity 0 is accepted; the consumer below takes concurrently while four producers put
    // without a limit.
    queue_safe* q = queue_safe_new(0);
    ASSERT_NE(q, nullptr);
    const int producers = 4, each = 2000;
    std::vector<std::thread> pool;
    for (int p = 0; p < producers; p++) {
        pool.emplace_back([q, p] {
            for (int i = 0; i < each; i++) {
                // The producer number goes above bit 20 and the index below; 2000 fits in 20 bits.
                uintptr_t v = ((uintptr_t)p << 20) | (uintptr_t)i;
                ASSERT_EQ(queue_safe_put(q, reinterpret_cast<void*>(v), -1), 1);
            }
        });
    }
    std::vector<int> next(producers, 0);
    for (int n = 0; n < producers * each; n++) {
        void* v = nullptr;
        ASSERT_EQ(queue_safe_get(q, &v, -1), 1);
        uintptr_t x = reinterpret_cast<uintptr_t>(v);
        int p = (int)(x >> 20), i = (int)(x & 0xfffff);
        // Items of different producers may interleave, but each producer's own items arrive in
        // order.
        ASSERT_EQ(i, next[p]) << "order of one producer kept";
        next[p]++;
    }
    for (auto& t : pool) t.join();

    // consumers still blocked in the queue get 0 when it is deleted
    std::vector<std::atomic<pid_t>> tids(2);
    std::vector<int> got(2, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++) {
        waiters.emplace_back([&, i] {
            tids[i] = current_tid();
            void* v;
            got[i] = queue_safe_get(q, &v, -1);
        });
    }
    // Both consumers must be asleep in the queue before it is deleted; each then gets 0.
    for (auto& t : tids) wait_until_blocked(t);
    queue_safe_delete(q);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
}

namespace {

// Frees through the layer's allocator are recorded and the memory held
// until the test ends: an object freed too early shows as a record
// instead of a crash somewhere later.
struct FreeLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<void*> freed;

    // One log for the whole process, shared by the test and the release hook.
    static FreeLog& get()
    {
        static FreeLog log;
        return log;
    }
    // Records the block instead of freeing it, so its address cannot be reused and later mistaken
    // for the same object.
    static void release(void* p)
    {
        FreeLog& log = get();
        std::lock_guard<std::mutex> hold(log.lock);
        log.freed.push_back(p);
        log.changed.notify_all();
    }
    bool has(void* p)
    {
        std::lock_guard<std::mutex> hold(lock);
        return std::find(freed.begin(), freed.end(), p) != freed.end();
    }
    // Waits up to 60 s for p to be released; false on time-out.
    bool wait_for(void* p)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60),
                                [&] { return std::find(freed.begin(), freed.end(), p) != freed.end(); });
    }
    // Frees everything recorded, once nothing may release into the log any more.
    void drain()
    {
        std::lock_guard<std::mutex> hold(lock);
        for (void* p : freed) std::free(p);
        freed.clear();
    }
};

// A target held, deaf to cancellation, until the test releases it; then it
// either returns or reaches a cancellation point.
struct Held {
    // entered is set by the target once it holds, released by the test to let it go, and
    // reach_cancel_point chooses how the target ends.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool reach_cancel_point = false;
};

int run_held(void* arg)
{
    auto* h = static_cast<Held*>(arg);
    int old;
    // Cancellation is turned off first, so a cancel sent while the target is held stays pending.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    {
        std::unique_lock<std::mutex> hold(h->lock);
        h->entered = true;
        h->changed.notify_all();
        h->changed.wait(hold, [h] { return h->released; });
    }
    // Turning cancellation back on and testing for it ends the thread right there on a pending
    // cancel; otherwise the target returns.
    if (h->reach_cancel_point) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
        pthread_testcancel();
    }
    return 1;
}

}  // namespace

TEST(PosixThread, DeleteAfterCancelNeverFreesUnderTheRunningThread)
{
    for (bool reach_cancel_point : {false, true}) {
        SCOPED_TRACE(reach_cancel_point ? "cancelled at a cancellation point" : "target returns");
        FreeLog& log = FreeLog::get();
        // From here, the library's frees go to the log and its allocations to std::malloc.
        inetbase_set_allocator(std::malloc, FreeLog::release);
        Held h;
        h.reach_cancel_point = reach_cancel_point;
        iposix_thread* t = iposix_thread_new(run_held, &h, "held");
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(iposix_thread_start(t), 0);
        {
            std::unique_lock<std::mutex> hold(h.lock);
            ASSERT_TRUE(h.changed.wait_for(hold, std::chrono::seconds(60), [&] { return h.entered; }));
        }

        // Cancel marks the object stopped at once, and the join returns 0, yet the thread is still
        // held; start refuses with -3 until that thread has really ended.
        EXPECT_EQ(iposix_thread_cancel(t), 0);
        EXPECT_EQ(iposix_thread_is_running(t), 0);  // marked stopped at once
        EXPECT_EQ(iposix_thread_join(t, -1), 0);
        EXPECT_EQ(iposix_thread_start(t), -3) << "its thread has not ended yet";
        iposix_thread_delete(t);
        // Delete must leave the object alive while its thread runs.
        EXPECT_FALSE(log.has(t)) << "freed while its thread still runs";

        {
            std::lock_guard<std::mutex> hold(h.lock);
            h.released = true;
            h.changed.notify_all();
        }
        // The thread frees the object as it ends.
        EXPECT_TRUE(log.wait_for(t));
        // The default allocator is restored before the recorded blocks are freed with std::free,
        // the counterpart of the std::malloc installed above.
        inetbase_set_allocator(nullptr, nullptr);
        log.drain();
    }
}
