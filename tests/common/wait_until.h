// Waiting in a test for what another thread, process or the X server does:
// the condition is polled until it holds or a generous bound has passed.
// A pass returns as soon as the condition holds, so only a failure waits the
// whole bound and a loaded machine slows a test down instead of failing it.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

// Long enough for anything that crosses threads, processes or Xvfb on a
// machine with every core busy.
constexpr std::chrono::milliseconds kWaitBound{30000};

// True once cond() holds; false when it still does not after bound. cond is
// called on the test's thread, and once more after the bound has passed so a
// slow last step is not lost.
template <class Cond>
bool wait_until(Cond&& cond, std::chrono::milliseconds bound = kWaitBound,
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// For a loop whose step waits by itself (a poll with a time-out, which
// returns early when something arrives): step() runs until it returns true
// or the bound has passed, with no sleep in between. Bound by time, not by
// a count of steps: a busy socket would use up a count before the thing
// waited for has come.
template <class Step>
bool pump_until(Step&& step, std::chrono::milliseconds bound = kWaitBound)
{
    return wait_until(step, bound, std::chrono::milliseconds(0));
}

// The same for state another thread writes under lock: cond is called with
// lock held.
template <class Cond>
bool wait_until_locked(std::mutex& lock, Cond&& cond, std::chrono::milliseconds bound = kWaitBound)
{
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return cond();
        },
        bound);
}
