/*
 * Logs its launch once, then every second forever that no frames arrived; the loop never returns.
 */
#include "core/watchdog.h"

#include <chrono>
#include <thread>

#include "core/core_platform.h"

void watchdog()
{
    coreLog("watchdog: launched, waiting for audio/video frames ...");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        coreLog("watchdog: initialized, but no frames received ...");
    }
}
