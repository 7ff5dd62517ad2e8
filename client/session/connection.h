// The session's connection: the server description, the stream
// configuration, the three callback tables (video decoding, audio playback,
// connection events), and the numbered stages that bring a stream up and
// take it down in reverse order. Plus the session's small utilities
// (application version, reference-frame invalidation test); start codes and
// key units are the media room's (media/key_units.h, included for callers).
#pragma once

#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/key_units.h"
#include "session/base/core_platform.h"

// ---- records given by the caller -------------------------------------------

struct ServerInfo {
    const char* address = nullptr;
    const char* appVersion = nullptr;
    const char* serverSoftwareVersion = nullptr;
};

enum { VIDEO_FORMAT_H264 = 0x0001, VIDEO_FORMAT_H265 = 0x0100 };

struct CoreStreamConfig {
    int packetBytes = 0;
    int audioLayout = 0;
    int hevcWanted = 0;
    uint16_t serverPort = 0;
    uint16_t videoPort = 0;
    uint16_t audioPort = 0;
    int enableWaitInvalidatedOrIdrFrame = 0;
    char user[256] = {};
    char password[512] = {};
    int bitrateKbps = 0;
};

// ---- callback tables --------------------------------------------------------

enum {
    CAPABILITY_DIRECT_SUBMIT = 0x1,
    CAPABILITY_REFERENCE_FRAME_INVALIDATION_AVC = 0x2,
    CAPABILITY_REFERENCE_FRAME_INVALIDATION_HEVC = 0x4,
};

enum { DR_OK = 0, DR_NEED_IDR = -1 };

struct LengthBufferEntry {
    const uint8_t* data = nullptr;
    int length = 0;
    LengthBufferEntry* next = nullptr;
};

struct DecodeUnit {
    int frameNumber = 0;
    int fullLength = 0;
    LengthBufferEntry* bufferList = nullptr;
};

struct VideoCallbacks {
    int (*prepare)() = nullptr;
    void (*start)(void* context, int flags) = nullptr;
    void (*stop)() = nullptr;
    void (*release)() = nullptr;
    int (*submitUnit)(DecodeUnit* unit) = nullptr;
    int (*submitFrame)(const uint8_t* payload, int length, int frameNumber) = nullptr;
    // Optional, preferred to submitFrame when set: the payload is followed by
    // the decoder's zero padding (AllocDecoderInput), and the entry may keep
    // it instead of copying.
    int (*submitPaddedFrame)(std::shared_ptr<const uint8_t> payload, int length, int frameNumber) = nullptr;
    int capabilities = 0;
};

struct OpusConfig {
    int sampleRate = 0;
    int channelCount = 0;
    int streams = 0;
    int coupledStreams = 0;
    int samplesPerFrame = 0;
    uint8_t mapping[8] = {};
};

struct AudioCallbacks {
    int (*open)(int audioConfiguration, const OpusConfig* opus, void* context, int flags) = nullptr;
    void (*start)() = nullptr;
    void (*stop)() = nullptr;
    void (*release)() = nullptr;
    // (null, 0) reports one lost packet.
    void (*playSample)(const uint8_t* packet, int length) = nullptr;
    int capabilities = 0;
};

struct ListenerCallbacks {
    void (*onStageBegin)(int stage) = nullptr;
    void (*onStageDone)(int stage) = nullptr;
    void (*onStageFailed)(int stage, int error) = nullptr;
    void (*onConnected)() = nullptr;
    void (*onTerminated)(int error) = nullptr;
    // Two entries the session never calls.
    void (*displayMessage)(const char* text) = nullptr;
    void (*displayTransientMessage)(const char* text) = nullptr;
    void (*onLog)(const char* format, ...) = nullptr;
    // An entry the session never calls.
    void (*onRumble)(unsigned short controller, unsigned short low, unsigned short high) = nullptr;
    void (*onQuality)(int poor, float lossPercent) = nullptr;
    void (*onControlStatus)(int status) = nullptr;
};

// ---- stages -----------------------------------------------------------------

enum {
    STAGE_NONE = 0,
    STAGE_PLATFORM_INIT,
    STAGE_NAME_RESOLUTION,
    STAGE_RTSP_HANDSHAKE,
    STAGE_CONTROL_STREAM_INIT,
    STAGE_VIDEO_STREAM_INIT,
    STAGE_AUDIO_STREAM_INIT,
    STAGE_INPUT_STREAM_INIT,
    STAGE_CONTROL_STREAM_START,
    STAGE_VIDEO_STREAM_START,
    STAGE_AUDIO_STREAM_START,
    STAGE_INPUT_STREAM_START,
    STAGE_MAX
};

