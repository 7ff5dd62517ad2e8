/*
 * Runs a connection as numbered stages that start in order under the stage runner's lock and are
 * undone in reverse order. startConnection copies the caller's config and callback tables into the
 * shared connection record and fills null entries with no-op defaults. It then calls each stage's
 * start action from platform init to audio start, moving runner.stage forward only when a stage
 * succeeds. A failure or a cancellation request calls stopLocked, which walks runner.stage back
 * down through the stop actions. Tests can replace the whole action table through
 * connectionSetStageActions. Version parsing, an interruptible ENet wait and reset helpers
 * complete the file.
 */
#include "session/connection.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "session/audio_stream.h"
#include "session/control_stream.h"
#include "session/media_recv.h"
#include "session/stage_runner_state.h"

namespace {

// The index of each name is its stage number, so the order must follow the stage constants.
const char* const kStageNames[STAGE_MAX] = {
    "none",
    "platform initialization",
    "name resolution",
    "RTSP handshake",
    "control stream initialization",
    "video stream initialization",
    "audio stream initialization",
    "input stream initialization",
    "control stream establishment",
    "video stream establishment",
    "audio stream establishment",
    "input stream establishment",
};

// The live connection's record, which startConnection fills under the
// runner's lock before any worker starts.
CoreConnection& record() { return coreConnectionRecord(); }

// ---- real stage actions -----------------------------------------------------

int platformStart() { return PltInit(); }
void platformStop() { PltCleanup(); }

// The address is cleared before resolving. AF_UNSPEC lets the resolver return either family. This
// stage has no stop action because nothing it sets needs undoing.
int resolveStart()
{
    memset(&record().remoteAddress, 0, sizeof record().remoteAddress);
    return sockResolveHost(record().host, AF_UNSPEC, 0, &record().remoteAddress, &record().remoteAddressLength);
}

int controlInitStart() { return controlStreamInit(); }
void controlInitStop() { controlStreamDestroy(); }

// Video init only resets counters and has no stop action.
int videoInitStart()
{
    videoCountersReset();
    return 0;
}

int audioInitStart()
{
    audioStreamInit();
    return 0;
}
void audioInitStop() { audioStreamDestroy(); }

int controlStart() { return controlStreamStart(8000, 0); }
void controlStop() { controlStreamStop(); }

int videoStart()
{
    // The renderer's answer is not part of the stage's result.
    record().video.start(record().renderContext, record().videoFlags);
    return 0;
}
// The renderer is stopped before it is released.
void videoStop()
{
    record().video.stop();
    record().video.release();
}

int audioStart() { return audioStreamStart(record().audioContext, record().audioFlags); }
void audioStop() { audioStreamStop(); }

int inputStart() { return startMediaRecv(); }
void inputStop() { stopMediaRecv(); }

// Indexed by stage. An empty entry does nothing: startConnection treats a null start as success,
// and stopLocked skips a null stop.
const StageAction kRealActions[STAGE_MAX] = {
    {},
    {platformStart, platformStop},
    {resolveStart, nullptr},
    {},
    {controlInitStart, controlInitStop},
    {videoInitStart, nullptr},
    {audioInitStart, audioInitStop},
    {nullptr, nullptr},
    {controlStart, controlStop},
    {videoStart, videoStop},
    {audioStart, audioStop},
    {inputStart, inputStop},
};

// The actions the runner takes: the real ones unless a test swapped its own in.
const StageAction& action(const session::StageRunner& runner, int stage)
{
    // swapped and actions are written under the runner's lock by connectionSetStageActions. Every
    // caller shown here also holds that lock.
    return runner.swapped ? runner.actions[stage] : kRealActions[stage];
}

// Null where a stage is logged elsewhere or not at all. Name resolution logs with the host, the
// RTSP handshake is skipped, and input start logs after its own action.
const char* const kStartTexts[STAGE_MAX] = {
    nullptr,
    "Initializing platform...",
    nullptr,  // logged with the host name
    nullptr,
    "Initializing control stream...",
    "Initializing video stream...",
    "Initializing audio stream...",
    "Initializing input stream...",
    "Starting control stream...",
    "Starting video stream...",
    "Starting audio stream...",
    nullptr,
};

// Only stages from control-stream init upward, and platform init, are ever looked up by
// stopLocked.
const char* const kStopTexts[STAGE_MAX] = {
    nullptr,
    "Cleaning up platform...",
    nullptr,
    nullptr,
    "Cleaning up control stream...",
    "Cleaning up video stream...",
    "Cleaning up audio stream...",
    "Cleaning up input stream...",
    "Stopping control stream...",
    "Stopping video stream...",
    "Stopping audio stream...",
    "Stopping input stream...",
};

// ---- defaults -----------------------------------------------------------------

int defaultPrepare() { return 0; }
// The defaults succeed or do nothing, so later code can call every table entry without a null
// check.
void defaultStart(void*, int) {}
void defaultNothing() {}
int defaultSubmitUnit(DecodeUnit*) { return DR_OK; }
int defaultSubmitFrame(const uint8_t*, int, int) { return DR_OK; }
int defaultOpen(int, const OpusConfig*, void*, int) { return 0; }
void defaultPlaySample(const uint8_t*, int) {}
void defaultStage(int) {}
void defaultStageFailed(int, int) {}
void defaultTerminated(int) {}
void defaultLog(const char*, ...) {}
void defaultQuality(int, float) {}
void defaultMessage(const char*) {}
void defaultRumble(unsigned short, unsigned short, unsigned short) {}

// Replaces an entry only when it is null; entries the caller gave are kept.
template <typename F>
void fill(F& entry, F value)
{
    if (!entry) entry = value;
}

void fillVideo(VideoCallbacks& v)
{
    fill(v.prepare, defaultPrepare);
    fill(v.start, defaultStart);
    fill(v.stop, defaultNothing);
    fill(v.release, defaultNothing);
    fill(v.submitUnit, defaultSubmitUnit);
    // A table without a frame entry would crash the demuxer.
    fill(v.submitFrame, defaultSubmitFrame);
}

void fillAudio(AudioCallbacks& a)
{
    fill(a.open, defaultOpen);
    fill(a.start, defaultNothing);
    fill(a.stop, defaultNothing);
    fill(a.release, defaultNothing);
    fill(a.playSample, defaultPlaySample);
}

void fillListener(ListenerCallbacks& l)
{
    fill(l.onStageBegin, defaultStage);
    fill(l.onStageDone, defaultStage);
    fill(l.onStageFailed, defaultStageFailed);
    fill(l.onConnected, defaultNothing);
    fill(l.onTerminated, defaultTerminated);
    fill(l.displayMessage, defaultMessage);
    fill(l.displayTransientMessage, defaultMessage);
    fill(l.onLog, defaultLog);
    fill(l.onRumble, defaultRumble);
    fill(l.onQuality, defaultQuality);
}

// Under the runner's lock.
void stopLocked()
{
    session::StageRunner& runner = sessionStageRunner();
    connectionRecordEnd();
    // Undoes each stage from the current one down to control-stream init. Example: a start that
    // fails at video init leaves stage 4, so control init is undone and stage falls to 3. The RTSP
    // handshake and name resolution have no stop actions and this loop never reaches them. The
    // block below then cleans up the platform and sets stage to none.
    while (runner.stage >= STAGE_CONTROL_STREAM_INIT) {
        // For the input stream the message is logged after the stop action; every other stage logs
        // before it.
        if (runner.stage == STAGE_INPUT_STREAM_START) {
            if (void (*undo)() = action(runner, runner.stage).stop) undo();
            coreLog("%s", kStopTexts[runner.stage]);
        } else {
            coreLog("%s", kStopTexts[runner.stage]);
            if (void (*undo)() = action(runner, runner.stage).stop) undo();
        }
        --runner.stage;
    }
    if (runner.stage >= STAGE_PLATFORM_INIT) {
        coreLog("%s", kStopTexts[STAGE_PLATFORM_INIT]);
        if (void (*undo)() = action(runner, STAGE_PLATFORM_INIT).stop) undo();
        coreLog("done\n");
        runner.stage = STAGE_NONE;
    }
    record().host[0] = '\0';
}

}  // namespace

