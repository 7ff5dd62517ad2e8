// Scripted fake of the sleep/wake notifications for tests: installs itself
// as the driver; `sleep` and `wake` notify the started callback on the
// caller's thread.
//
// `lock` guards `callback`; the callback runs outside it.
#pragma once

#include <mutex>

#include "sleepwake/sleep_wake.h"

struct SleepWakeFake {
    static SleepWakeFake& instance()
    {
        static SleepWakeFake fake;
        return fake;
    }

    void install()
    {
        static SleepWakeDriver driver = [] {
            SleepWakeDriver entries;
            entries.start = [](SleepWakeCallback callback) {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().callback = callback;
                return true;
            };
            entries.stop = [] {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().callback = nullptr;
            };
            return entries;
        }();
        SleepWakeSetDriver(&driver);
    }
    void uninstall() { SleepWakeSetDriver(nullptr); }

    // False when nothing is started.
    bool sleep() { return notify(true); }
    bool wake() { return notify(false); }

    std::mutex lock;
    SleepWakeCallback callback = nullptr;

private:
    bool notify(bool sleeping)
    {
        SleepWakeCallback cb;
        {
            std::lock_guard<std::mutex> guard(lock);
            cb = callback;
        }
        if (cb == nullptr) return false;
        cb(sleeping);
        return true;
    }
};
