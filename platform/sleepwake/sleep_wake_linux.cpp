// Linux: no notification source yet (logind announces sleep on the system
// bus, which the client does not connect to), so the system driver starts
// nothing and says so; the machine sleeps and wakes without the audio
// being paused.
#include "sleepwake/sleep_wake.h"

#include <atomic>

#include "system/cxlog.h"

namespace {

bool SystemStart(SleepWakeCallback)
{
    CXLogInfo("sleep/wake: no notifications on this system");
    return false;
}

void SystemStop() {}

const SleepWakeDriver kSystemDriver = {SystemStart, SystemStop};
std::atomic<const SleepWakeDriver*> g_driver{&kSystemDriver};

}  // namespace

void SleepWakeSetDriver(const SleepWakeDriver* driver) { g_driver = driver != nullptr ? driver : &kSystemDriver; }

bool SleepWakeStart(SleepWakeCallback callback)
{
    const SleepWakeDriver* d = g_driver.load();
    return callback != nullptr && d->start != nullptr && d->start(callback);
}

void SleepWakeStop()
{
    const SleepWakeDriver* d = g_driver.load();
    if (d->stop != nullptr) d->stop();
}
