// POSIX desktops (freedesktop.org's): "xdg-open" started directly with an
// argument vector (no shell sees the text); one reaper thread waits for the
// openers that run and reports each that ended (it ends when none is left,
// and the next opener starts it again); the clipboard through SDL on the
// main thread. The limits on the openers are the portable file's
// (desktop_bridge.cpp). A system with its own desktop (macOS) has a file of
// its own instead.
#include "desktopbridge/desktop_bridge.h"

#include <SDL.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "childprocess/child_process.h"
#include "listenerthread/listener_thread.h"
#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"
#include "system/iplatform.h"

namespace {

// How often the reaper looks again when the system gives no descriptor to
// wait on a process with.
constexpr int kReaperPollMs = 100;
// The reaper thread's name, as tools (and the tests) see it.
constexpr const char kReaperName[] = "opener reaper";

struct Opener {
    pid_t pid;
    int processFd;  // readable once the process ended; -1 when there is none
};

// The openers that run and the reaper's state: all guarded by `lock`. Any
// thread starts an opener (and the reaper, or wakes it); the reaper thread
// waits for the openers and removes them. Never destroyed: the reaper may
// run at exit.
struct Openers {
    std::mutex lock;
    std::vector<Opener> running;
    bool reaperRuns = false;
    ListenerThread reaper;
};

Openers& State()
{
    static Openers* openers = new Openers;
    return *openers;
}

void ReaperLoop()
{
    Openers& o = State();
    std::vector<int> fds;
    bool waitFailed = false;
    for (;;) {
        fds.clear();
        bool timed = false;
        {
            std::lock_guard<std::mutex> guard(o.lock);
            if (o.running.empty()) {
                o.reaperRuns = false;
                return;
            }
            for (const Opener& op : o.running) {
                if (op.processFd >= 0 && !waitFailed) fds.push_back(op.processFd);
                else timed = true;
            }
        }
        // A wait that failed (the system's memory) is tried again on the
        // wake alone, paced as without process descriptors.
        waitFailed = o.reaper.Wait(fds.data(), fds.size(), timed ? kReaperPollMs : -1) == LISTENER_WAIT_STOP;
        int ended = 0;
        {
            std::lock_guard<std::mutex> guard(o.lock);
            for (auto it = o.running.begin(); it != o.running.end();) {
                if (ChildProcessReapIfEnded(it->pid)) {
                    if (it->processFd >= 0) close(it->processFd);
                    it = o.running.erase(it);
                    ended++;
                } else {
                    ++it;
                }
            }
        }
        // Outside the lock: the limits take a lock of their own.
        for (; ended > 0; ended--) DesktopBridgeOpenerEnded();
    }
}

bool SpawnOpener(const char* target)
{
    Openers& o = State();
    std::lock_guard<std::mutex> guard(o.lock);
    // The portable file's pace bounds how often a failed start is logged.
    if (!o.reaperRuns && !o.reaper.Start(kReaperName, ReaperLoop)) return false;
    o.reaperRuns = true;
    ChildProcess child;
    if (!ChildProcessSpawn("xdg-open", {"xdg-open", target}, ChildProcessOptions(), &child)) return false;
    o.running.push_back({child.pid, iplatform_process_fd(child.pid)});
    o.reaper.Wake();
    return true;
}

void SystemSetClipboard(const char* utf8)
{
    std::string copy = utf8;
    // Only the last text matters: a newer one replaces a waiting one.
    static const MainDispatchSlot slot = MainDispatchRegister("clipboard");
    MainDispatchLatest(slot, [copy] { SDL_SetClipboardText(copy.c_str()); });
}

}  // namespace

void DesktopBridgeSystemDriverInit(DesktopBridgeDriver* driver)
{
    driver->openUrl = SpawnOpener;
    driver->openPath = SpawnOpener;
    driver->setClipboard = SystemSetClipboard;
}

bool DesktopBridgeRunShellCommand(const char* command, std::string* output)
{
    output->clear();
    if (command == nullptr) return false;
    bool fit = true;
    if (!ChildProcessRun("/bin/bash", {"bash", "-c", command}, ChildProcessOptions(), DESKTOP_BRIDGE_COMMAND_OUTPUT_MAX,
                         output, &fit))
        return false;
    if (!fit)
        CXLogWarn("desktop bridge: the command's output passed %d bytes: the rest is left out",
                  DESKTOP_BRIDGE_COMMAND_OUTPUT_MAX);
    return true;
}
