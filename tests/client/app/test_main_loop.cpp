// The main loop and the main-thread task queue.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/main_loop.h"
#include "common/wait_until.h"
#include "maindispatch/main_dispatch.h"
#include "state/main_state.h"
#include "state/user_events.h"
#include "stopsignal/stop_signal.h"

namespace {

// The main loop with SDL's event queue only (no display needed).
class MainLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
        MainState::instance().reset();
        MainState::instance().running = true;
        seen_.clear();
    }
    void TearDown() override
    {
        MainState::instance().reset();
        SDL_Quit();
    }
    static void Record(const SDL_Event& e)
    {
        seen_.push_back(e.type == SDL_USEREVENT ? 0x10000 + e.user.code : static_cast<int>(e.type));
        if (e.type == SDL_QUIT) MainState::instance().stop();
    }
    static std::vector<int> seen_;
};
std::vector<int> MainLoop::seen_;

// The render step's slot, handed out once in the process and given to the
// render timer, as the window's event handler does.
MainDispatchSlot RenderSlot()
{
    static const MainDispatchSlot slot = MainDispatchRegister("test render");
    MainState::instance().setRenderSlot(slot);
    return slot;
}

TEST_F(MainLoop, QuitAndUserEventsPassBeforeTheWindowExists)
{
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    SDL_PushEvent(&key);
    PushUserEvent(UserEventCreateWindow());
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_TRUE(RunMainLoop(Record));
    EXPECT_EQ(seen_, (std::vector<int>{0x10000 + UserEventCreateWindow(), SDL_QUIT}));
}

TEST_F(MainLoop, StopFromAnotherThreadWakesTheLoop)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        MainState::instance().stop();
        // Guard against a hang: if the loop did not wake, end it by other
        // means and remember that it had to be rescued.
        if (!wait_until([&] { return returned.load(); })) {
            rescued = true;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
    });
    EXPECT_TRUE(RunMainLoop(Record));
    returned = true;
    other.join();
    EXPECT_FALSE(rescued);
    EXPECT_TRUE(seen_.empty());
}

// An event handler under a flood: every event it takes is replaced by
// another, so SDL's queue stays full (as a host's flood keeps it); quit
// ends the run as the window's handler does.
void KeepTheQueueFull(const SDL_Event& e)
{
    if (e.type == SDL_QUIT) MainState::instance().stop();
    else PushUserEvent(0x7777);
}

TEST_F(MainLoop, SigtermWhileSdlsQueueIsFullEndsTheRun)
{
    ASSERT_TRUE(StopSignalStart([](int) { MainState::instance().stop(); }));
    while (PushUserEvent(0x7777)) {
    }
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread launcher([&] {
        kill(getpid(), SIGTERM);
        if (!wait_until([&] { return returned.load(); })) {
            rescued = true;
            MainState::instance().running = false;
        }
    });
    EXPECT_TRUE(RunMainLoop(KeepTheQueueFull));
    returned = true;
    launcher.join();
    StopSignalStop();
    EXPECT_FALSE(rescued) << "the first SIGTERM did not end the run";
}

TEST_F(MainLoop, QueuedTasksRunOnTheLoopThreadAndErrorsEndIt)
{
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<int> wrongThread{0};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i)
            MainDispatchAsync([&, i] {
                if (std::this_thread::get_id() != loopThread) ++wrongThread;
                order.push_back(i);
                if (i == 49) MainState::instance().stop();
            });
    });
    producer.join();
    EXPECT_TRUE(RunMainLoop(Record));
    EXPECT_EQ(wrongThread, 0);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);

    // An error raised by the event handler ends the loop with false.
    MainState::instance().running = true;
    PushUserEvent(UserEventCreateWindow());
    EXPECT_FALSE(RunMainLoop([](const SDL_Event&) { throw std::runtime_error("CreateWindow() Failed."); }));
}

