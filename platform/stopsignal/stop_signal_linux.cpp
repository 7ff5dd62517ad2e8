// Linux: a self-pipe. The handler only writes the signal's number into a
// non-blocking pipe (async-signal-safe); a thread of our own reads it and
// calls the callback, where logging and locks are allowed. SA_RESETHAND puts
// the default action back after the first signal of a kind, so a second
// one ends the process.
#include "stopsignal/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "system/thread_start.h"

namespace {

// Written once by the first start and never closed: a signal may come at any
// time, also after a stop, and its handler must find a valid descriptor.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;

void OnSignal(int signal)
{
    const int saved = errno;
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

void Run(int readFd, int stopFd, StopSignalCallback callback)
{
    for (;;) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        unsigned char byte = 0;
        if ((fds[0].revents & POLLIN) != 0 && read(readFd, &byte, 1) == 1 && callback != nullptr) callback(byte);
    }
}

}  // namespace

bool StopSignalStart(StopSignalCallback callback)
{
    Reader& r = TheReader();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.thread.joinable()) return false;
    if (g_writeFd.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        g_readFd = fds[0];
        g_writeFd = fds[1];
    }
    if (pipe2(r.stopFds, O_CLOEXEC) != 0) return false;
    const int readFd = g_readFd;
    const int stopFd = r.stopFds[0];
    if (!ThreadStart(r.thread, "stop signal", [readFd, stopFd, callback] { Run(readFd, stopFd, callback); })) {
        close(r.stopFds[0]);
        close(r.stopFds[1]);
        r.stopFds[0] = r.stopFds[1] = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
    g_reading = true;
    return true;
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
    const char stop = 1;
    if (write(r.stopFds[1], &stop, 1) < 0) {
    }
    r.thread.join();
    close(r.stopFds[0]);
    close(r.stopFds[1]);
    r.stopFds[0] = r.stopFds[1] = -1;
}
