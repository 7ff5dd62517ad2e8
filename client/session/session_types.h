// The session's vocabulary: the records the caller gives (server, stream
// configuration), the three callback tables (video decoding, audio
// playback, connection events) with the decode unit, the stage ids, the
// live connection's record that the streams read (coreConnection), the
// worker threads' way to report a failure, the video counters, and the
// connection's objects (each stream's state). The streams (control, sound,
// media receiver, demuxer) include this, never the stage runner
// (session/connection.h), which includes them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

// A stage's start and undo (null: nothing to do).
struct StageAction {
    int (*start)() = nullptr;
    void (*stop)() = nullptr;
};

// The live connection's record.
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
// The record to write: the stage runner's while it starts a connection, and
// a stage's own fields (the sound stage sets its layout).
CoreConnection& coreConnectionRecord();
// Tests set the record directly to drive one stream without the stages.
CoreConnection& coreConnectionForTest();

// Reports a worker thread's failure to the listener once per connection, on
// a thread of its own ("AsyncTerm").
void connectionTerminate(int error);
// Interrupted: the connection is being taken down (the ENet waits end).
void interruptConnection();
bool connectionInterrupted();
// The control stream clears the flag again when it stops.
void connectionClearInterrupted();

// Whether references can be invalidated for the live stream's codec (the
// decoder's capabilities); otherwise a lost frame asks for a key frame.
bool refInvalidationSupported();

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

// The record's life, for the stage runner: armed at each start (the
// listener's onTerminated kept for the "AsyncTerm" thread and the record's
// own in its place, the flags cleared), ended at each stop (no worker's
// failure is reported after it).
void connectionRecordArm();
void connectionRecordEnd();

// ---- the streams' hooks -------------------------------------------------------

// The control channel's entry for sending one whole control message:
// returns the length when queued, 0 when refused. Installed by the start-up
// (the control channel sits above the session, so the session only knows
// the hook).
typedef int (*ControlSendFunction)(const void* message, int length);
// The control stream's report of the frame loss over its window.
typedef void (*LossRateCallback)(float percent);
// Asked when late packets go on being refused: true lets the sound start
// over on the counters the stream carries now. Called on the media receive
// thread inside handleAudioPacketFromRtpClient; it must not call into the
// audio stream. Null (the default): never.
using AudioRefusalHook = bool (*)(void* context);
// The media receiver's report of the bytes each datagram brought.
typedef void (*TrafficCallback)(int bytes);

// ---- the connection's objects ------------------------------------------------

// The stage runner's state and each stream's, one object each, defined in
// the stream's own state header. The one connection (connection_record.cpp)
// holds them all for the process's life; the runner and each stream's plain
// entries reach their object through its accessor.
namespace session {
struct StageRunner;
struct ConnectionRecord;
struct ControlStream;
struct SoundStream;
struct MediaReceiver;
}  // namespace session

session::StageRunner& sessionStageRunner();
session::ConnectionRecord& sessionConnectionRecord();
session::ControlStream& sessionControlStream();
session::SoundStream& sessionSoundStream();
session::MediaReceiver& sessionMediaReceiver();
