// POSIX: a self-pipe. The handler only writes the signal's number into a
// non-blocking pipe (async-signal-safe; made through the system seam,
// iplatform_pipe_nonblock); a listener thread of our own (ListenerThread)
// reads it and calls the callback, where logging and locks are allowed.
// The catch needs only the pipe and the handlers, so it comes before
// anything else of the program; what comes before the thread starts waits
// in the pipe. The handler stays in place for every request, so a repeated
// one is one more byte; the bound's thread alone gives the default actions
// back, when the stop overruns.
#include "stopsignal/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "listenerthread/listener_thread.h"
#include "system/iplatform.h"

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
// The actions the signals had before the catch, given back when no thread
// could start to hear them, and whether the handlers are in (from a catch
// to a stop or a failed start). Main thread only.
struct sigaction g_before[kSignalCount];
bool g_caught = false;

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
        // never lost. It takes effect on a thread that does not block it,
        // at the latest on this one when the handler returns.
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

// The thread that reads the pipe and calls the callback. Start and stop run
// on the main thread under `lock`, which guards `running`; the thread gets
// the descriptor and the callback as arguments.
struct Reader {
    std::mutex lock;
    ListenerThread thread;
    bool running = false;
};

Reader& TheReader()
{
    static Reader* reader = new Reader();  // never destroyed: see g_writeFd
    return *reader;
}

void ReaderRun(ListenerThread* thread, int readFd, StopSignalCallback callback)
{
    for (;;) {
        const ListenerWait wait = thread->Wait(readFd, -1);
        if (wait == LISTENER_WAIT_STOP) return;
        unsigned char byte = 0;
        if (wait != LISTENER_WAIT_READY || read(readFd, &byte, 1) != 1) continue;
        // During the stop only the program's own request is passed on.
        if (callback != nullptr && (byte == 0 || !g_stopping.load())) callback(byte);
    }
}

// The stop's bound, kept by a thread of its own: the callback's thread may
// be the one running the stop. Started with the first start and never
// ended, as the handler it may restore. `lock` guards `started`,
// `deadlineMs` (-1: none armed) and `overrun`; a change wakes the thread.
struct Bound {
    std::mutex lock;
    ListenerThread thread;
    bool started = false;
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
        bool overran = false;
        {
            std::lock_guard<std::mutex> guard(bound->lock);
            if (bound->deadlineMs >= 0) {
                const int64_t left = bound->deadlineMs - iplatform_now_ms();
                overran = left <= 0;
                if (overran) {
                    bound->deadlineMs = -1;
                    hook = bound->overrun;
                } else {
                    timeout = left > INT32_MAX ? INT32_MAX : int(left);
                }
            }
        }
        if (overran) {
            Overrun(hook);
            continue;
        }
        if (bound->thread.Wait(nullptr, 0, timeout) == LISTENER_WAIT_STOP) return;
    }
}

// Main thread, under the reader's lock.
bool BoundStart()
{
    Bound& bound = TheBound();
    std::lock_guard<std::mutex> guard(bound.lock);
    if (!bound.started) bound.started = bound.thread.Start("stop bound", [&bound] { BoundRun(&bound); });
    return bound.started;
}

void BoundSet(int64_t deadlineMs, void (*overrun)())
{
    Bound& bound = TheBound();
    {
        std::lock_guard<std::mutex> guard(bound.lock);
        bound.deadlineMs = deadlineMs;
        bound.overrun = overrun;
    }
    bound.thread.Wake();
}

}  // namespace

bool StopSignalCatch()
{
    if (g_caught) return true;
    if (g_writeFd.load() < 0) {
        int fds[2];
        if (iplatform_pipe_nonblock(fds) != 0) return false;
        g_readFd = fds[0];
        g_writeFd = fds[1];
    }
    g_stopping = false;
    g_overrun = false;
    g_held = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; i++) {
        sigaction(kSignals[i], nullptr, &g_before[i]);
        // A terminal's hang-up that the program was started to ignore
        // (nohup) stays ignored.
        const bool keepIgnoring = kSignals[i] == SIGHUP && g_before[i].sa_handler == SIG_IGN && !g_handled[i].load();
        if (keepIgnoring) continue;
        g_handled[i] = true;
        sigaction(kSignals[i], &action, nullptr);
    }
    g_caught = true;
    return true;
}

bool StopSignalStart(StopSignalCallback callback)
{
    Reader& r = TheReader();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.running || !StopSignalCatch()) return false;
    const int readFd = g_readFd;
    ListenerThread* thread = &r.thread;
    if (!BoundStart() ||
        !r.thread.Start("stop signal", [thread, readFd, callback] { ReaderRun(thread, readFd, callback); })) {
        // Nothing would hear a request: the signals act as before the
        // catch, and what came meanwhile goes.
        for (int i = 0; i < kSignalCount; i++) {
            if (!g_handled[i].exchange(false)) continue;
            sigaction(kSignals[i], &g_before[i], nullptr);
        }
        g_caught = false;
        unsigned char byte = 0;
        while (read(readFd, &byte, 1) == 1) {
        }
        return false;
    }
    r.running = true;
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
    if (!r.running) return;
    g_reading = false;
    BoundSet(-1, nullptr);
    r.thread.Stop();
    r.running = false;
    g_caught = false;
}
