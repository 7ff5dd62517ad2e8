// Sleep and wake notifications on every system: the driver in use and the
// calls that hand it on.
#include "sleepwake/sleep_wake.h"

#include "driverslot/driver_slot.h"

namespace {

bool NoStart(SleepWakeCallback) { return false; }
void NoStop() {}

void StubOptional(SleepWakeDriver* driver)
{
    if (driver->start == nullptr) driver->start = NoStart;
    if (driver->stop == nullptr) driver->stop = NoStop;
}

using Slot = DriverSlot<SleepWakeDriver, SleepWakeSystemDriverInit, StubOptional>;

}  // namespace

void SleepWakeSetDriver(SleepWakeDriver* driver) { Slot::Set(driver); }

bool SleepWakeStart(SleepWakeCallback callback) { return callback != nullptr && Slot::Get().start(callback); }

void SleepWakeStop() { Slot::Get().stop(); }
