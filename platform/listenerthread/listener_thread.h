// A thread of a driver's own that waits on descriptors (a socket, a bus
// connection, child processes) and on a wake signal, so that its owner can
// stop it at any moment, or make it look again, without a time-out to
// wait out.
//
// The owner calls Start and Stop one at a time (under its own lock); Wake
// may come from any thread; Wait only from the body, on the thread. The
// body may also end by itself: it returns, and the next start begins
// afresh.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

enum ListenerWait {
    LISTENER_WAIT_READY,  // a descriptor is readable, hung up or in error
    LISTENER_WAIT_IDLE,   // the time ran out, Wake was called or a signal came: look again
    LISTENER_WAIT_STOP,   // Stop was called, or the wait itself failed: the body returns
};

class ListenerThread {
public:
    ListenerThread() = default;
    // Stops the thread (not from the body itself).
    ~ListenerThread();
    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    // Runs `body` on a thread of its own, named `name` as tools show it
    // (at most 15 bytes), after stopping the one an earlier start left (a
    // body that has returned, or is returning, is only joined). False, with
    // one line in the main log ("cannot start the NAME thread: ..."), when
    // no wake signal or thread could be had.
    bool Start(const char* name, std::function<void()> body);

    // Makes the body's waits answer LISTENER_WAIT_STOP from now on and
    // joins the thread; nothing when none runs. Not from the body itself.
    void Stop();

    // Makes the body's current or next wait answer LISTENER_WAIT_IDLE;
    // nothing before the first start.
    void Wake();

    // For the body: waits until one of the `count` descriptors is readable
    // (negative ones are passed over), Wake or Stop is called, or
    // `timeoutMs` has passed (-1: no time-out).
    ListenerWait Wait(const int* fds, size_t count, int timeoutMs);
    ListenerWait Wait(int fd, int timeoutMs) { return Wait(&fd, 1, timeoutMs); }

private:
    // Joins the thread, stopping it first when `stop` is set.
    void Join(bool stop);

    // `lock` guards `claimed`, set once the owner means to join the thread,
    // and `thread` until then (the thread leaves a claimed `thread` alone).
    // A body that returns by itself, unclaimed, detaches its thread, so
    // that no thread is left to join when nothing stops it again.
    std::mutex lock_;
    std::thread thread_;
    bool claimed_ = false;
    std::atomic<bool> stop_{false};
    // The wake signal (both the same descriptor where the system has a
    // counter for it): opened by the first start, closed with the object.
    std::atomic<int> wakeRead_{-1};
    std::atomic<int> wakeWrite_{-1};
};
