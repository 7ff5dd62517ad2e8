/*
 * Connects the session to the player. rtsp_thread_luna fills the server, stream-config and
 * callback structures from MainState and runs startConnection, then installs the player's actions
 * whatever the start returned. The video callbacks copy each frame into a decoder buffer through a
 * thread-local DecodeUnitBuilder and feed MediaPlayer, answering DR_NEED_IDR when the player
 * refuses the frame; audio samples are copied and queued the same way. The listener turns stage
 * failures into a window-title notice and status changes into toasts. g_hooks must be set before
 * the connection starts.
 */
#include "session/luna_client.h"

#include <cstring>
#include <mutex>
#include <string>

#include "system/cxlog.h"
#include "session/control_stream.h"
#include "state/global_variable.h"
#include "state/main_state.h"
#include "media/media_player.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "state/window_title.h"
#include "media/decoders/video_decoder.h"

namespace {

// A stage that failed leaves the window black: its title says why (a
// receive thread the system refused, a host name that does not resolve).
void ShowStageFailure(int stage, int error)
{
    std::string why = std::string("the session's ") + stageName(stage) + " failed: ";
    // A positive error is a system error number shown as its text; zero or a negative value is
    // shown as a number, so -3 reads "error -3".
    why += error > 0 ? std::strerror(error) : "error " + std::to_string(error);
    WindowTitleShowNotice(why);
}

// Set by the start-up before the connection thread starts; read-only after.
LunaClientHooks g_hooks;

// One builder per calling thread, so each decode thread keeps its own lastFrame_.
thread_local DecodeUnitBuilder t_decodeUinitBuiler;

void playerSetUserBitrate(int slot) { aux_UserSetImageBitrate(slot); }

}  // namespace

void setLunaClientHooks(const LunaClientHooks& hooks) { g_hooks = hooks; }

std::shared_ptr<const uint8_t> lunaPaddedCopy(const uint8_t* data, int length)
{
    // A null allocation is returned unchanged, and a zero length copies nothing.
    std::shared_ptr<uint8_t> copy = AllocDecoderInput(static_cast<size_t>(length));
    if (copy && length > 0) std::memcpy(copy.get(), data, static_cast<size_t>(length));
    return copy;
}

int DecodeUnitBuilder::submit(std::shared_ptr<const uint8_t> data, int length)
{
    // The frame and its bytes are counted for the interval statistics even when the player then
    // refuses it. On success, a changed positive frame rate is sent once through sendFrameRate:
    // going from 60 to 30 sends 30, and further 30s send nothing.
    MainState& state = MainState::instance();
    ++state.framesInterval;
    state.frameBytesInterval += static_cast<uint32_t>(length);
    MediaPlayer& player = MediaPlayer::instance();
    if (player.inputVideo(std::move(data), static_cast<size_t>(length)) < 0) return DR_NEED_IDR;
    const int fps = player.getFrameRate();
    if (fps > 0 && fps != state.lastSentFps.load()) {
        state.lastSentFps = fps;
        if (g_hooks.sendFrameRate) g_hooks.sendFrameRate(fps);
    }
    return DR_OK;
}

int DecodeUnitBuilder::buildFromUnit(const DecodeUnit* unit)
{
    lastFrame_ = unit->frameNumber;
    const int length = unit->fullLength;
    std::shared_ptr<uint8_t> copy = AllocDecoderInput(static_cast<size_t>(length));
    // With no buffer, submit still runs with a null pointer, so the frame is counted and the
    // player's answer decides the result.
    if (!copy) return submit(nullptr, length);
    int offset = 0;
    // Buffers are copied in order while each still fits in fullLength, and the rest is zeroed:
    // 1000 bytes of buffers in a 1200-byte unit leave 200 zero bytes.
    for (const LengthBufferEntry* e = unit->bufferList; e && offset + e->length <= length; e = e->next) {
        std::memcpy(copy.get() + offset, e->data, static_cast<size_t>(e->length));
        offset += e->length;
    }
    std::memset(copy.get() + offset, 0, static_cast<size_t>(length - offset));
    return submit(copy, length);
}

int DecodeUnitBuilder::buildFromFrame(const uint8_t* payload, int length, int frameNumber)
{
    lastFrame_ = frameNumber;
    int r = submit(lunaPaddedCopy(payload, length), length);
    if (r < 0) CXLogInfo("Codec return need IDR");
    return r;
}

int DecodeUnitBuilder::buildFromPaddedFrame(std::shared_ptr<const uint8_t> payload, int length, int frameNumber)
{
    lastFrame_ = frameNumber;
    int r = submit(std::move(payload), length);
    if (r < 0) CXLogInfo("Codec return need IDR");
    return r;
}

int lunaSubmitUnit(DecodeUnit* unit) { return t_decodeUinitBuiler.buildFromUnit(unit); }

int lunaSubmitFrame(const uint8_t* payload, int length, int frameNumber)
{
    return t_decodeUinitBuiler.buildFromFrame(payload, length, frameNumber);
}

