// The program's stop room: each start-up step's undo kept beside its start
// and run in reverse between the first and the last stage; no step begins
// after a request, one under way ends first and is undone; the first
// request's status is the run's; the stop begins only once a request made
// on another thread (a signal's) has run its hook. (Built with sanitizers,
// this process owns its stop on the main thread, as the client does there;
// the stop runs once a process.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/stop.h"
#include "common/wait_until.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_done;  // guarded by g_lock

void Did(const std::string& what)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_done.push_back(what);
}

TEST(Stop, UndoesEachStartInReverseBetweenItsFirstAndLastStage)
{
    ASSERT_TRUE(StopReleasesAll()) << "a build without sanitizers ends the process at the stop";
    std::atomic<int> requests{0};
    std::atomic<bool> ending{false};
    StopHooks hooks;
    // The hook still runs when the main thread comes to the stop: the stop
    // waits for it (it touches what the stop releases).
    hooks.onRequest = [&requests, &ending] {
        requests++;
        wait_until([&ending] { return ending.load(); });
        wait_until(
            [] {
                std::lock_guard<std::mutex> guard(g_lock);
                return !g_done.empty() && g_done.back() == "first stage";
            },
            std::chrono::milliseconds(300));
        Did("request hook ended");
    };
    hooks.first = [] { Did("first stage"); };
    hooks.last = [] { Did("last stage"); };
    ASSERT_TRUE(StopStart(hooks));

    // A start outside the gate keeps its undo before it begins.
    KeepUndo([] { Did(StopOnMainThread() ? "undo outside the gate, on the main thread" : "undo elsewhere"); });
    EXPECT_TRUE(StartStep([] { Did("start a"); }, [] { Did("undo a"); }));
    EXPECT_TRUE(StartStep([] { Did("start b, nothing to undo"); }));
    // A step under way when the stop is asked for ends, and is undone.
    std::atomic<bool> inside{false};
    std::thread stepping([&inside] {
        StartStep(
            [&inside] {
                inside = true;
                wait_until([] { return StopAsked(); });
                Did("start c");
            },
            [] { Did("undo c"); });
    });
    ASSERT_TRUE(wait_until([&inside] { return inside.load(); }));
    std::thread requesting([] { StopRequest(5); });
    stepping.join();
    StopRequest(7);
    EXPECT_TRUE(StopAsked());
    ASSERT_TRUE(wait_until([&requests] { return requests.load() == 1; }));
    EXPECT_FALSE(StartStep([] { Did("start d"); }, [] { Did("undo d"); }));
    // A wait of the start-up ends at once.
    SleepUnlessStopped(int(kWaitBound.count()) * 10);

    ending = true;
    EXPECT_EQ(EndRun(), 5);
    requesting.join();
    EXPECT_EQ(requests, 1);
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_done, (std::vector<std::string>{"start a", "start b, nothing to undo", "start c", "request hook ended",
                                                "first stage", "undo c", "undo a",
                                                "undo outside the gate, on the main thread", "last stage"}));
}

}  // namespace
