// The network monitor on every system: the driver in use and the calls
// that hand it on.
#include "netmonitor/net_monitor.h"

#include "driverslot/driver_slot.h"

namespace {

bool NoStart(NetMonitorCallback) { return false; }
void NoStop() {}

void StubOptional(NetMonitorDriver* driver)
{
    if (driver->start == nullptr) driver->start = NoStart;
    if (driver->stop == nullptr) driver->stop = NoStop;
}

using Slot = DriverSlot<NetMonitorDriver, NetMonitorSystemDriverInit, StubOptional>;

}  // namespace

void NetMonitorSetDriver(NetMonitorDriver* driver) { Slot::Set(driver); }

bool NetMonitorStart(NetMonitorCallback callback) { return callback != nullptr && Slot::Get().start(callback); }

void NetMonitorStop() { Slot::Get().stop(); }
