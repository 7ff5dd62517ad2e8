// The voice kit on every system: the driver in use and the calls that
// hand it on.
#include "voicekit/voice_kit.h"

#include "driverslot/driver_slot.h"

namespace {

VoiceKitContext* NoInstance() { return nullptr; }
int NoAuthBuffer(uint32_t, const char*, const char*, const char*, uint8_t*, uint32_t) { return 0; }

void StubOptional(VoiceKitDriver* driver)
{
    if (driver->getInstance == nullptr) driver->getInstance = NoInstance;
    if (driver->genAuthBuffer == nullptr) driver->genAuthBuffer = NoAuthBuffer;
}

using Slot = DriverSlot<VoiceKitDriver, VoiceKitSystemDriverInit, StubOptional>;

}  // namespace

void VoiceKitSetDriver(VoiceKitDriver* driver) { Slot::Set(driver); }

VoiceKitContext* VoiceKitGetInstance() { return Slot::Get().getInstance(); }

int VoiceKitGenAuthBuffer(uint32_t appId, const char* roomId, const char* openId, const char* key, uint8_t* buffer,
                          uint32_t capacity)
{
    return Slot::Get().genAuthBuffer(appId, roomId, openId, key, buffer, capacity);
}
