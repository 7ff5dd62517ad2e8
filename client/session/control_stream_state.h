// The control stream's state (session::ControlStream), for its own file and
// for the one connection that owns it (connection_record.cpp); nothing else
// includes it: the other files use the plain entries in control_stream.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "session/base/core_platform.h"
#include "session/session_types.h"

namespace session {

// Packet codes and payload lengths, by the host's application version.
struct PacketTable {
    uint16_t requestIdr;
    uint16_t startB;
    uint16_t invalidate;
    uint16_t lossStats;
    uint16_t frameStats;
    uint16_t inputData;
    int requestIdrLength;
    int invalidateLength;
    int lossStatsLength;
    uint8_t requestIdrPayload[16];
};

// The control stream's state, one object: the send hook, the request kinds
// pending with the queue of frame ranges to invalidate, the packet table of
// the host's version, the "ControlSend" thread with its wake-up, the loss
// window that judges the connection's quality, and the totals of the loss
// reports.
//
// Who calls what: the connection's stages call init, start, stop and
// destroy (on the connection's thread, one at a time); the start-up installs
// the send hook and the loss-rate listener; the media receive thread (the
// demuxer's receiving side) reports losses, frames seen and completed and
// the receive totals; the demuxer's decode thread, the QuickNet control
// client and the send thread itself (the periodic refresh) ask for key
// frames too; the "ControlSend" thread alone reads and clears the request
// kinds and sends the packets; any thread may send a whole message through
// the hook; tests set the clock and the refused pause and poll the ranges.
struct ControlStream {
    // After a report the channel refused (none connected, or its queue
    // full), the next one waits this long unless a test set another; the
    // stop ends the wait.
    static constexpr int kRefusedPauseMs = 500;

    // Atomic: installed by the start-up, read by the send thread and by any
    // caller of controlSendMessage.
    std::atomic<ControlSendFunction> send{nullptr};
    // Atomic: written by init, start and stop on the connection's thread
    // (the stop's write under wakeLock, so the send thread's wait cannot
    // miss it), read by the send thread.
    std::atomic<bool> stopRequested{true};
    // Atomic: set under wakeLock by whoever asks (wakeSender), cleared and
    // set again by the send thread.
    std::atomic<bool> request{false};
    // Atomic: set by the requesting threads, taken (exchanged) by the send
    // thread.
    std::atomic<bool> strictIdr{false};
    std::atomic<bool> idr{false};
    // Guarded by its own lock: the media receive thread offers, the send
    // thread evicts, tests poll; init, stop and destroy evict or shut it
    // down.
    BlockingQueue invalidations;
    // The connection's thread only (init, stop, destroy).
    bool queueReady = false;
    // Set by init on the connection's thread before the send thread starts
    // (the start orders it), read by the send thread.
    const PacketTable* table = nullptr;
    // Guards only the send thread's wait (and orders the flag writes before
    // the notify).
    std::mutex wakeLock;
    std::condition_variable wake;
    // Started and joined on the connection's thread.
    PltThread sendThread;
    // Start's record of the thread it began, which stop undoes: the
    // connection's thread.
    bool sendThreadStarted = false;

    // Atomic: written by the media receive thread, read by the send thread
    // (loss reports, the key-frame request's range).
    std::atomic<uint64_t> lastGoodFrame{0};
    std::atomic<uint64_t> lastSeenFrame{0};
    // Atomic: the media receive thread's, reset by init and after each
    // media reconnection.
    std::atomic<bool> haveSeenFrame{false};
    // The loss window: the media receive thread only (init resets it while
    // no frame arrives); no lock.
    uint64_t windowStart = 0;
    uint64_t expected = 0;
    float previousLoss = 0;
    bool poor = false;
    // Atomic: counted by the media receive thread, which also starts each
    // window afresh.
    std::atomic<uint64_t> completed{0};
    // Atomic: written by the media receive thread, read by the send thread.
    std::atomic<uint64_t> receivedTotal{0};
    std::atomic<uint64_t> lostTotal{0};
    // The totals at the last loss report: the send thread only (init resets
    // them while it does not run).
    uint64_t receivedAtReport = 0;
    uint64_t lostAtReport = 0;
    // Atomic: installed by the start-up, called on the media receive thread.
    std::atomic<LossRateCallback> lossRate{nullptr};
    // Atomic: set by tests, read by the media receive thread.
    std::atomic<uint64_t (*)()> clock{nullptr};
    // Atomic: set by tests, read by the send thread.
    std::atomic<int> refusedPauseMs{kRefusedPauseMs};

    int init();
    int start();
    void stop();
    void destroy();
    void reportFrameLoss(uint32_t first, uint32_t last);
    void requestIdr();
    void requestStrictIdr();
    void notifyFrameCompleted(uint32_t frame);
    void resetFrameSeen();
    void notifyFrameSeen(uint32_t frame);
    int pollInvalidation(uint64_t* first, uint64_t* last);
    int sendMessage(const void* message, int length);

    uint64_t nowMs() const;
    void wakeSender();
    void joinSendThread();
    bool sendPacket(uint16_t code, const uint8_t* payload, int length);
    void sendInvalidation(uint64_t first, uint64_t last);
    void handleRequest();
    void handleOneRequest();
    bool sendLossReport(uint32_t elapsedMs);
    void runSendThread();
    static void sendThreadBody(void* self);
};

}  // namespace session
