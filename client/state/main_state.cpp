// The main unit's record, quality table and timer.
#include "state/main_state.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "maindispatch/main_dispatch.h"
#include "state/qx_config.h"

MainState& MainState::instance()
{
    // Never destroyed: detached threads may still read it at exit.
    static MainState* state = new MainState();
    return *state;
}

void MainState::reset()
{
    url.clear();
    running = false;
    window = nullptr;
    fullscreen = 0;
    lossRate = 0.0f;
    bytesInterval = 0;
    framesInterval = 0;
    frameBytesInterval = 0;
    lastSentFps = 0;
    transport = 0;
    bitrateKbps = 0;
    serverIp.clear();
    controlLatencyMs = 0;
    encodeLatencyMs = 0;
    hostPid = 0;
    balance = 0.0;
    serverPort = videoPort = audioPort = 0;
    std::fill(std::begin(user), std::end(user), '\0');
    std::fill(std::begin(password), std::end(password), '\0');
    serverName.clear();
    appVersion.clear();
    serverSoftwareVersion.clear();
    relativeMouse = false;
    hintSuppressed = false;
    setHostTexts(HostTexts());
}

void MainState::stop()
{
    running = false;
    MainDispatchWake();
    if (void (*hook)() = stopHook_.load()) hook();
}

void MainState::setHostTexts(const HostTexts& texts)
{
    std::lock_guard<std::mutex> guard(textLock_);
    hostTexts_ = texts;
}

MainState::HostTexts MainState::hostTexts() const
{
    std::lock_guard<std::mutex> guard(textLock_);
    return hostTexts_;
}

QualityTable& QualityTable::instance()
{
    static QualityTable table;
    return table;
}

int qx_kbytes_to_kbps(long kbytes)
{
    // Computed in double so that no value of the key can overflow; a bitrate
    // is never negative and must fit the int the encoder message carries.
    double kbps = static_cast<double>(kbytes) * 8 * 0.7;
    if (kbps <= 0) return 0;
    if (kbps >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(kbps);
}

int qx_build_quality_table(long commandLineKbytes)
{
    QualityTable& q = QualityTable::instance();
    q.slots[0] = 6000;
    q.slots[1] = qx_kbytes_to_kbps(qx_config_get_int("VideoQualityLow"));
    q.slots[2] = qx_kbytes_to_kbps(qx_config_get_int("VideoQualityMedium"));
    q.slots[3] = qx_kbytes_to_kbps(qx_config_get_int("VideoQualityHigh"));
    if (commandLineKbytes > 0) q.slots[0] = qx_kbytes_to_kbps(commandLineKbytes);
    return q.slots[0];
}

Uint32 OnRenderTimer(Uint32, void*)
{
    if (MainState::instance().window.load() == nullptr) return 3000;
    // The same request as the player's: a tick while a render waits adds none.
    MainDispatchRequest(MainState::instance().renderSlot());
    return 30;
}

void OnNetworkHintConfirm(int result)
{
    if (result == 1) MainState::instance().hintSuppressed = true;
}

void OnLossRate(float percent) { MainState::instance().lossRate = percent; }

void OnTraffic(int bytes) { MainState::instance().bytesInterval += static_cast<uint32_t>(bytes); }

bool OnNetworkHintOptionDefault() { return false; }

void OnNetworkHintOption(bool suppress) { MainState::instance().hintSuppressed = suppress; }
