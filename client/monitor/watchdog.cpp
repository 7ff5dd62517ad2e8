/*
 * Counts shown pictures in a process-wide atomic and, on a steady-clock schedule, compares the
 * count with the last one seen to log a waiting line, a stall line and a recovery line. The
 * picture thread only bumps the counter; every other piece of memory lives in WatchdogState, which
 * only the thread calling look() reads and writes.
 */
#include "monitor/watchdog.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "session/base/core_platform.h"

namespace {

// Written by the picture-showing thread, read by the watchdog: a counter
// needs no order with anything else, so relaxed.
std::atomic<uint64_t> g_framesShown{0};

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void WatchdogFrameShown() { g_framesShown.fetch_add(1, std::memory_order_relaxed); }

void WatchdogPictureShown(int64_t, int64_t) { WatchdogFrameShown(); }

uint64_t WatchdogFramesShown() { return g_framesShown.load(std::memory_order_relaxed); }

// Starts from the current count, so pictures shown before the state existed neither count as a
// frame nor reset the stall timer.
WatchdogState::WatchdogState(int64_t nowMs) : lastCount_(WatchdogFramesShown()), lastChangeMs_(nowMs) {}

void WatchdogState::look(int64_t nowMs)
{
    const uint64_t count = WatchdogFramesShown();
    if (count != lastCount_) {
        if (stalled_)
            coreLog("watchdog: frames are back after %lld s without one\n",
                    static_cast<long long>((nowMs - lastChangeMs_) / 1000));
        stalled_ = false;
        sawFrame_ = true;
        lastCount_ = count;
        lastChangeMs_ = nowMs;
        return;
    }
    if (!sawFrame_ && !toldWaiting_) {
        // Said once: a session that never shows a picture would otherwise
        // write it every second.
        toldWaiting_ = true;
        coreLog("watchdog: initialized, but no frames received ...");
    }
    // Example: the last change is at 0 and a look runs every 1000 ms with no new picture. At 5000
    // the gap reaches kWatchdogStallMs, one stall line says 5 s, and stalled_ keeps later looks
    // silent until the count moves.
    if (!stalled_ && nowMs - lastChangeMs_ >= kWatchdogStallMs) {
        stalled_ = true;
        coreLog("watchdog: no frames shown for %lld s, the stream has stalled\n",
                static_cast<long long>((nowMs - lastChangeMs_) / 1000));
    }
}

void watchdog()
{
    coreLog("watchdog: launched, waiting for audio/video frames ...");
    WatchdogState state(SteadyMs());
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogPeriodMs));
        state.look(SteadyMs());
    }
}