const char* stageName(int stage);

// Runs the stages once, in order: 0, or the error of the first stage that
// failed (its earlier stages are undone before returning). Serialised with
// stopConnection: a stop asked for while a start runs waits for it.
int startConnection(const ServerInfo* server, const CoreStreamConfig* config, const ListenerCallbacks* listener,
                    const VideoCallbacks* video, const AudioCallbacks* audio, void* renderContext, int videoFlags,
                    void* audioContext, int audioFlags);
// Undoes every stage that was reached, newest first. Safe after a failed
// start and when nothing was started.
void stopConnection();
// The program's stop, from any thread: a start under way begins no further
// stage (it undoes those it reached and returns CONNECTION_START_CANCELLED),
// nor does a later one, until the cancel is taken back (false).
enum { CONNECTION_START_CANCELLED = -10 };
void cancelConnectionStart(bool cancelled);
void interruptConnection();

// The stage actions, one start and one stop per stage (null: nothing to do).
// Tests swap them for recording ones; null restores the real actions.
struct StageAction {
    int (*start)() = nullptr;
    void (*stop)() = nullptr;
};
void connectionSetStageActions(const StageAction* actions /* STAGE_MAX entries */);

// What the stages and the worker threads read while a connection lives.
struct CoreConnection {
    ListenerCallbacks listener;
    VideoCallbacks video;
    AudioCallbacks audio;
    CoreStreamConfig config;
    char host[256];
    int appVersionParts[4];
    int videoFormat;
    int audioPacketDurationMs;
    sockaddr_storage remoteAddress;
    socklen_t remoteAddressLength;
    void* renderContext;
    int videoFlags;
    void* audioContext;
    int audioFlags;
};
// The live connection's record; written by startConnection before any
// worker thread starts, read-only afterwards.
const CoreConnection& coreConnection();
// Tests set the record directly to drive one stream without the stages.
CoreConnection& coreConnectionForTest();

// Reports a worker thread's failure to the listener once per connection, on
// a thread of its own ("AsyncTerm").
void connectionTerminate(int error);
bool connectionInterrupted();
// The control stream clears the flag again when it stops.
void connectionClearInterrupted();

// ---- video stream counters ---------------------------------------------------

enum {
    VIDEO_COUNTER_FRAMES_RECEIVED = 0,
    VIDEO_COUNTER_FRAMES_DELIVERED,
    VIDEO_COUNTER_FRAMES_LOST,
    VIDEO_COUNTER_FRAMES_DROPPED,
    VIDEO_COUNTER_REQUESTS,
    VIDEO_COUNTER_IDR_REQUESTS,
    VIDEO_COUNTER_STRICT_IDR_REQUESTS,
    VIDEO_COUNTER_INVALIDATIONS,
    VIDEO_COUNTER_PACKETS,
    VIDEO_COUNTER_PACKETS_DROPPED,
    VIDEO_COUNTER_RESCUED,
    VIDEO_COUNTER_SPARE,
    VIDEO_COUNTER_COUNT
};
void videoCounterAdd(int counter, uint32_t n = 1);
uint32_t videoCounter(int counter);
void videoCountersReset();

// ---- utilities ----------------------------------------------------------------

int parseAppVersion(const char* text, int parts[4]);
bool refInvalidationSupported();

int serviceEnetInterruptible(ENetHost* host, ENetEvent* event, uint32_t timeoutMs);

// Input stream: nothing to send in this client; each answers 0.
int sendMouseMoveEvent(short dx, short dy);
int sendMouseButtonEvent(char action, int button);
int sendKeyboardEvent(short keyCode, char action, char modifiers);
int sendScrollEvent(signed char amount);
int sendControllerEvent(short buttons);

void zeroStreamConfig(CoreStreamConfig* config);
void zeroVideoCallbacks(VideoCallbacks* callbacks);
void zeroAudioCallbacks(AudioCallbacks* callbacks);
void zeroListenerCallbacks(ListenerCallbacks* callbacks);
void zeroServerInfo(ServerInfo* server);
