// The media receiver's state (session::MediaReceiver), for its own file and
// for the one connection that owns it (connection_record.cpp); nothing else
// includes it: the other files use the plain entries in media_recv.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "network/WakeSignal.h"
#include "session/base/core_platform.h"
#include "session/session_types.h"

struct MediaSessionStats;
namespace streamCommon {
class VideoDemuxer;
}

namespace session {

// The media receiver's state, one object: the receive thread "mediaRecv"
// with start's record of it and the wake signal the stop raises, the
// network change's request to reconnect, the traffic callback, the longest
// wait for a datagram, and the session's running totals. What one run of
// the thread works with (the media client, the demuxer, the audio buffer,
// with the RecvContext the client's sink and hooks get) are locals of the
// thread's body: they live exactly as long as the run.
//
// Who calls what: the connection's stages call start and stop, under its
// lock; the network-change monitor calls onNetChange; the receive thread
// runs run() and, inside the media client's poll, the sink and the hooks;
// any thread reads sessionStats and sets the traffic callback and the wait.
struct MediaReceiver {
    // The longest wait for a datagram: the timers (keep-alive, report, the
    // receive buffer's look) run at least this often. The stop ends the
    // wait at once.
    static constexpr int kPollMs = 200;

    // Atomics: written by the receive thread, read by anyone.
    std::atomic<uint32_t> framesReceived{0};
    std::atomic<uint32_t> framesDelivered{0};
    std::atomic<uint32_t> framesLost{0};
    std::atomic<uint32_t> framesRebuilt{0};
    std::atomic<uint64_t> packetsRequested{0};
    std::atomic<uint64_t> packetsRecovered{0};
    std::atomic<uint64_t> datagramsDropped{0};
    std::atomic<uint32_t> senderStartOvers{0};
    std::atomic<uint64_t> strays{0};
    std::atomic<uint32_t> videoRefusalStartOvers{0};
    // Atomic: set by tests, read by the receive thread at each wait.
    std::atomic<int> pollMs{kPollMs};
    // Created and joined by start and stop, under the connection's lock;
    // its interrupted flag is atomic, polled by the thread itself.
    PltThread recvThread;
    // Start's record of the thread it began, which stop undoes: under the
    // connection's lock.
    bool recvThreadStarted = false;
    // Atomic: raised by the network change (any thread), cleared by start
    // and by the receive thread once reconnected.
    std::atomic<bool> reconnect{false};
    // Raised by the stop, so that the receive thread's wait for datagrams
    // ends at once. Made by start before the thread starts, gone after stop
    // joined it: the thread uses it only in between.
    std::unique_ptr<AsyncNet::WakeSignal> recvWake;
    // Atomic: set by any thread, read by the receive thread.
    std::atomic<TrafficCallback> traffic{nullptr};

    int start();
    void stop();
    void onNetChange();
    MediaSessionStats sessionStats() const;

    static void threadBody(void* self);
    void run();
    void publishDemuxerStats(const streamCommon::VideoDemuxer& demuxer);
};

}  // namespace session
