// A reconnect back-off clock for the control tests: its time moves only
// when a control thread sleeps (each sleep moves it on at once) or the test
// moves it, so a schedule of pauses plays out without waiting for it.
// `lock_` guards the time; any thread calls any member.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "control/channel/ctrl_backoff.h"

class ScriptedClock : public CtrlBackoffClock {
public:
    int64_t NowMs() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return now_;
    }
    void SleepMs(int ms) override
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            now_ += ms;
        }
        // A real moment, so that a thread sleeping out a long schedule does
        // not spin the processor.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void Advance(int ms)
    {
        std::lock_guard<std::mutex> guard(lock_);
        now_ += ms;
    }

private:
    std::mutex lock_;
    int64_t now_ = 1000;
};

// Installs a scripted clock for the control threads while it lives.
class ScriptedClockInstalled {
public:
    ScriptedClockInstalled() { ctrl_client_set_backoff_clock(&clock); }
    ~ScriptedClockInstalled() { ctrl_client_set_backoff_clock(nullptr); }
    ScriptedClock clock;
};
