// POSIX: a self-pipe. The handler only writes the signal's number into a
// non-blocking pipe (async-signal-safe); a thread of our own reads it and
// calls the callback, where logging and locks are allowed. The handler
// stays in place for every request, so a repeated one is one more byte; the
// bound's thread alone gives the default actions back, when the stop
// overruns.
#include "stopsignal/stop_signal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "system/iplatform.h"
#include "system/thread_start.h"

namespace {

// Written once by the first start and never closed: a signal may come at any
// time, also after a stop, and its handler must find a valid descriptor.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;

// The signals heard, and whether each got our handler (SIGHUP keeps the
// ignoring a program under nohup was started with). Written by the start on
// the main thread before any handler is installed, read by the bound's
// thread after an overrun.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kSignalCount = int(sizeof kSignals / sizeof kSignals[0]);
std::atomic<bool> g_handled[kSignalCount];

// The stop's state, read by the handler: whether the stop has begun,
// whether it overran, and the last request that came during it.
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_overrun{false};
std::atomic<int> g_held{0};

// Ends the process by `signal`'s default action (given back before).
void TakeDefaultAction(int signal)
{
    if (kill(getpid(), signal) != 0) {
    }
}

void OnSignal(int signal)
{
    const int saved = errno;
    if (signal != 0 && g_stopping.load()) {
        // The bound's thread reads g_held after it set g_overrun: whichever
        // of the two comes second sees the other's, so the request is
        // never lost. Blocked inside its own handler, it takes effect when
        // the handler returns.
        g_held = signal;
        if (g_overrun.load()) TakeDefaultAction(signal);
    }
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = g_writeFd.load();
    // A full pipe already holds a request: nothing is lost by failing.
    if (fd >= 0 && write(fd, &byte, 1) < 0) {
    }
    errno = saved;
}

// Whether the reader runs (between a start and a stop): the program's own
// requests go to it only then, as nobody reads the pipe otherwise.
std::atomic<bool> g_reading{false};

// Start and stop run on the main thread under `lock`, which guards both
// members; the reader thread gets its descriptors and callback as arguments
// and uses them until it is joined.
struct Reader {
    std::mutex lock;
    std::thread thread;
    int stopFds[2] = {-1, -1};
};

Reader& TheReader()
{
    static Reader* reader = new Reader();  // never destroyed: see g_writeFd
    return *reader;
}

void ReaderRun(int readFd, int stopFd, StopSignalCallback callback)
{
    for (;;) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        unsigned char byte = 0;
        if ((fds[0].revents & POLLIN) == 0 || read(readFd, &byte, 1) != 1) continue;
        // During the stop only the program's own request is passed on.
        if (callback != nullptr && (byte == 0 || !g_stopping.load())) callback(byte);
    }
}

// The stop's bound, kept by a thread of its own: the callback's thread may
// be the one running the stop. Started once with the first start and never
// ended, as the handler it may restore. `lock` guards `deadlineMs` (-1:
// none armed) and `overrun`; `wake` tells the thread they changed.
struct Bound {
    std::mutex lock;
    int wake[2] = {-1, -1};
    std::thread thread;
    int64_t deadlineMs = -1;
    void (*overrun)() = nullptr;
};

Bound& TheBound()
{
    static Bound* bound = new Bound();  // never destroyed: its thread runs to the end
    return *bound;
}

// The stop has overrun: the default actions come back, and a request that
// came during the stop takes its own.
void Overrun(void (*hook)())
{
    g_overrun = true;
    for (int i = 0; i < kSignalCount; i++) {
        if (!g_handled[i].load()) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, nullptr);
    }
    if (const int held = g_held.load()) TakeDefaultAction(held);
    if (hook != nullptr) hook();
}

void BoundRun(Bound* bound)
{
    for (;;) {
        int timeout = -1;
        void (*hook)() = nullptr;
        {
            std::lock_guard<std::mutex> guard(bound->lock);
            if (bound->deadlineMs >= 0) {
                const int64_t left = bound->deadlineMs - iplatform_now_ms();
                if (left <= 0) {
                    bound->deadlineMs = -1;
                    hook = bound->overrun;
                    timeout = 0;
                } else {
                    timeout = left > INT32_MAX ? INT32_MAX : int(left);
                }
            }
        }
        if (timeout == 0) {
            Overrun(hook);
            continue;
        }
        pollfd fd = {bound->wake[0], POLLIN, 0};
        if (poll(&fd, 1, timeout) > 0) iplatform_wake_clear(bound->wake[0]);
    }
}

// Main thread, under the reader's lock.
bool BoundStart()
{
    Bound& bound = TheBound();
    if (bound.thread.joinable()) return true;
    if (iplatform_wake_open(bound.wake) != 0) return false;
    if (!ThreadStart(bound.thread, "stop bound", [&bound] { BoundRun(&bound); })) {
        iplatform_wake_close(bound.wake);
        return false;
    }
    return true;
}

void BoundSet(int64_t deadlineMs, void (*overrun)())
{
    Bound& bound = TheBound();
    {
        std::lock_guard<std::mutex> guard(bound.lock);
        bound.deadlineMs = deadlineMs;
        bound.overrun = overrun;
    }
    if (bound.wake[1] >= 0) iplatform_wake_raise(bound.wake[1]);
}

}  // namespace

bool StopSignalStart(StopSignalCallback callback)
{
    Reader& r = TheReader();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.thread.joinable()) return false;
    if (g_writeFd.load() < 0) {
        int fds[2];
        if (iplatform_pipe_nonblock(fds) != 0) return false;
        g_readFd = fds[0];
        g_writeFd = fds[1];
    }
    if (!BoundStart()) return false;
    if (iplatform_wake_open(r.stopFds) != 0) return false;
    const int readFd = g_readFd;
    const int stopFd = r.stopFds[0];
    if (!ThreadStart(r.thread, "stop signal", [readFd, stopFd, callback] { ReaderRun(readFd, stopFd, callback); })) {
        iplatform_wake_close(r.stopFds);
        return false;
    }
    g_stopping = false;
    g_overrun = false;
    g_held = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; i++) {
        struct sigaction before {};
        sigaction(kSignals[i], nullptr, &before);
        // A terminal's hang-up that the program was started to ignore
        // (nohup) stays ignored.
        const bool keepIgnoring = kSignals[i] == SIGHUP && before.sa_handler == SIG_IGN && !g_handled[i].load();
        if (keepIgnoring) continue;
        g_handled[i] = true;
        sigaction(kSignals[i], &action, nullptr);
    }
    g_reading = true;
    return true;
}

void StopSignalStopping(int boundMs, void (*overrun)())
{
    if (g_stopping.exchange(true)) return;
    BoundSet(iplatform_now_ms() + (boundMs > 0 ? boundMs : 0), overrun);
}

void StopSignalRaise()
{
    if (g_reading.load()) OnSignal(0);
}

void StopSignalStop()
{
    Reader& r = TheReader();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.thread.joinable()) return;
    g_reading = false;
    BoundSet(-1, nullptr);
    iplatform_wake_raise(r.stopFds[1]);
    r.thread.join();
    iplatform_wake_close(r.stopFds);
}
