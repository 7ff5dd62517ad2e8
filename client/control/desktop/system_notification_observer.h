// Tells the main thread when the machine is about to sleep and when it has
// woken: the SDL user events UserEventSleep and UserEventWake
// (state/user_events.h), on which the event handler pauses and resumes the
// audio.
//
// One shared instance. registerSystemNotification runs on the main thread
// (window creation); the notifications may arrive on any thread and only
// push events. `registered_` is atomic: a second registration does nothing.
#pragma once

#include <atomic>

class SystemNotificationObserver {
public:
    static SystemNotificationObserver& shared();

    // Starts listening for sleep and wake; false when this system gives no
    // such notifications.
    bool registerSystemNotification();

    void computerWillSleep();
    void computerDidWake();

    // Stops listening.
    ~SystemNotificationObserver();

private:
    SystemNotificationObserver() = default;
    std::atomic<bool> registered_{false};
};
