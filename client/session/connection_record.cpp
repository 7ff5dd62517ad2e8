#include "session/session_types.h"

#include <pthread.h>

#include "session/audio_stream_state.h"
#include "session/base/core_platform.h"
#include "session/control_stream_state.h"
#include "session/media_recv_state.h"
#include "session/stage_runner_state.h"

namespace session {

// The live connection's record and what goes with it, one object: the
// stage runner writes the record under its lock before any worker starts
// (the workers only read it afterwards); the flags and the counters are
// atomics any thread touches; the "AsyncTerm" thread reads the kept
// onTerminated and the error.
struct ConnectionRecord {
    CoreConnection connection;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> terminated{false};
    // The listener's own onTerminated, called by the "AsyncTerm" thread;
    // set when the record is armed, before workers start.
    std::atomic<void (*)(int)> savedTerminated{nullptr};
    std::atomic<int> terminationError{0};
    std::atomic<uint32_t> videoCounters[VIDEO_COUNTER_COUNT];
};

// The session's one connection: the stage runner's state, the live
// connection's record and each stream's object (the control stream, the
// sound stream, the media receiver), each described where it is defined.
// The runner (connection.cpp) starts and undoes the streams in order; each
// stream's plain entries reach their object through its accessor. Made at
// its first use and kept for the process's life: a stop may leave a worker
// finishing while the process ends, and nothing is destroyed under it.
struct Connection {
    StageRunner runner;
    ConnectionRecord record;
    ControlStream control;
    SoundStream sound;
    MediaReceiver media;
};

Connection& theConnection()
{
    static Connection* const one = new Connection();
    return *one;
}

}  // namespace session

session::StageRunner& sessionStageRunner() { return session::theConnection().runner; }
session::ConnectionRecord& sessionConnectionRecord() { return session::theConnection().record; }
session::ControlStream& sessionControlStream() { return session::theConnection().control; }
session::SoundStream& sessionSoundStream() { return session::theConnection().sound; }
session::MediaReceiver& sessionMediaReceiver() { return session::theConnection().media; }

namespace {

void* asyncTerminate(void*)
{
    session::ConnectionRecord& record = sessionConnectionRecord();
    void (*terminated)(int) = record.savedTerminated.load();
    if (terminated) terminated(record.terminationError.load());
    return nullptr;
}

}  // namespace

const CoreConnection& coreConnection() { return sessionConnectionRecord().connection; }
CoreConnection& coreConnectionRecord() { return sessionConnectionRecord().connection; }
CoreConnection& coreConnectionForTest() { return sessionConnectionRecord().connection; }

void connectionRecordArm()
{
    session::ConnectionRecord& record = sessionConnectionRecord();
    ListenerCallbacks& listener = record.connection.listener;
    record.savedTerminated = listener.onTerminated;
    listener.onTerminated = connectionTerminate;
    record.terminated = false;
    record.interrupted = false;
}

void connectionRecordEnd()
{
    session::ConnectionRecord& record = sessionConnectionRecord();
    record.terminated = true;
    record.interrupted = true;
}

void interruptConnection() { sessionConnectionRecord().interrupted = true; }
bool connectionInterrupted() { return sessionConnectionRecord().interrupted.load(); }
void connectionClearInterrupted() { sessionConnectionRecord().interrupted = false; }

void connectionTerminate(int error)
{
    session::ConnectionRecord& record = sessionConnectionRecord();
    if (record.interrupted.load() || record.terminated.exchange(true)) return;
    record.terminationError = error;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&thread, &attr, asyncTerminate, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) coreLog("Failed to create termination thread: %d\n", err);
}

bool refInvalidationSupported()
{
    const CoreConnection& c = sessionConnectionRecord().connection;
    const int caps = c.video.capabilities;
    return (c.videoFormat == VIDEO_FORMAT_H264 && (caps & CAPABILITY_REFERENCE_FRAME_INVALIDATION_AVC)) ||
           (c.videoFormat == VIDEO_FORMAT_H265 && (caps & CAPABILITY_REFERENCE_FRAME_INVALIDATION_HEVC));
}

void videoCounterAdd(int counter, uint32_t n) { sessionConnectionRecord().videoCounters[counter] += n; }
uint32_t videoCounter(int counter) { return sessionConnectionRecord().videoCounters[counter].load(); }
void videoCountersReset()
{
    for (auto& c : sessionConnectionRecord().videoCounters) c = 0;
}
