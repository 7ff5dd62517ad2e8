#include "session/audio_stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "session/session_types.h"
#include "session/refusal_watch.h"
#include "session/base/core_platform.h"

namespace {

constexpr int kReorderCapacity = 16;
constexpr int kMaxWaitMs = 40;
constexpr int kDecodeQueueBound = 30;
constexpr int kHeaderSize = 12;

// What the audio path keeps behind the datagram in the receive buffer.
struct PacketTail {
    int length;
    uint16_t seq;
    BlockingQueueEntry decodeEntry;
    uint8_t* prev;
    uint8_t* next;
    uint64_t queuedMs;
};
static_assert(AUDIO_MAX_DATAGRAM + sizeof(PacketTail) <= AUDIO_RECEIVE_BUFFER_SIZE, "packet tail must fit");

PacketTail* tail(uint8_t* packet) { return reinterpret_cast<PacketTail*>(packet + AUDIO_MAX_DATAGRAM); }

// RQ_LATE: the packet lies behind the one expected (not taken).
enum { RQ_REJECTED = 0, RQ_QUEUED = 1, RQ_READY = 2, RQ_HANDLE_NOW = 4, RQ_LATE = 8 };

// The reorder queue, its clock and the drop counter belong to the media
// receive thread. The decode queue is locked; "AudioDec" is its only
// consumer and the only user of the last-handed-on number (in direct mode
// that is the receive thread instead).
struct AudioReorderQueue {
    int capacityPackets = kReorderCapacity;
    int maxWaitMs = kMaxWaitMs;
    uint8_t* head = nullptr;
    uint8_t* tailPacket = nullptr;
    int heldCount = 0;
    bool haveExpected = false;
    uint16_t expectedSeq = 0xFFFF;
    int64_t oldestQueuedMs = -1;
};

AudioReorderQueue g_reorder;
BlockingQueue g_decodeQueue;
bool g_decodeQueueReady = false;
PltThread g_decodeThread;
bool g_threadMode = false;
bool g_decodeThreadStarted = false;
// Last sequence number handed on, with its own flag: 0 is a valid number
// right after the wrap, and a loss there must still be signalled.
bool g_haveLast = false;
uint16_t g_lastSeq = 0;
int g_dropCounter = 100;
// The refusals of late packets and the hook that may end them: the media
// receive thread's.
RefusalWatch g_refusals;
AudioRefusalHook g_refusalHook = nullptr;
void* g_refusalContext = nullptr;
// Read by any thread.
std::atomic<uint32_t> g_startOvers{0};
std::atomic<uint32_t> g_refusalStartOvers{0};
std::atomic<uint64_t (*)()> g_audioClock{nullptr};

uint64_t audioNowMs()
{
    uint64_t (*clock)() = g_audioClock.load();
    return clock ? clock() : PltNowMillis();
}

bool before(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

// ---- reorder queue -------------------------------------------------------------

bool queueEntry(uint8_t* packet)
{
    uint16_t seq = tail(packet)->seq;
    for (uint8_t* p = g_reorder.head; p; p = tail(p)->next)
        if (tail(p)->seq == seq) return false;
    PacketTail* t = tail(packet);
    t->queuedMs = audioNowMs();
    t->next = nullptr;
    t->prev = g_reorder.tailPacket;
    if (g_reorder.tailPacket) tail(g_reorder.tailPacket)->next = packet;
    else g_reorder.head = packet;
    g_reorder.tailPacket = packet;
    if (g_reorder.oldestQueuedMs < 0) g_reorder.oldestQueuedMs = static_cast<int64_t>(t->queuedMs);
    ++g_reorder.heldCount;
    return true;
}

void unlink(uint8_t* packet)
{
    PacketTail* t = tail(packet);
    if (t->prev) tail(t->prev)->next = t->next;
    else g_reorder.head = t->next;
    if (t->next) tail(t->next)->prev = t->prev;
    else g_reorder.tailPacket = t->prev;
    --g_reorder.heldCount;
}

// Frees the packets the reorder queue holds and empties it.
void resetReorderQueue()
{
    for (uint8_t* p = g_reorder.head; p;) {
        uint8_t* next = tail(p)->next;
        free(p);
        p = next;
    }
    g_reorder = AudioReorderQueue();
}

int addPacket(uint8_t* packet)
{
    const uint16_t seq = tail(packet)->seq;
    // Late, however many: a new sender that numbers anew is the media
    // client's to confirm (audioStreamSenderStartedOver, or its word on the
    // refusals).
    if (g_reorder.haveExpected && before(seq, g_reorder.expectedSeq)) return RQ_LATE;
    if (!g_reorder.head) {
        if (!g_reorder.haveExpected || seq == g_reorder.expectedSeq) {
            g_reorder.expectedSeq = static_cast<uint16_t>(seq + 1);
            g_reorder.haveExpected = true;
            return RQ_HANDLE_NOW;
        }
        return queueEntry(packet) ? RQ_QUEUED : RQ_REJECTED;
    }
    const bool overdue = static_cast<int64_t>(audioNowMs()) - g_reorder.oldestQueuedMs > g_reorder.maxWaitMs;
    const bool overgrown = g_reorder.heldCount >= g_reorder.capacityPackets - 1;
    if (overdue || overgrown) {
        if (overgrown) coreLog("Returning RTP packet after queue overgrowth\n");
        uint16_t lowest = tail(g_reorder.head)->seq;
        for (uint8_t* p = g_reorder.head; p; p = tail(p)->next)
            if (before(tail(p)->seq, lowest)) lowest = tail(p)->seq;
        g_reorder.expectedSeq = lowest;
        g_reorder.haveExpected = true;
        if (before(seq, lowest)) return RQ_READY | RQ_LATE;
        return queueEntry(packet) ? (RQ_QUEUED | RQ_READY) : RQ_REJECTED;
    }
    if (!queueEntry(packet)) return RQ_REJECTED;
    return seq == g_reorder.expectedSeq ? (RQ_QUEUED | RQ_READY) : RQ_QUEUED;
}

uint8_t* takeNext()
{
    if (!g_reorder.head) {
        g_reorder.oldestQueuedMs = -1;
        return nullptr;
    }
    for (uint8_t* p = g_reorder.head; p; p = tail(p)->next) {
        if (tail(p)->seq == g_reorder.expectedSeq) {
            unlink(p);
            g_reorder.expectedSeq = static_cast<uint16_t>(g_reorder.expectedSeq + 1);
            if (!g_reorder.head) g_reorder.oldestQueuedMs = -1;
            return p;
        }
    }
    int64_t earliest = -1;
    for (uint8_t* p = g_reorder.head; p; p = tail(p)->next) {
        int64_t t = static_cast<int64_t>(tail(p)->queuedMs);
        if (earliest < 0 || t < earliest) earliest = t;
    }
    g_reorder.oldestQueuedMs = earliest;
    return nullptr;
}

// ---- decoding -------------------------------------------------------------------

void decodePacket(uint8_t* packet)
{
    const PacketTail* t = tail(packet);
    const AudioCallbacks& audio = coreConnection().audio;
    if (g_haveLast && t->seq != static_cast<uint16_t>(g_lastSeq + 1)) audio.playSample(nullptr, 0);
    g_haveLast = true;
    g_lastSeq = t->seq;
    audio.playSample(packet + kHeaderSize, t->length - kHeaderSize);
}

void freeDecodeEntries(BlockingQueueEntry* entry)
{
    while (entry) {
        BlockingQueueEntry* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

// True when the decode queue took the packet.
bool offerToDecoder(uint8_t* packet)
{
    int r = BlockingQueueOffer(&g_decodeQueue, packet, &tail(packet)->decodeEntry);
    if (r == BLOCKING_QUEUE_OK) return true;
    if (r == BLOCKING_QUEUE_FULL) {
        coreLog("Audio packet queue overflow\n");
        freeDecodeEntries(BlockingQueueEvictAll(&g_decodeQueue));
    }
    return false;
}

void decodeThread(void*)
{
    while (!PltThreadIsInterrupted(&g_decodeThread)) {
        void* data = nullptr;
        if (BlockingQueueWait(&g_decodeQueue, &data) != BLOCKING_QUEUE_OK) break;
        decodePacket(static_cast<uint8_t*>(data));
        free(data);
    }
}

}  // namespace

void audioStreamInit()
{
    if (!g_decodeQueueReady) {
        BlockingQueueInit(&g_decodeQueue, kDecodeQueueBound);
        g_decodeQueueReady = true;
    } else {
        freeDecodeEntries(BlockingQueueEvictAll(&g_decodeQueue));
        g_decodeQueue.shutdown = 0;
    }
    g_reorder = AudioReorderQueue();
    g_haveLast = false;
    g_lastSeq = 0;
}

int audioStreamStart(void* context, int flags)
{
    CoreConnection& connection = coreConnectionRecord();
    connection.config.audioLayout = 0;
    OpusConfig opus;
    opus.sampleRate = 48000;
    opus.channelCount = 2;
    opus.streams = 1;
    opus.coupledStreams = 1;
    opus.samplesPerFrame = connection.audioPacketDurationMs * 48;
    opus.mapping[0] = 0;
    opus.mapping[1] = 1;
    int err = connection.audio.open(0, &opus, context, flags);
    if (err != 0) return err;
    connection.audio.start();
    g_threadMode = !(connection.audio.capabilities & CAPABILITY_DIRECT_SUBMIT);
    if (g_threadMode) {
        err = PltCreateThread("AudioDec", decodeThread, nullptr, &g_decodeThread);
        if (err != 0) {
            connection.audio.stop();
            connection.audio.release();
            return err;
        }
        g_decodeThreadStarted = true;
    }
    return 0;
}

void audioStreamStop()
{
    const AudioCallbacks& audio = coreConnection().audio;
    audio.stop();
    if (g_decodeThreadStarted) {
        BlockingQueueShutdown(&g_decodeQueue);
        PltThreadInterrupt(&g_decodeThread);
        PltThreadJoin(&g_decodeThread);
        PltThreadRelease(&g_decodeThread);
        g_decodeThreadStarted = false;
    }
    audio.release();
}

void audioStreamDestroy()
{
    if (g_decodeQueueReady) freeDecodeEntries(BlockingQueueEvictAll(&g_decodeQueue));
    resetReorderQueue();
}

int handleAudioPacketFromRtpClient(uint8_t* buffer, int length)
{
    if (length < 0) return -1;
    if (length == 0) {
        g_dropCounter = 0;
        return 0;
    }
    // The bytes after the first 1400 hold the queue links: a longer datagram
    // would overwrite them (and be overwritten), so it is refused whole.
    if (length > AUDIO_MAX_DATAGRAM) {
        coreLog("audio datagram of %d bytes dropped (at most %d)\n", length, AUDIO_MAX_DATAGRAM);
        return 0;
    }
    if (length < kHeaderSize || buffer[1] != 'a') return 0;
    if (g_dropCounter > 0) {
        --g_dropCounter;
        return 0;
    }
    PacketTail* t = tail(buffer);
    t->length = length;
    t->seq = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
    buffer[2] = static_cast<uint8_t>(t->seq);
    buffer[3] = static_cast<uint8_t>(t->seq >> 8);

    bool taken = false;
    int r = addPacket(buffer);
    if ((r & RQ_LATE) == 0) {
        if (r != RQ_REJECTED) g_refusals.taken();
    } else if (g_refusals.refused(audioNowMs()) && g_refusalHook && g_refusalHook(g_refusalContext)) {
        // The stream's counters left the ones followed behind: start afresh
        // at this packet.
        coreLog(
            "audio stream started over on the stream's counters (expected %u, packet %u, %d packets held "
            "dropped)\n",
            g_reorder.expectedSeq, t->seq, g_reorder.heldCount);
        resetReorderQueue();
        ++g_refusalStartOvers;
        r = addPacket(buffer);
    }
    if (r == RQ_HANDLE_NOW) {
        if (g_threadMode) taken = offerToDecoder(buffer);
        else decodePacket(buffer);
        return taken ? 1 : 0;
    }
    if (r & RQ_QUEUED) taken = true;
    if (r & RQ_READY) {
        while (uint8_t* p = takeNext()) {
            if (g_threadMode) {
                if (!offerToDecoder(p)) {
                    if (p == buffer) taken = false;
                    else free(p);
                }
            } else {
                decodePacket(p);
                if (p == buffer) taken = false;
                else free(p);
            }
        }
    }
    return taken ? 1 : 0;
}

void audioStreamSenderStartedOver()
{
    coreLog("audio stream started over for a new sender (expected %u, %d packets held dropped)\n",
            g_reorder.expectedSeq, g_reorder.heldCount);
    resetReorderQueue();
    g_refusals.taken();
    ++g_startOvers;
}

uint32_t audioStreamStartOvers() { return g_startOvers.load(); }

void audioStreamSetRefusalHook(AudioRefusalHook hook, void* context)
{
    g_refusalHook = hook;
    g_refusalContext = context;
}

uint32_t audioStreamRefusalStartOvers() { return g_refusalStartOvers.load(); }

int audioQueueSize() { return g_decodeQueueReady ? BlockingQueueSize(&g_decodeQueue) : 0; }

void audioStreamSetClock(uint64_t (*now)()) { g_audioClock = now; }
void audioStreamSetDropCounter(int count) { g_dropCounter = count; }
