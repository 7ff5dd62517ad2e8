#include "session/session_types.h"

#include <pthread.h>

#include "session/base/core_platform.h"

namespace {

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

// The session's one connection record: the streams' C-style entries
// (coreConnection and the rest) reach it without an owner to ask.
ConnectionRecord g_record;

void* asyncTerminate(void*)
{
    void (*terminated)(int) = g_record.savedTerminated.load();
    if (terminated) terminated(g_record.terminationError.load());
    return nullptr;
}

}  // namespace

const CoreConnection& coreConnection() { return g_record.connection; }
CoreConnection& coreConnectionRecord() { return g_record.connection; }
CoreConnection& coreConnectionForTest() { return g_record.connection; }

void connectionRecordArm()
{
    ListenerCallbacks& listener = g_record.connection.listener;
    g_record.savedTerminated = listener.onTerminated;
    listener.onTerminated = connectionTerminate;
    g_record.terminated = false;
    g_record.interrupted = false;
}

void connectionRecordEnd()
{
    g_record.terminated = true;
    g_record.interrupted = true;
}

void interruptConnection() { g_record.interrupted = true; }
bool connectionInterrupted() { return g_record.interrupted.load(); }
void connectionClearInterrupted() { g_record.interrupted = false; }

void connectionTerminate(int error)
{
    if (g_record.interrupted.load() || g_record.terminated.exchange(true)) return;
    g_record.terminationError = error;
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
    const CoreConnection& c = g_record.connection;
    const int caps = c.video.capabilities;
    return (c.videoFormat == VIDEO_FORMAT_H264 && (caps & CAPABILITY_REFERENCE_FRAME_INVALIDATION_AVC)) ||
           (c.videoFormat == VIDEO_FORMAT_H265 && (caps & CAPABILITY_REFERENCE_FRAME_INVALIDATION_HEVC));
}

void videoCounterAdd(int counter, uint32_t n) { g_record.videoCounters[counter] += n; }
uint32_t videoCounter(int counter) { return g_record.videoCounters[counter].load(); }
void videoCountersReset()
{
    for (auto& c : g_record.videoCounters) c = 0;
}