int lunaSubmitPaddedFrame(std::shared_ptr<const uint8_t> payload, int length, int frameNumber)
{
    return t_decodeUinitBuiler.buildFromPaddedFrame(std::move(payload), length, frameNumber);
}

void lunaPlaySample(const uint8_t* packet, int length)
{
    std::shared_ptr<const uint8_t> copy;
    // A null packet or a non-positive length reaches the player as an empty sample of length 0.
    if (length > 0 && packet) {
        std::shared_ptr<uint8_t> bytes(new uint8_t[static_cast<size_t>(length)], std::default_delete<uint8_t[]>());
        std::memcpy(bytes.get(), packet, static_cast<size_t>(length));
        copy = bytes;
    } else {
        length = 0;
    }
    MediaPlayer::instance().inputAudio(std::move(copy), static_cast<size_t>(length));
}

void OnConnectionLostConfirm(int) { MainState::instance().stop(); }

void aux_ConnListenerConnectionStateUpdate(int status)
{
    CXLogInfo("[Luna] connection status update: %d", status);
    if (!g_hooks.showToast) return;
    // Status 2 shows a toast with no action. Status 5 shows one whose confirm stops MainState and
    // turns on the custom cursor. Any other status clears the toast.
    if (status == 2) {
        g_hooks.showToast("网络断开, 正在重连 ...", nullptr);
    } else if (status == 5) {
        g_hooks.showToast("是否保存图片", OnConnectionLostConfirm);
        GlobalVariable::instance().setCustomCursor(true);
    } else {
        g_hooks.showToast(nullptr, nullptr);
    }
}

void aux_UserSetImageBitrate(int slot)
{
    int kbps;
    // Slots above 3 use the configured bitrate. Slots 0..3 read QualityTable, with negative slots
    // treated as 0 and 6000 kbps used when the entry is below 1.
    if (slot > 3) {
        kbps = qx_rtsp_config_global()->bitrateKbps;
    } else {
        kbps = QualityTable::instance().slots[slot < 0 ? 0 : slot];
        if (kbps < 1) kbps = 6000;
    }
    CXLogInfo("[MediaPlayer] user set image bitrateKbps: %d Kbps", kbps);
    uint8_t message[16];
    int length = controlStreamBuildBitrate(kbps, message, sizeof message);
    // A refusal (0) is only logged; MainState's bitrate is updated either way.
    if (controlSendMessage(message, length) == 0) CXLogError("[MediaPlayer] user set image bitrateKbps failed");
    MainState::instance().bitrateKbps = kbps;
}

void aux_NotifyLauncher()
{
    uint8_t command[260] = {};
    // A zero-filled 260-byte command goes out only when the hook is installed; the log line is
    // written regardless.
    if (g_hooks.sendLauncherCommand) g_hooks.sendLauncherCommand(command, sizeof command);
    CXLogInfo("[MediaPlayer] notify launcher: %d", 0);
}

int rtsp_thread_luna(MainState* state)
{
    ServerInfo server;
    server.address = state->serverName.c_str();
    server.appVersion = state->appVersion.c_str();
    server.serverSoftwareVersion = "3.19.0.94";

    CoreStreamConfig config;
    config.serverPort = state->serverPort;
    config.videoPort = state->videoPort;
    config.audioPort = state->audioPort;
    // The flag is off when the config does not enable it.
    config.enableWaitInvalidatedOrIdrFrame = qx_config_get_bool("enableWaitInvalidatedOrIdrFrame", 0) ? 1 : 0;
    std::memcpy(config.user, state->user, sizeof config.user);
    std::memcpy(config.password, state->password, sizeof config.password);
    config.bitrateKbps = qx_rtsp_config_global()->bitrateKbps;

    VideoCallbacks video;
    video.submitUnit = lunaSubmitUnit;
    video.submitFrame = lunaSubmitFrame;
    video.submitPaddedFrame = lunaSubmitPaddedFrame;
    AudioCallbacks audio;
    audio.playSample = lunaPlaySample;
    ListenerCallbacks listener;
    listener.onControlStatus = aux_ConnListenerConnectionStateUpdate;
    listener.onStageFailed = ShowStageFailure;

    // A start that failed leaves the window and control channel running
    // without media; the session has logged why.
    const int started = startConnection(&server, &config, &listener, &video, &audio, nullptr, 0, nullptr, 0);

    // Takes the highest slot among 1..3 whose table bitrate equals the configured one, or 0 when
    // none match.
    int slot = 0;
    for (int s = 1; s <= 3; ++s)
        if (config.bitrateKbps == QualityTable::instance().slots[s]) slot = s;
    MediaPlayerActions actions;
    actions.reserved = 0;
    actions.notifyLauncher = aux_NotifyLauncher;
    actions.qualitySlot = slot;
    actions.setUserBitrate = playerSetUserBitrate;
    MediaPlayer::instance().setCallbacks(actions);
    if (started == 0) CXLogInfo("[LunaClient] start connect ...");
    else CXLogInfo("[LunaClient] the connection did not start (%d)", started);
    return 0;
}