// A negative number, or one at or above STAGE_MAX, gives "unknown".
const char* stageName(int stage)
{
    if (stage < 0 || stage >= STAGE_MAX) return "unknown";
    return kStageNames[stage];
}

// Null restores the real actions. The table is copied, so the caller's array need not outlive the
// call. Holding the lock keeps a start in progress from seeing a half-swapped table.
void connectionSetStageActions(const StageAction* actions)
{
    session::StageRunner& runner = sessionStageRunner();
    std::lock_guard<std::mutex> lock(runner.lock);
    runner.swapped = actions != nullptr;
    for (int i = 0; i < STAGE_MAX; ++i) runner.actions[i] = actions ? actions[i] : StageAction();
}

int startConnection(const ServerInfo* server, const CoreStreamConfig* config, const ListenerCallbacks* listener,
                    const VideoCallbacks* video, const AudioCallbacks* audio, void* renderContext, int videoFlags,
                    void* audioContext, int audioFlags)
{
    session::StageRunner& runner = sessionStageRunner();
    std::lock_guard<std::mutex> lock(runner.lock);
    // The audio packet duration and packetBytes (1392) are fixed here, whatever the caller's
    // config says.
    record().audioPacketDurationMs = 5;
    record().config = config ? *config : CoreStreamConfig();
    record().videoFormat = record().config.hevcWanted ? VIDEO_FORMAT_H265 : VIDEO_FORMAT_H264;
    // Null server or address gives an empty host. A longer name is truncated to the record's
    // buffer.
    snprintf(record().host, sizeof record().host, "%s", server && server->address ? server->address : "");
    record().config.packetBytes = 1392;
    record().renderContext = renderContext;
    record().videoFlags = videoFlags;
    record().audioContext = audioContext;
    record().audioFlags = audioFlags;

    const char* version = server && server->appVersion ? server->appVersion : "";
    // A version without four dot-separated parts ends the start with -1 before any callbacks are
    // copied.
    if (parseAppVersion(version, record().appVersionParts) < 0) {
        coreLog("Invalid appversion string: %s\n", version);
        stopLocked();
        return -1;
    }

    record().video = video ? *video : VideoCallbacks();
    record().audio = audio ? *audio : AudioCallbacks();
    record().listener = listener ? *listener : ListenerCallbacks();
    fillVideo(record().video);
    fillAudio(record().audio);
    fillListener(record().listener);
    // A session log function, when one is set, takes the place of the listener's onLog.
    if (CoreLogFunction log = coreLogFunction()) record().listener.onLog = log;
    connectionRecordArm();

    ListenerCallbacks& l = record().listener;
    // Checked before each stage and once before input start. When cancelled, the stages already
    // reached are stopped. The flag is not cleared here, so it stays set until
    // cancelConnectionStart(false).
    const auto cancelled = [&runner] {
        if (!runner.startCancelled.load()) return false;
        coreLog("the start is cancelled\n");
        stopLocked();
        return true;
    };
    for (int n = STAGE_PLATFORM_INIT; n <= STAGE_AUDIO_STREAM_START; ++n) {
        if (cancelled()) return CONNECTION_START_CANCELLED;
        // The RTSP handshake has no action and no listener calls; the stage is only recorded.
        if (n == STAGE_RTSP_HANDSHAKE) {
            runner.stage = n;
            continue;
        }
        if (n == STAGE_NAME_RESOLUTION)
            coreLog("Resolving host name..., name=%s, videoPort=%d", record().host, record().config.videoPort);
        else coreLog("%s", kStartTexts[n]);
        l.onStageBegin(n);
        int (*start)() = action(runner, n).start;
        int err = start ? start() : 0;
        // runner.stage still names the last stage that finished, so stopLocked undoes completed
        // stages only, never the one that just failed.
        if (err != 0) {
            if (n == STAGE_VIDEO_STREAM_START) coreLog("Video stream start failed: %d\n", err);
            else if (n == STAGE_AUDIO_STREAM_START) coreLog("Audio stream start failed: %d\n", err);
            else coreLog("failed: %d\n", err);
            l.onStageFailed(n, err);
            stopLocked();
            return err;
        }
        runner.stage = n;
        l.onStageDone(n);
        coreLog("done\n");
    }
    if (cancelled()) return CONNECTION_START_CANCELLED;
    // The input start's result is ignored, and no begin or done callbacks are made for it. The
    // stage is recorded either way, so a failure here does not stop the connection.
    if (int (*start)() = action(runner, STAGE_INPUT_STREAM_START).start) start();
    coreLog("Starting input stream...");
    runner.stage = STAGE_INPUT_STREAM_START;
    PltSleepMillis(10);
    l.onConnected();
    return 0;
}

