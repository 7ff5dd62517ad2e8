// The program's stop room: each start-up step's undo kept beside its start
// and run in reverse between the first and the last stage; no step begins
// after a request, one under way ends first and is undone; the first
// request's status is the run's; the stop begins only once a request made
// on another thread (a signal's) has run its hook. The stop runs once a
// process and, where it ends the process at once (builds without
// sanitizers), ends it from the stop-signal thread: so the room's life runs
// in a child process of its own, which writes what it does to a pipe, and
// the test reads that and how the child ended. Built with sanitizers, the
// child owns its stop on its main thread, as the client does there.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/stop.h"
#include "common/wait_until.h"

namespace {

// The child's record: each line also goes to the pipe at once, since the
// stop may end the child from any thread.
std::mutex g_lock;
std::vector<std::string> g_done;  // guarded by g_lock
int g_record = -1;

void Did(const std::string& what)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_done.push_back(what);
    const std::string line = what + "\n";
    if (write(g_record, line.data(), line.size()) < 0) {
    }
}

// In the child: a check that failed is a line of the record.
void Check(bool held, const char* what)
{
    if (!held) Did(std::string("failed: ") + what);
}

// The child's life: returns the status its stop returned (where the stop
// returns at all).
int StopLife()
{
    std::atomic<int> requests{0};
    std::atomic<bool> ending{false};
    StopHooks hooks;
    // The hook still runs when the owner comes to the stop: the stop waits
    // for it (it touches what the stop releases).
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
    // Once, as the first request is taken: before anyone sees it asked for.
    hooks.taken = [] { Did(StopAsked() ? "barred after the request was seen" : "barred"); };
    hooks.first = [] { Did("first stage"); };
    hooks.last = [] { Did("last stage"); };
    if (!StopStart(hooks)) {
        Did("failed: the stop-signal thread did not start");
        return 100;
    }

    // A start outside the gate keeps its undo before it begins.
    KeepUndo([] { Did(StopOnMainThread() ? "undo outside the gate, on the main thread" : "undo elsewhere"); });
    Check(StartStep([] { Did("start a"); }, [] { Did("undo a"); }), "a was refused");
    Check(StartStep([] { Did("start b, nothing to undo"); }), "b was refused");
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
    Check(wait_until([&inside] { return inside.load(); }), "c never began");
    std::thread requesting([] { StopRequest(5); });
    stepping.join();
    StopRequest(7);
    Check(StopAsked(), "no stop asked for");
    Check(wait_until([&requests] { return requests.load() == 1; }), "the request's hook did not run");
    Check(!StartMayBegin(), "a thread may still begin");
    Check(!StartStep([] { Did("start d"); }, [] { Did("undo d"); }), "d began after the request");
    // A wait of the start-up ends at once.
    SleepUnlessStopped(int(kWaitBound.count()) * 10);

    ending = true;
    // Where the stop-signal thread owns the stop, this waits for the
    // process's end.
    const int status = EndRun();
    requesting.join();
    return status;
}

TEST(Stop, UndoesEachStartInReverseBetweenItsFirstAndLastStage)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        g_record = fds[1];
        _exit(StopLife() & 0xff);
    }
    close(fds[1]);
    // Everything the child wrote, until its end closes the pipe.
    std::string record;
    const bool ended = wait_until(
        [&] {
            pollfd in = {fds[0], POLLIN, 0};
            if (poll(&in, 1, 100) <= 0) return false;
            char chunk[1024];
            const ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got > 0) record.append(chunk, size_t(got));
            return got == 0;
        },
        kWaitBound, std::chrono::milliseconds(0));
    close(fds[0]);
    if (!ended) kill(child, SIGKILL);
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(ended) << record;
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw) << "\n" << record;
    // The first request's status, from whichever thread ended the child.
    EXPECT_EQ(WEXITSTATUS(raw), 5) << record;
    const std::string keptUndo = StopReleasesAll() ? "undo outside the gate, on the main thread" : "undo elsewhere";
    std::string expected;
    for (const char* line : {"start a", "start b, nothing to undo", "barred", "start c", "request hook ended",
                             "first stage", "undo c", "undo a", keptUndo.c_str(), "last stage"})
        expected += std::string(line) + "\n";
    EXPECT_EQ(record, expected);
}

}  // namespace
