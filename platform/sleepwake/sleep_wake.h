// Sleep and wake notifications of the machine, the stand-in for the
// workspace's will-sleep and did-wake notifications: once started, the
// callback hears true before the machine sleeps and false after it wakes.
//
// Start and stop come from the main thread; the callback may run on any
// thread. The driver is swapped only while no notification is started.
#pragma once

typedef void (*SleepWakeCallback)(bool sleeping);

struct SleepWakeDriver {
    bool (*start)(SleepWakeCallback callback) = nullptr;
    void (*stop)() = nullptr;
};

// Replaces the system's driver (null puts it back); tests install the
// scripted fake (sleepwake/sleep_wake_fake.h).
void SleepWakeSetDriver(const SleepWakeDriver* driver);

// False when this system gives no notifications.
bool SleepWakeStart(SleepWakeCallback callback);
void SleepWakeStop();
