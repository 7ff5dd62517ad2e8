// The desktop bridge on every system: the driver in use, and the limits
// on the openers the host asks for (how many run, and the pace), so that
// every system's driver and the tests' fake are held to them alike.
#include "desktopbridge/desktop_bridge.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "driverslot/driver_slot.h"
#include "system/cxlog.h"

namespace {

bool NoOpener(const char*) { return false; }
void NoClipboard(const char*) {}

void StubOptional(DesktopBridgeDriver* driver)
{
    if (driver->openUrl == nullptr) driver->openUrl = NoOpener;
    if (driver->openPath == nullptr) driver->openPath = NoOpener;
    if (driver->setClipboard == nullptr) driver->setClipboard = NoClipboard;
}

using Slot = DriverSlot<DesktopBridgeDriver, DesktopBridgeSystemDriverInit, StubOptional>;

constexpr int64_t kBurstMs = int64_t(DESKTOP_BRIDGE_OPEN_BURST) * DESKTOP_BRIDGE_OPEN_INTERVAL_MS;

int64_t SteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The openers that run (as their drivers report them), the pace and the
// refusals, all guarded by `lock`. Any thread asks to open; drivers report
// an ended opener from any thread. Never destroyed: a driver's thread may
// report at exit.
struct Openers {
    std::mutex lock;
    int running = 0;
    DesktopBridgeClock clock = SteadyNowMs;
    // The pace: the time credited, one interval per open, refilled by the
    // clock up to a whole burst (whole milliseconds, so a scripted clock
    // gets exact answers).
    int64_t creditMs = kBurstMs;
    int64_t paced = SteadyNowMs();
    // The run of refusals: logged at its first, counted after.
    bool refusing = false;
    unsigned long long refused = 0;
};

Openers& State()
{
    static Openers* openers = new Openers;
    return *openers;
}

// Whether one more opener may start now, and why not; under the lock.
const char* RefusalLocked(Openers& o)
{
    const int64_t now = o.clock();
    o.creditMs = std::min(kBurstMs, o.creditMs + (now - o.paced));
    o.paced = now;
    if (o.running >= DESKTOP_BRIDGE_MAX_OPENERS) return "the desktop's openers are busy";
    if (o.creditMs < DESKTOP_BRIDGE_OPEN_INTERVAL_MS) return "requests come faster than the desktop opens them";
    return nullptr;
}

// Admits the request within the limits and hands it to the driver's
// opener; the opener's place is taken before the driver runs (outside the
// lock, as it may report the opener ended at once) and given back when it
// could not start.
bool Open(bool (*opener)(const char*), const char* target)
{
    Openers& o = State();
    {
        std::lock_guard<std::mutex> guard(o.lock);
        if (const char* why = RefusalLocked(o)) {
            if (!o.refusing) CXLogWarn("desktop bridge: an open request was refused: %s; later ones are counted", why);
            else o.refused++;
            o.refusing = true;
            return false;
        }
        if (o.refusing && o.refused > 0) CXLogWarn("desktop bridge: %llu more open requests were refused", o.refused);
        o.refusing = false;
        o.refused = 0;
        o.running++;
        o.creditMs -= DESKTOP_BRIDGE_OPEN_INTERVAL_MS;
    }
    if (opener(target)) return true;
    std::lock_guard<std::mutex> guard(o.lock);
    o.running--;
    o.creditMs += DESKTOP_BRIDGE_OPEN_INTERVAL_MS;
    return false;
}

}  // namespace

void DesktopBridgeSetDriver(DesktopBridgeDriver* driver) { Slot::Set(driver); }

void DesktopBridgeOpenerEnded()
{
    Openers& o = State();
    std::lock_guard<std::mutex> guard(o.lock);
    if (o.running > 0) o.running--;
}

void DesktopBridgeSetClock(DesktopBridgeClock clock)
{
    Openers& o = State();
    std::lock_guard<std::mutex> guard(o.lock);
    o.clock = clock != nullptr ? clock : SteadyNowMs;
    o.creditMs = kBurstMs;
    o.paced = o.clock();
    o.refusing = false;
    o.refused = 0;
}

bool DesktopBridgeOpenUrl(const char* url) { return Open(Slot::Get().openUrl, url); }

bool DesktopBridgeOpenPath(const char* absolutePath) { return Open(Slot::Get().openPath, absolutePath); }

void DesktopBridgeSetClipboard(const char* utf8) { Slot::Get().setClipboard(utf8); }