void stopConnection()
{
    session::StageRunner& runner = sessionStageRunner();
    std::lock_guard<std::mutex> lock(runner.lock);
    stopLocked();
}

// The flag is atomic and set without the lock, so it can change while startConnection holds the
// lock.
void cancelConnectionStart(bool cancelled) { sessionStageRunner().startCancelled = cancelled; }

int parseAppVersion(const char* text, int parts[4])
{
    char copy[128];
    snprintf(copy, sizeof copy, "%s", text ? text : "");
    char* pieces[4] = {copy, nullptr, nullptr, nullptr};
    char* p = copy;
    for (int i = 1; i < 4; ++i) {
        p = strchr(p, '.');
        if (!p) return -1;
        *p++ = '\0';
        pieces[i] = p;
    }
    for (int i = 0; i < 4; ++i) parts[i] = atoi(pieces[i]);
    return 0;
}

// Waits in slices of at most 100 ms, checking for interruption before each one; for example, 250
// ms runs as 100, 100 and 50. It returns the first non-zero service result, 0 on timeout, or -1
// when interrupted. A timeout of 0 makes one call with 0.
int serviceEnetInterruptible(ENetHost* host, ENetEvent* event, uint32_t timeoutMs)
{
    int result = 0;
    do {
        if (connectionInterrupted()) {
            coreLog("ENet wait interrupted\n");
            return -1;
        }
        uint32_t slice = timeoutMs > 100 ? 100 : timeoutMs;
        result = enet_host_service(host, event, slice);
        timeoutMs -= slice;
    } while (result == 0 && timeoutMs > 0);
    return result;
}

// Each input sender ignores its arguments and returns 0.
int sendMouseMoveEvent(short, short) { return 0; }
int sendMouseButtonEvent(char, int) { return 0; }
int sendKeyboardEvent(short, char, char) { return 0; }
int sendScrollEvent(signed char) { return 0; }
int sendControllerEvent(short) { return 0; }

// Each helper resets the record to its default-constructed values.
void zeroStreamConfig(CoreStreamConfig* config) { *config = CoreStreamConfig(); }
void zeroVideoCallbacks(VideoCallbacks* callbacks) { *callbacks = VideoCallbacks(); }
void zeroAudioCallbacks(AudioCallbacks* callbacks) { *callbacks = AudioCallbacks(); }
void zeroListenerCallbacks(ListenerCallbacks* callbacks) { *callbacks = ListenerCallbacks(); }
void zeroServerInfo(ServerInfo* server) { *server = ServerInfo(); }
