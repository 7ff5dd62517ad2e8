// Linux: "xdg-open" started directly with an argument vector (no shell
// sees the text); one reaper thread waits for the openers that run and
// reports each that ended (it ends when none is left, and the next opener
// starts it again); the clipboard through SDL on the main thread. The
// limits on the openers are the portable file's (desktop_bridge.cpp).
#include "desktopbridge/desktop_bridge.h"

#include <SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"
#include "system/thread_start.h"

extern char** environ;

namespace {

// How often the reaper looks again when the kernel gives no descriptor to
// wait on a process with (before Linux 5.3).
constexpr int kReaperPollMs = 100;
// The reaper thread's name, as tools (and the tests) see it.
constexpr const char kReaperName[] = "opener reaper";

struct Opener {
    pid_t pid;
    int pidfd;  // readable once the process ended; -1 when there is none
};

// The openers that run and the reaper's state: all guarded by `lock`. Any
// thread starts an opener; the reaper thread waits for the openers and
// removes them. Never destroyed: the reaper may run at exit.
struct Openers {
    std::mutex lock;
    std::vector<Opener> running;
    bool reaperRuns = false;
    int wake = -1;  // eventfd: a new opener to wait for
};

Openers& State()
{
    static Openers* openers = new Openers;
    return *openers;
}

int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void ReaperLoop()
{
    pthread_setname_np(pthread_self(), kReaperName);
    Openers& o = State();
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        bool timed = false;
        {
            std::lock_guard<std::mutex> guard(o.lock);
            if (o.running.empty()) {
                o.reaperRuns = false;
                return;
            }
            fds.push_back({o.wake, POLLIN, 0});
            for (const Opener& op : o.running) {
                if (op.pidfd >= 0) fds.push_back({op.pidfd, POLLIN, 0});
                else timed = true;
            }
        }
        if (poll(fds.data(), fds.size(), timed ? kReaperPollMs : -1) > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            if (read(o.wake, &count, sizeof count) < 0) count = 0;
        }
        int ended = 0;
        {
            std::lock_guard<std::mutex> guard(o.lock);
            for (auto it = o.running.begin(); it != o.running.end();) {
                int status = 0;
                const pid_t pid = waitpid(it->pid, &status, WNOHANG);
                if (pid == it->pid || (pid < 0 && errno == ECHILD)) {
                    if (it->pidfd >= 0) close(it->pidfd);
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

// Starts the reaper unless it runs; under the lock. Why it could not
// start, or null.
const char* StartReaperLocked(Openers& o)
{
    if (o.reaperRuns) return nullptr;
    if (o.wake < 0) o.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (o.wake < 0) return "no descriptor is left";
    std::thread reaper;
    if (!ThreadStartQuiet(reaper, ReaperLoop)) return "no thread can start";
    reaper.detach();
    o.reaperRuns = true;
    return nullptr;
}

bool SpawnOpener(const char* target)
{
    Openers& o = State();
    std::lock_guard<std::mutex> guard(o.lock);
    if (const char* why = StartReaperLocked(o)) {
        // The portable file's pace bounds how often this can be said.
        CXLogWarn("desktop bridge: the opener could not start: %s", why);
        return false;
    }
    std::string arg0 = "xdg-open";
    std::string arg1 = target;
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    o.running.push_back({pid, OpenPidfd(pid)});
    const uint64_t one = 1;
    if (write(o.wake, &one, sizeof one) < 0) {
        // The counter is full only when the reaper is far behind; it
        // looks at every opener when it wakes anyway.
    }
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
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = "bash", arg1 = "-c", arg2 = command;
    char* argv[] = {&arg0[0], &arg1[0], &arg2[0], nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            output->append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}
