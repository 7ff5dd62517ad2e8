// Sleep and wake notifications of the machine, the stand-in for the
// workspace's will-sleep and did-wake notifications: once started, the
// callback hears true before the machine sleeps and false after it wakes.
//
// Start and stop come from the main thread; the callback may run on any
// thread. The driver is swapped only while no notification is started.
#pragma once

typedef void (*SleepWakeCallback)(bool sleeping);

// Both entries are optional: a start left unset fails, a stop left unset
// does nothing. The start entry is never handed a null callback.
struct SleepWakeDriver {
    bool (*start)(SleepWakeCallback callback) = nullptr;
    void (*stop)() = nullptr;
};

// Fills the system's entries by name; each system's file
// (sleep_wake_linux.cpp) defines it.
void SleepWakeSystemDriverInit(SleepWakeDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install the scripted fake
// (sleepwake/sleep_wake_fake.h).
void SleepWakeSetDriver(SleepWakeDriver* driver);

// False when this system gives no notifications.
bool SleepWakeStart(SleepWakeCallback callback);
void SleepWakeStop();
