// The main-thread queue under a flood of host requests: work where only the
// last request counts leaves one pending task per slot, plain tasks stop at
// the bound with one line saying how many were dropped, at most one
// dispatch event waits in SDL's queue, a drain does not run what was queued
// while it ran, and a dispatch event SDL refused is made up for after the
// next event; slots and user-event codes are handed out at run time up to
// their bound. Only SDL's event queue is needed (no display).
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "maindispatch/main_dispatch.h"

namespace {

// The cases' own slots, handed out once in the process as an owner's are.
struct Slots {
    MainDispatchSlot warp = MainDispatchRegister("test warp");
    MainDispatchSlot clipboard = MainDispatchRegister("test clipboard");
    MainDispatchSlot title = MainDispatchRegister("test title");
};
const Slots& S()
{
    static const Slots slots;
    return slots;
}

class MainDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        MainDispatchDrain();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override
    {
        MainDispatchDrain();
        SDL_Quit();
    }
    // Dispatch events waiting in SDL's queue (left there).
    static int DispatchEvents()
    {
        std::vector<SDL_Event> events(65536);
        const int n = SDL_PeepEvents(events.data(), int(events.size()), SDL_PEEKEVENT, SDL_USEREVENT, SDL_USEREVENT);
        int count = 0;
        for (int i = 0; i < n; ++i) count += MainDispatchIsEvent(events[i]) ? 1 : 0;
        return count;
    }
};

TEST_F(MainDispatch, AFloodOfLastCountsRequestsLeavesOnePendingTaskPerSlot)
{
    constexpr int kFlood = 100000;
    std::vector<std::string> ran;
    std::thread host([&] {
        for (int i = 0; i < kFlood; ++i) {
            MainDispatchLatest(S().warp, [&ran, i] { ran.push_back("warp " + std::to_string(i)); });
            MainDispatchLatest(S().clipboard, [&ran, i] { ran.push_back("clipboard " + std::to_string(i)); });
        }
    });
    host.join();
    EXPECT_EQ(DispatchEvents(), 1);
    EXPECT_EQ(MainDispatchDrain(), 2);
    EXPECT_EQ(ran, (std::vector<std::string>{"warp 99999", "clipboard 99999"}));

    // A newer task keeps the place of the one it replaces among plain tasks.
    ran.clear();
    MainDispatchLatest(S().title, [&] { ran.push_back("title a"); });
    MainDispatchAsync([&] { ran.push_back("plain"); });
    MainDispatchLatest(S().title, [&] { ran.push_back("title b"); });
    EXPECT_EQ(MainDispatchDrain(), 2);
    EXPECT_EQ(ran, (std::vector<std::string>{"title b", "plain"}));
}

