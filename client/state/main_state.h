// The main unit's process-wide record, the quality table, and the small
// pieces of start-up that other threads reach: the run flag, the render
// timer and the session callbacks.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "maindispatch/main_dispatch.h"

struct MainState {
    static MainState& instance();

    // Back to the state at program start (everything zero or empty).
    void reset();
    // Ends the main loop: clears the run flag and wakes the loop, from any
    // thread; then asks the program for its stop through the stop hook.
    void stop();
    // The program's request for its stop (set once at start-up, before the
    // threads that call stop() start; kept by reset()).
    void setStopHook(void (*hook)()) { stopHook_ = hook; }
    // Where the render timer asks for renders: the slot of the render step,
    // set by whoever does the step (kept by reset()). Any thread.
    void setRenderSlot(MainDispatchSlot slot) { renderSlot_ = slot; }
    MainDispatchSlot renderSlot() const { return renderSlot_.load(); }

    // Threads: the plain (non-atomic) members below are set by the main
    // thread before the threads start, read-only after; the atomics are
    // written and read by any thread; the host texts go through their lock.
    std::string url;
    std::atomic<bool> running{false};
    std::atomic<SDL_Window*> window{nullptr};  // created on the main thread only
    int fullscreen = 0;
    std::atomic<float> lossRate{0.0f};
    std::atomic<uint32_t> bytesInterval{0};
    std::atomic<uint32_t> framesInterval{0};
    std::atomic<uint32_t> frameBytesInterval{0};
    std::atomic<int> lastSentFps{0};
    int transport = 0;
    std::atomic<int> bitrateKbps{0};
    std::string serverIp;
    std::atomic<int> controlLatencyMs{0};
    std::atomic<int> encodeLatencyMs{0};
    std::atomic<int> hostPid{0};
    std::atomic<double> balance{0.0};
    uint16_t serverPort = 0;
    uint16_t videoPort = 0;
    uint16_t audioPort = 0;
    char user[256] = {};
    char password[512] = {};
    std::string serverName;
    std::string appVersion;
    std::string serverSoftwareVersion;
    // Read by the window's event handler.
    std::atomic<bool> relativeMouse{false};
    std::atomic<bool> hintSuppressed{false};

    // The three host texts (version, user, zq5), written by the control
    // thread and read by others: copied in and out under a lock.
    struct HostTexts {
        std::string version, user, zq5;
    };
    void setHostTexts(const HostTexts& texts);
    HostTexts hostTexts() const;

private:
    mutable std::mutex textLock_;
    HostTexts hostTexts_;
    std::atomic<void (*)()> stopHook_{nullptr};
    std::atomic<MainDispatchSlot> renderSlot_{MainDispatchSlot()};
};

// Bitrate slots in kbit/s: 0 initial, 1 low, 2 medium, 3 high.
struct QualityTable {
    static QualityTable& instance();
    int slots[4] = {6000, 0, 0, 0};
};

// Kilobytes per second to the encoder bitrate in kbit/s: int(B x 8 x 0.7),
// held within 0 .. INT_MAX (a negative or huge configured value cannot turn
// into a negative bitrate).
int qx_kbytes_to_kbps(long kbytes);

// Fills the quality table from the configuration (slots 1 to 3) and the
// command line's bitrate (slot 0 when above 0); returns slot 0.
int qx_build_quality_table(long commandLineKbytes);

// SDL timer callback of the main loop: every 3 s until the window exists,
// then a render request every 30 ms in MainState's render slot (the
// player's requests and these are one pending render).
Uint32 OnRenderTimer(Uint32 interval, void* param);

// Confirm callback of the high-latency hint: 1 suppresses further hints.
void OnNetworkHintConfirm(int result);

// Session callbacks: loss-rate percentage and received datagram size.
void OnLossRate(float percent);
void OnTraffic(int bytes);

// The hint's two option callbacks: the first answers false, the second
// stores its argument as the hint-suppressed flag.
bool OnNetworkHintOptionDefault();
void OnNetworkHintOption(bool suppress);
