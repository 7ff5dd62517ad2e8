// Linux: the voice kit is not available here, so there is no context and
// no authentication data; the voice driver takes its "kit unavailable" road.
#include "voicekit/voice_kit.h"

#include <atomic>

namespace {

VoiceKitContext* SystemGetInstance() { return nullptr; }

int SystemGenAuthBuffer(uint32_t, const char*, const char*, const char*, uint8_t*, uint32_t) { return 0; }

// The system's driver, its entries filled by name (at compile time, so it
// is whole before any code runs).
constexpr VoiceKitDriver SystemDriver()
{
    VoiceKitDriver driver;
    driver.getInstance = SystemGetInstance;
    driver.genAuthBuffer = SystemGenAuthBuffer;
    return driver;
}
constexpr VoiceKitDriver kSystemDriver = SystemDriver();
std::atomic<const VoiceKitDriver*> g_driver{&kSystemDriver};

}  // namespace

void VoiceKitSetDriver(const VoiceKitDriver* driver) { g_driver = driver != nullptr ? driver : &kSystemDriver; }

VoiceKitContext* VoiceKitGetInstance()
{
    const VoiceKitDriver* d = g_driver.load();
    return d->getInstance != nullptr ? d->getInstance() : nullptr;
}

int VoiceKitGenAuthBuffer(uint32_t appId, const char* roomId, const char* openId, const char* key, uint8_t* buffer,
                          uint32_t capacity)
{
    const VoiceKitDriver* d = g_driver.load();
    return d->genAuthBuffer != nullptr ? d->genAuthBuffer(appId, roomId, openId, key, buffer, capacity) : 0;
}
