/*
 * Hooks the shared observer into the sleep-wake source once. Each notification, whatever its
 * thread, only pushes a sleep or wake user event for the main thread.
 */
#include "control/desktop/system_notification_observer.h"

#include "state/user_events.h"
#include "maindispatch/main_dispatch.h"
#include "sleepwake/sleep_wake.h"

SystemNotificationObserver& SystemNotificationObserver::shared()
{
    // Never destroyed: threads may still use it while the process ends.
    static SystemNotificationObserver* observer = new SystemNotificationObserver();
    return *observer;
}

bool SystemNotificationObserver::registerSystemNotification()
{
    // The exchange makes a repeated registration return true without starting a second listener.
    if (registered_.exchange(true)) return true;
    bool started = SleepWakeStart([](bool sleeping) {
        if (sleeping) shared().computerWillSleep();
        else shared().computerDidWake();
    });
    // Clearing the flag on failure lets a later call try again.
    if (!started) registered_ = false;
    return started;
}

void SystemNotificationObserver::computerWillSleep() { PushUserEvent(UserEventSleep()); }

void SystemNotificationObserver::computerDidWake() { PushUserEvent(UserEventWake()); }

SystemNotificationObserver::~SystemNotificationObserver()
{
    if (registered_) SleepWakeStop();
}
