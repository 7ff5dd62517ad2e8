#include "app/stop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "exitguard/exit_guard.h"
#include "stopsignal/stop_signal.h"
#include "system/cxlog.h"

namespace {

// Whether the process ends at once after the stop (EndProcess): sanitizer
// builds return from main instead, and their leak check runs at exit, so
// their stop releases everything first.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kEndsAtOnce = false;
#else
constexpr bool kEndsAtOnce = true;
#endif

// The stop's state. `stopLock` guards `status`, `requestDone` and the
// waits on `stopWake`, and makes the taking of a request one step; `asked`
// is set under it and read anywhere. `hooks` and `mainThread` are written
// by StopStart before any request can come, then only read.
// `threadRuns` is set by the main thread before the stop-signal thread
// starts (cleared when it could not start), so that no request ever sees
// the owner change. `gate` is passed by each start-up step that starts
// something, and by the owner before the stop. `undoLock` guards `undos`:
// pushed by the main thread (under the gate, or before an ungated start),
// taken by the owner.
struct StopRoom {
    StopHooks hooks;
    std::thread::id mainThread;
    std::atomic<bool> threadRuns{false};
    std::atomic<bool> asked{false};
    std::mutex stopLock;
    std::condition_variable stopWake;
    int status = 0;
    // The first request's hook has returned: what it touches (SDL's event
    // queue) may go.
    bool requestDone = false;
    std::mutex gate;
    std::mutex undoLock;
    std::vector<std::function<void()>> undos;
};

StopRoom& Room()
{
    // Never destroyed: the stop-signal thread may run the stop while main's
    // statics go.
    static StopRoom* room = new StopRoom();
    return *room;
}

bool StopThreadOwns() { return kEndsAtOnce && Room().threadRuns.load(); }

int StopStatus()
{
    StopRoom& room = Room();
    std::lock_guard<std::mutex> guard(room.stopLock);
    return room.status;
}

// The bound's thread, once the stop has overrun: a line, while the process
// goes on (a repeated signal now ends it).
void OnStopOverrun() { CXLogError("the stop has run %d ms: a stop signal now ends the process", kStopBoundMs); }

// The end of a run that went through the whole stop: what must be finished
// is (the host told, its files whole, the log closed) and the output is
// flushed here; the player's threads, its memory, the window and SDL, and
// the destructors of the libraries (about 200 with FFmpeg's) would only
// lengthen the exit a launcher waits for: the process ends without them.
// Sanitizer builds return instead, their stop having released everything:
// their leak check runs at exit.
[[noreturn]] void EndProcessAtOnce(int status)
{
    std::fflush(nullptr);
    _exit(status & 0xff);
}

int EndProcess(int status)
{
    if (!kEndsAtOnce) {
        ExitGuardDisarm();
        return status;
    }
    EndProcessAtOnce(status);
}

// The owner's stop: the stages once, then the process's end with the
// request's status (returned where main returns it).
int RunStop(bool onMainThread)
{
    static std::atomic<bool> ran{false};
    if (ran.exchange(true)) {
        // Never reached with one owner; a second run would undo nothing.
        for (;;) pause();
    }
    StopRoom& room = Room();
    // A start-up step under way ends first; none begins after it.
    {
        std::lock_guard<std::mutex> gate(room.gate);
    }
    // The request may be on another thread still (a signal's, while the
    // main thread saw it asked).
    {
        std::unique_lock<std::mutex> guard(room.stopLock);
        room.stopWake.wait(guard, [&room] { return room.requestDone; });
    }
    if (room.hooks.first) room.hooks.first();
    for (;;) {
        std::function<void()> undo;
        {
            std::lock_guard<std::mutex> guard(room.undoLock);
            if (room.undos.empty()) break;
            undo = std::move(room.undos.back());
            room.undos.pop_back();
        }
        undo();
    }
    if (room.hooks.last) room.hooks.last();
    // The stop has ended: a signal that comes while the process exits is
    // swallowed. (The stop-signal thread, owning the stop, ends the process
    // from inside its callback instead.)
    if (onMainThread) StopSignalStop();
    return EndProcess(StopStatus());
}

// The stop-signal thread: a signal asks for the stop, the program's own
// request comes as 0; the thread runs the stop where it owns it.
void OnStopThread(int signal)
{
    if (signal != 0) {
        char line[48];
        std::snprintf(line, sizeof line, "signal %d: the run ends", signal);
        StopRequest(0, line);
    }
    if (StopThreadOwns()) RunStop(false);
}

}  // namespace

bool StopStart(const StopHooks& hooks)
{
    StopRoom& room = Room();
    room.hooks = hooks;
    room.mainThread = std::this_thread::get_id();
    room.threadRuns = true;
    if (StopSignalStart(OnStopThread)) return true;
    room.threadRuns = false;
    CXLogError("cannot watch SIGTERM and SIGINT");
    return false;
}

bool StopAsked() { return Room().asked.load(); }

void StopRequest(int status, const char* line)
{
    StopRoom& room = Room();
    {
        // Taken: the line first, then what must not begin after it is
        // barred; a start that sees it asked for comes after both.
        std::lock_guard<std::mutex> guard(room.stopLock);
        if (room.asked) return;
        if (line != nullptr) CXLogInfo("%s", line);
        if (room.hooks.taken) room.hooks.taken();
        room.status = status;
        room.asked = true;
    }
    // The bound counts from the request: the owner may first have to wait
    // for a start-up step under way.
    StopSignalStopping(kStopBoundMs, OnStopOverrun);
    room.stopWake.notify_all();
    if (room.hooks.onRequest) room.hooks.onRequest();
    {
        std::lock_guard<std::mutex> guard(room.stopLock);
        room.requestDone = true;
    }
    room.stopWake.notify_all();
    if (StopThreadOwns()) StopSignalRaise();
}

bool StartStep(const std::function<void()>& start, std::function<void()> undo)
{
    StopRoom& room = Room();
    std::lock_guard<std::mutex> gate(room.gate);
    if (!StartMayBegin()) return false;
    start();
    if (undo) {
        std::lock_guard<std::mutex> guard(room.undoLock);
        room.undos.push_back(std::move(undo));
    }
    return true;
}

bool StartMayBegin(const char* line)
{
    // Under the request's lock: one being taken is waited for, so a start
    // never begins after its line.
    StopRoom& room = Room();
    std::lock_guard<std::mutex> guard(room.stopLock);
    if (room.asked.load()) return false;
    if (line != nullptr) CXLogInfo("%s", line);
    return true;
}

void KeepUndo(std::function<void()> undo)
{
    StopRoom& room = Room();
    std::lock_guard<std::mutex> guard(room.undoLock);
    room.undos.push_back(std::move(undo));
}

void SleepUnlessStopped(int ms)
{
    StopRoom& room = Room();
    std::unique_lock<std::mutex> guard(room.stopLock);
    room.stopWake.wait_for(guard, std::chrono::milliseconds(ms), [&room] { return room.asked.load(); });
}

bool StopReleasesAll() { return !kEndsAtOnce; }

bool StopOnMainThread() { return !StopThreadOwns() && std::this_thread::get_id() == Room().mainThread; }

int EndRun()
{
    if (!StopThreadOwns()) return RunStop(true);
    StopRoom& room = Room();
    if (room.hooks.mainThreadLeaves) room.hooks.mainThreadLeaves();
    for (;;) pause();
}

int FailStartup(int status)
{
    StopRequest(status);
    return EndRun();
}
