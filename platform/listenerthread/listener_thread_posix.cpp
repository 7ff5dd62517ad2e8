// POSIX: the thread waits in poll on its descriptors and the system seam's
// wake signal; a stop sets a flag, then raises the signal, and joins.
#include "listenerthread/listener_thread.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "system/iplatform.h"
#include "system/thread_start.h"

namespace {

// Names the calling thread as tools show it: POSIX has no call for it, and
// macOS names only the calling thread.
void NameThisThread(const std::string& name)
{
    const std::string shown = name.substr(0, 15);
#ifdef __APPLE__
    pthread_setname_np(shown.c_str());
#else
    pthread_setname_np(pthread_self(), shown.c_str());
#endif
}

}  // namespace

ListenerThread::~ListenerThread()
{
    Stop();
    int fds[2] = {wakeRead_.load(), wakeWrite_.load()};
    if (fds[0] >= 0) iplatform_wake_close(fds);
}

void ListenerThread::Join(bool stop)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!thread_.joinable()) return;
        claimed_ = true;
        if (stop) {
            stop_ = true;
            iplatform_wake_raise(wakeWrite_.load());
        }
    }
    // Claimed: the thread no longer touches `thread`.
    thread_.join();
}

bool ListenerThread::Start(const char* name, std::function<void()> body)
{
    Join(true);
    if (wakeRead_.load() < 0) {
        int fds[2];
        if (iplatform_wake_open(fds) != 0) {
            ThreadStartLogFailure(name, std::string("no wake signal: ") + std::strerror(errno));
            return false;
        }
        wakeWrite_ = fds[1];
        wakeRead_ = fds[0];
    }
    // A raise left from the last run would end the first wait at once.
    iplatform_wake_clear(wakeRead_.load());
    stop_ = false;
    // Held until `thread` holds the new thread, which may end at once.
    std::lock_guard<std::mutex> guard(lock_);
    claimed_ = false;
    return ThreadStart(thread_, name, [this, shown = std::string(name), body = std::move(body)] {
        NameThisThread(shown);
        body();
        // Nothing of the owner is touched after this: once unclaimed, the
        // owner may start another thread or go.
        std::lock_guard<std::mutex> guard(lock_);
        if (!claimed_) thread_.detach();
    });
}

void ListenerThread::Stop() { Join(true); }

void ListenerThread::Wake()
{
    const int fd = wakeWrite_.load();
    if (fd >= 0) iplatform_wake_raise(fd);
}

ListenerWait ListenerThread::Wait(const int* fds, size_t count, int timeoutMs)
{
    if (stop_) return LISTENER_WAIT_STOP;
    const int wake = wakeRead_.load();
    std::vector<pollfd> polled;
    polled.reserve(count + 1);
    polled.push_back({wake, POLLIN, 0});
    for (size_t i = 0; i < count; i++) polled.push_back({fds[i], POLLIN, 0});
    const int ready = poll(polled.data(), polled.size(), timeoutMs);
    if (ready < 0) return errno == EINTR ? LISTENER_WAIT_IDLE : LISTENER_WAIT_STOP;
    if (polled[0].revents != 0) iplatform_wake_clear(wake);
    if (stop_) return LISTENER_WAIT_STOP;
    for (size_t i = 1; i < polled.size(); i++)
        if (polled[i].revents != 0) return LISTENER_WAIT_READY;
    return LISTENER_WAIT_IDLE;
}
