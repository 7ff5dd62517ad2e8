// The sound stream's state (session::SoundStream), for its own file and for
// the one connection that owns it (connection_record.cpp); nothing else
// includes it: the other files use the plain entries in audio_stream.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "session/base/core_platform.h"
#include "session/refusal_watch.h"
#include "session/session_types.h"

namespace session {

// The reorder queue proper: the packets held, linked through their tails,
// and the number expected next.
struct AudioReorderQueue {
    static constexpr int kCapacity = 16;
    static constexpr int kMaxWaitMs = 40;

    int capacityPackets = kCapacity;
    int maxWaitMs = kMaxWaitMs;
    uint8_t* head = nullptr;
    uint8_t* tailPacket = nullptr;
    int heldCount = 0;
    bool haveExpected = false;
    uint16_t expectedSeq = 0xFFFF;
    int64_t oldestQueuedMs = -1;
};

// The sound stream's state, one object: the reorder queue, the bounded
// decode queue and the "AudioDec" thread that drains it, the number last
// handed on, the start-up drop counter, the watch on refused late packets
// with the hook that may end them, and the counters and clock any thread
// reads.
//
// Who calls what: the connection's stages (under its lock, while no packet
// arrives) call init, start, stop and destroy; the media receive thread
// calls handlePacket and senderStartedOver and sets the refusal hook; the
// "AudioDec" thread, in thread mode, drains the decode queue into the audio
// callbacks (in direct mode the receive thread hands packets on itself);
// any thread reads the counters and sets the clock.
struct SoundStream {
    // The media receive thread's (init and destroy reset it while none
    // runs): no lock.
    AudioReorderQueue reorder;
    // Guarded by its own mutex: the receive thread offers, "AudioDec"
    // waits; init, stop and destroy evict or shut it down.
    BlockingQueue decodeQueue;
    // Set once by init, on the connection's thread; read by
    // audioQueueSize and destroy.
    bool decodeQueueReady = false;
    // Started and joined on the connection's thread; its interrupted flag
    // is atomic, polled by "AudioDec" itself.
    PltThread decodeThread;
    // Set by start before "AudioDec" begins and before packets flow; read
    // by the receive thread.
    bool threadMode = false;
    // Start's record of the thread it began, which stop undoes: the
    // connection's thread.
    bool decodeThreadStarted = false;
    // Last sequence number handed on, with its own flag: 0 is a valid number
    // right after the wrap, and a loss there must still be signalled.
    // "AudioDec" alone (in direct mode the receive thread); init resets them
    // while neither runs.
    bool haveLast = false;
    uint16_t lastSeq = 0;
    // Packets dropped at the start of the stream: the receive thread's
    // (tests set it while none runs).
    int dropCounter = 100;
    // The refusals of late packets and the hook that may end them: the
    // media receive thread's.
    RefusalWatch refusals;
    AudioRefusalHook refusalHook = nullptr;
    void* refusalContext = nullptr;
    // Atomic: written by the receive thread, read by any thread.
    std::atomic<uint32_t> startOvers{0};
    std::atomic<uint32_t> refusalStartOvers{0};
    // Atomic: set by tests, read by the receive thread.
    std::atomic<uint64_t (*)()> clock{nullptr};

    void init();
    int start(void* context, int flags);
    void stop();
    void destroy();
    int handlePacket(uint8_t* buffer, int length);
    void senderStartedOver();

    uint64_t nowMs() const;
    bool queueEntry(uint8_t* packet);
    void unlink(uint8_t* packet);
    void resetReorderQueue();
    int addPacket(uint8_t* packet);
    uint8_t* takeNext();
    void decodePacket(uint8_t* packet);
    bool offerToDecoder(uint8_t* packet);
    static void decodeThreadBody(void* self);
};

}  // namespace session