TEST_F(MainLoop, RenderTimerIntervalFollowsTheWindowAndItsRequestsAreThePlayers)
{
    int steps = 0;
    const MainDispatchSlot render = RenderSlot();
    MainDispatchSetHandler(render, [&] { ++steps; });
    EXPECT_EQ(OnRenderTimer(3000, nullptr), 3000u);
    EXPECT_FALSE(MainDispatchPending(render));
    MainState::instance().window = reinterpret_cast<SDL_Window*>(0x1);  // only compared with null
    // Ticks and the player's pictures while a render waits add no render.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(OnRenderTimer(3000, nullptr), 30u);
        MainDispatchRequest(render);
    }
    EXPECT_TRUE(MainDispatchPending(render));
    EXPECT_EQ(MainDispatchDrain(), 1);
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(MainDispatchPending(render));
    MainDispatchSetHandler(render, nullptr);
    MainState::instance().window = nullptr;

    OnNetworkHintConfirm(0);
    EXPECT_FALSE(MainState::instance().hintSuppressed);
    OnNetworkHintConfirm(1);
    EXPECT_TRUE(MainState::instance().hintSuppressed);
    OnLossRate(12.5f);
    OnTraffic(1000);
    OnTraffic(24);
    EXPECT_EQ(MainState::instance().lossRate, 12.5f);
    EXPECT_EQ(MainState::instance().bytesInterval, 1024u);
}

// A presenter slower than the stream: each render step lasts until the test
// ends it. `g_renderLock` guards the step count and the release.
std::mutex g_renderLock;
std::condition_variable g_renderWake;
int g_stepsStarted = 0;
bool g_stepsReleased = false;
std::atomic<int> g_stepsAtKey{-1};

void SlowRenderStep()
{
    std::unique_lock<std::mutex> guard(g_renderLock);
    ++g_stepsStarted;
    g_renderWake.notify_all();
    // Bounded, so that a broken loop fails instead of hanging.
    g_renderWake.wait_for(guard, std::chrono::seconds(60), [] { return g_stepsReleased; });
}

int StepsStarted()
{
    std::lock_guard<std::mutex> guard(g_renderLock);
    return g_stepsStarted;
}

void NoteKey(const SDL_Event& e)
{
    if (e.type == SDL_KEYDOWN) g_stepsAtKey = StepsStarted();
}

// A key pressed while a render step is in progress, with the player's and
// the timer's render requests coming before and after it (a picture
// decoded, a tick): the key is handled right after the step in progress,
// before any further render, and all those requests make one render more.
TEST_F(MainLoop, AKeyWaitsForTheRenderInProgressOnly)
{
    g_stepsStarted = 0;
    g_stepsReleased = false;
    g_stepsAtKey = -1;
    MainState::instance().window = reinterpret_cast<SDL_Window*>(0x1);  // only compared with null
    const MainDispatchSlot render = RenderSlot();
    MainDispatchSetHandler(render, SlowRenderStep);
    std::atomic<bool> rescued{false};
    std::thread stream([&] {
        MainDispatchRequest(render);
        if (!wait_until([] { return StepsStarted() == 1; })) rescued = true;
        for (int i = 0; i < 5; ++i) {
            MainDispatchRequest(render);
            OnRenderTimer(30, nullptr);
        }
        SDL_Event key{};
        key.type = SDL_KEYDOWN;
        SDL_PushEvent(&key);
        for (int i = 0; i < 5; ++i) MainDispatchRequest(render);
        {
            std::lock_guard<std::mutex> guard(g_renderLock);
            g_stepsReleased = true;
        }
        g_renderWake.notify_all();
        if (!wait_until([] { return g_stepsAtKey.load() >= 0; })) rescued = true;
        // The render the requests left runs before the loop sees the stop.
        wait_until([&] { return !MainDispatchPending(render); });
        MainState::instance().stop();
    });
    EXPECT_TRUE(RunMainLoop(NoteKey));
    stream.join();
    MainDispatchSetHandler(render, nullptr);
    MainDispatchDrain();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(g_stepsAtKey.load(), 1) << "render steps begun when the key was handled";
    EXPECT_EQ(StepsStarted(), 2) << "the requests during the first step make one render";
}

}  // namespace
