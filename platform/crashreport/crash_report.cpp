// The crash-reporting kit's stand-in on every system: the driver in use,
// its unset entries filled once, and the calls that hand it on.
#include "crashreport/crash_report.h"

#include "driverslot/driver_slot.h"

namespace {

void NoStart(const char*) {}
void NoValue(const char*, const char*) {}

void StubOptional(CrashReportDriver* driver)
{
    if (driver->start == nullptr) driver->start = NoStart;
    if (driver->setValue == nullptr) driver->setValue = NoValue;
}

using Slot = DriverSlot<CrashReportDriver, CrashReportSystemDriverInit, StubOptional>;

}  // namespace

void CrashReportSetDriver(CrashReportDriver* driver) { Slot::Set(driver); }

void CrashReportStart(const char* appKey) { Slot::Get().start(appKey != nullptr ? appKey : ""); }

void CrashReportSetValue(const char* key, const char* value)
{
    if (key != nullptr) Slot::Get().setValue(key, value != nullptr ? value : "");
}