TEST_F(MainDispatch, PlainTasksStopAtTheBoundWithOneDroppedLine)
{
    constexpr int kFlood = 5000;
    const unsigned long long droppedBefore = MainDispatchDropped();
    std::vector<int> ran;
    std::atomic<int> accepted{0};
    std::thread host([&] {
        for (int i = 0; i < kFlood; ++i) accepted += MainDispatchAsync([&ran, i] { ran.push_back(i); }) ? 1 : 0;
    });
    host.join();
    EXPECT_EQ(accepted, MAIN_DISPATCH_QUEUE_MAX);
    EXPECT_EQ(MainDispatchDropped() - droppedBefore, unsigned(kFlood - MAIN_DISPATCH_QUEUE_MAX));
    EXPECT_EQ(DispatchEvents(), 1);

    int drained = 0;
    const std::string log = fixtures::captureLog([&] { drained = MainDispatchDrain(); });
    EXPECT_EQ(drained, MAIN_DISPATCH_QUEUE_MAX);
    ASSERT_EQ(ran.size(), size_t(MAIN_DISPATCH_QUEUE_MAX));
    for (int i = 0; i < MAIN_DISPATCH_QUEUE_MAX; ++i) ASSERT_EQ(ran[i], i);
    EXPECT_NE(log.find("dropped " + std::to_string(kFlood - MAIN_DISPATCH_QUEUE_MAX) + " tasks"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("dropped"), log.rfind("dropped")) << "one line: " << log;

    // The next overflow right after is counted, not said line by line.
    ran.clear();
    for (int i = 0; i < MAIN_DISPATCH_QUEUE_MAX + 10; ++i) MainDispatchAsync([&ran, i] { ran.push_back(i); });
    const std::string again = fixtures::captureLog([&] { drained = MainDispatchDrain(); });
    EXPECT_EQ(drained, MAIN_DISPATCH_QUEUE_MAX);
    EXPECT_EQ(again.find("dropped"), std::string::npos) << again;
}

TEST_F(MainDispatch, TasksQueuedWhileDrainingWaitForTheNextDrain)
{
    // A task that queues itself again, as a steady stream of requests does:
    // each drain runs it once and returns to the loop.
    int runs = 0;
    std::function<void()> again = [&] {
        if (++runs < 1000) MainDispatchLatest(S().warp, again);
    };
    MainDispatchLatest(S().warp, again);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_EQ(MainDispatchDrain(), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(DispatchEvents(), 1) << "the task queued meanwhile has its dispatch event";
    EXPECT_EQ(MainDispatchDrain(), 1);
    EXPECT_EQ(runs, 2);
    while (MainDispatchDrain() > 0) {
    }
    EXPECT_EQ(runs, 1000);
}

TEST_F(MainDispatch, AWakeRefusedByAFullSdlQueueIsMadeUpAfterTheNextEvent)
{
    while (PushUserEvent(0x7777)) {
    }
    bool ran = false;
    EXPECT_TRUE(MainDispatchAsync([&] { ran = true; }));
    EXPECT_EQ(DispatchEvents(), 0);
    SDL_Event event;
    ASSERT_EQ(SDL_PollEvent(&event), 1);
    EXPECT_EQ(MainDispatchDrainMissed(), 1);
    EXPECT_TRUE(ran);
    EXPECT_EQ(MainDispatchDrainMissed(), 0);
}

// The header's promise holds around a refused dispatch event too: the drain
// that makes up for it after another event leaves the dispatch event pushed
// since counted (it still waits in SDL's queue), and a wake-up joins the one
// waiting instead of adding a second.
TEST_F(MainDispatch, AtMostOneDispatchEventWaitsAfterAMadeUpDrainOrAWake)
{
    while (PushUserEvent(0x7777)) {
    }
    int ran = 0;
    EXPECT_TRUE(MainDispatchAsync([&] { ++ran; }));  // its dispatch event is refused
    SDL_Event event;
    ASSERT_EQ(SDL_PollEvent(&event), 1);
    EXPECT_TRUE(MainDispatchAsync([&] { ++ran; }));  // this one's is pushed
    EXPECT_EQ(DispatchEvents(), 1);
    EXPECT_EQ(MainDispatchDrainMissed(), 2);  // the loop after the event it took
    EXPECT_TRUE(MainDispatchAsync([&] { ++ran; }));
    MainDispatchWake();
    EXPECT_EQ(DispatchEvents(), 1);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    EXPECT_EQ(MainDispatchDrain(), 1);
    EXPECT_EQ(ran, 3);

    // A wake-up with nothing queued, then a task: one event as well.
    MainDispatchWake();
    EXPECT_TRUE(MainDispatchAsync([&] { ++ran; }));
    EXPECT_EQ(DispatchEvents(), 1);
}

// Owners ask for their slots at run time: each is new, its handler runs on
// a request, codes for user events are distinct from the dispatch event's
// and from each other; past the bound nothing is handed out, one line says
// so, and what is asked of no slot is dropped. In a child process, whose
// table may run out (no SDL: a dispatch event it cannot push is counted as
// refused, which changes nothing here).
TEST(MainDispatchDeathTest, SlotsAndEventCodesAreHandedOutAtRunTimeUpToTheBound)
{
    EXPECT_EXIT(
        {
            int ran = 0;
            const MainDispatchSlot first = MainDispatchRegister("first", [&] { ++ran; });
            const MainDispatchSlot second = MainDispatchRegister("second");
            const Sint32 code = MainDispatchRegisterEvent("an event");
            const Sint32 other = MainDispatchRegisterEvent("another event");
            bool ok = first.valid() && second.valid() && first != second && code > MAIN_DISPATCH_EVENT_CODE &&
                      other > MAIN_DISPATCH_EVENT_CODE && code != other;
            MainDispatchRequest(first);
            MainDispatchRequest(second);
            ok = ok && MainDispatchDrain() == 2 && ran == 1;
            // The refusal's line goes to standard error, which the death test reads.
            CXLogInit(nullptr, "tests", 0xff, 0);
            std::vector<MainDispatchSlot> more;
            for (int i = 0; i < MAIN_DISPATCH_SLOT_MAX + 2; ++i) more.push_back(MainDispatchRegister("more"));
            int refused = 0;
            for (const MainDispatchSlot& slot : more) refused += slot.valid() ? 0 : 1;
            ok = ok && refused > 0;
            ok = ok && MainDispatchRegisterEvent("late") == -1 && !PushUserEvent(-1);
            MainDispatchRequest(MainDispatchSlot());
            MainDispatchLatest(more.back(), [&] { ++ran; });
            ok = ok && !MainDispatchPending(more.back()) && MainDispatchDrain() == 0 && ran == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "main-thread queue: no slot left for more");
}

}  // namespace
