/*
 * Reorders received audio datagrams by their 16-bit sequence number and hands them, in order, to
 * the audio callbacks. handlePacket checks and parses each datagram, then addPacket decides
 * whether it plays at once, waits in the reorder queue or is late. takeNext drains the queue while
 * the expected number is held, and each drained packet goes straight to decodePacket or, in thread
 * mode, through the bounded decode queue to the AudioDec thread. A packet record is the receive
 * buffer itself, with a PacketTail past the datagram bytes holding its length, number and the
 * links of both queues. init readies the queues that start and handlePacket then use.
 */
#include "session/audio_stream.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "session/session_types.h"
#include "session/audio_stream_state.h"
#include "session/refusal_watch.h"
#include "session/base/core_platform.h"

namespace {

// Most packets waiting for AudioDec at once; an offer beyond this evicts the whole decode queue
// (see offerToDecoder).
constexpr int kDecodeQueueBound = 30;
// Bytes before the Opus payload: shorter datagrams are ignored, and decodePacket skips this many.
constexpr int kHeaderSize = 12;

// What the audio path keeps behind the datagram in the receive buffer.
struct PacketTail {
    // Whole datagram length, header included.
    int length;
    uint16_t seq;
    // Link storage for the decode queue, so offering a packet never allocates.
    BlockingQueueEntry decodeEntry;
    // Reorder-queue links, pointing at other packets' first bytes, not at their tails.
    uint8_t* prev;
    uint8_t* next;
    // When the packet entered the reorder queue, for the wait limit.
    uint64_t queuedMs;
};
// The tail begins at byte 1400 of each 4112-byte buffer, so it must fit in what is left.
static_assert(AUDIO_MAX_DATAGRAM + sizeof(PacketTail) <= AUDIO_RECEIVE_BUFFER_SIZE, "packet tail must fit");

// A fixed offset whatever the datagram's length, so every packet's tail sits at the same place.
PacketTail* tail(uint8_t* packet) { return reinterpret_cast<PacketTail*>(packet + AUDIO_MAX_DATAGRAM); }

// RQ_LATE: the packet lies behind the one expected (not taken).
enum { RQ_REJECTED = 0, RQ_QUEUED = 1, RQ_READY = 2, RQ_HANDLE_NOW = 4, RQ_LATE = 8 };

}  // namespace

namespace session {

uint64_t SoundStream::nowMs() const { return PltNowMillisOr(clock.load()); }

namespace {

// Wrap-aware order: a is before b when a - b, read as signed 16-bit, is negative. before(65535,
// 2): 65533 as int16 is -3, so true; before(2, 65535) gives 3, so false.
bool before(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

}  // namespace

// ---- reorder queue -------------------------------------------------------------

bool SoundStream::queueEntry(uint8_t* packet)
{
    // A number already held is refused, so a duplicate never plays twice; the caller then keeps
    // its buffer.
    uint16_t seq = tail(packet)->seq;
    for (uint8_t* p = reorder.head; p; p = tail(p)->next)
        if (tail(p)->seq == seq) return false;
    PacketTail* t = tail(packet);
    t->queuedMs = nowMs();
    t->next = nullptr;
    t->prev = reorder.tailPacket;
    if (reorder.tailPacket) tail(reorder.tailPacket)->next = packet;
    else reorder.head = packet;
    reorder.tailPacket = packet;
    // Only the first packet into an empty queue starts the wait clock; -1 means nothing is being
    // timed.
    if (reorder.oldestQueuedMs < 0) reorder.oldestQueuedMs = static_cast<int64_t>(t->queuedMs);
    ++reorder.heldCount;
    return true;
}

// Detaches a held packet from the doubly linked list, fixing head and tailPacket at the ends; it
// neither frees the packet nor touches oldestQueuedMs.
void SoundStream::unlink(uint8_t* packet)
{
    PacketTail* t = tail(packet);
    if (t->prev) tail(t->prev)->next = t->next;
    else reorder.head = t->next;
    if (t->next) tail(t->next)->prev = t->prev;
    else reorder.tailPacket = t->prev;
    --reorder.heldCount;
}

// Frees the packets the reorder queue holds and empties it.
void SoundStream::resetReorderQueue()
{
    for (uint8_t* p = reorder.head; p;) {
        uint8_t* next = tail(p)->next;
        free(p);
        p = next;
    }
    // The default queue also forgets the expected number, so the next packet added plays at once.
    reorder = AudioReorderQueue();
}

int SoundStream::addPacket(uint8_t* packet)
{
    const uint16_t seq = tail(packet)->seq;
    // Late, however many: a new sender that numbers anew is the media
    // client's to confirm (audioStreamSenderStartedOver, or its word on the
    // refusals).
    if (reorder.haveExpected && before(seq, reorder.expectedSeq)) return RQ_LATE;
    // With nothing held, the first packet ever, or the one expected, bypasses the queue: it plays
    // now and the expected number moves past it. A packet ahead of the expected one waits instead.
    if (!reorder.head) {
        if (!reorder.haveExpected || seq == reorder.expectedSeq) {
            reorder.expectedSeq = static_cast<uint16_t>(seq + 1);
            reorder.haveExpected = true;
            return RQ_HANDLE_NOW;
        }
        return queueEntry(packet) ? RQ_QUEUED : RQ_REJECTED;
    }
    // Overdue: the oldest held packet has waited more than 40 ms. Overgrown: with a capacity of
    // 16, 15 packets are held.
    const bool overdue = static_cast<int64_t>(nowMs()) - reorder.oldestQueuedMs > reorder.maxWaitMs;
    const bool overgrown = reorder.heldCount >= reorder.capacityPackets - 1;
    if (overdue || overgrown) {
        if (overgrown) coreLog("Returning RTP packet after queue overgrowth\n");
        // Gives up on the gap: expected jumps to the lowest number held. E.g. expecting 10 while
        // holding 12 and 14: expected becomes 12, the drain plays 12, and 14 waits since 13 is
        // missing.
        uint16_t lowest = tail(reorder.head)->seq;
        for (uint8_t* p = reorder.head; p; p = tail(p)->next)
            if (before(tail(p)->seq, lowest)) lowest = tail(p)->seq;
        reorder.expectedSeq = lowest;
        reorder.haveExpected = true;
        // Older than every held packet: late now, not queued, but the drain still runs.
        if (before(seq, lowest)) return RQ_READY | RQ_LATE;
        return queueEntry(packet) ? (RQ_QUEUED | RQ_READY) : RQ_REJECTED;
    }
    if (!queueEntry(packet)) return RQ_REJECTED;
    // A queued packet that is the one expected asks for a drain.
    return seq == reorder.expectedSeq ? (RQ_QUEUED | RQ_READY) : RQ_QUEUED;
}

uint8_t* SoundStream::takeNext()
{
    // Empty: stop the wait clock.
    if (!reorder.head) {
        reorder.oldestQueuedMs = -1;
        return nullptr;
    }
    for (uint8_t* p = reorder.head; p; p = tail(p)->next) {
        if (tail(p)->seq == reorder.expectedSeq) {
            unlink(p);
            reorder.expectedSeq = static_cast<uint16_t>(reorder.expectedSeq + 1);
            if (!reorder.head) reorder.oldestQueuedMs = -1;
            return p;
        }
    }
    // No packet matches, so the gap persists: the wait clock restarts from the earliest packet
    // still held. Only here is it recomputed for a non-empty queue.
    int64_t earliest = -1;
    for (uint8_t* p = reorder.head; p; p = tail(p)->next) {
        int64_t t = static_cast<int64_t>(tail(p)->queuedMs);
        if (earliest < 0 || t < earliest) earliest = t;
    }
    reorder.oldestQueuedMs = earliest;
    return nullptr;
}

// ---- decoding -------------------------------------------------------------------

void SoundStream::decodePacket(uint8_t* packet)
{
    const PacketTail* t = tail(packet);
    const AudioCallbacks& audio = coreConnection().audio;
    // A null, zero-length sample marks a gap before this packet. After 65535 the next expected is
    // 0 through the 16-bit cast, so the wrap is no loss.
    if (haveLast && t->seq != static_cast<uint16_t>(lastSeq + 1)) audio.playSample(nullptr, 0);
    haveLast = true;
    lastSeq = t->seq;
    // Payload only: the bytes after the 12-byte header.
    audio.playSample(packet + kHeaderSize, t->length - kHeaderSize);
}

namespace {

void freeDecodeEntries(BlockingQueueEntry* entry)
{
    // next is read before the free because each entry lives in the tail of the packet it points
    // at.
    while (entry) {
        BlockingQueueEntry* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

}  // namespace

// True when the decode queue took the packet.
bool SoundStream::offerToDecoder(uint8_t* packet)
{
    // The entry is the packet's own tail, so the queue keeps no separate allocation.
    int r = BlockingQueueOffer(&decodeQueue, packet, &tail(packet)->decodeEntry);
    if (r == BLOCKING_QUEUE_OK) return true;
    if (r == BLOCKING_QUEUE_FULL) {
        coreLog("Audio packet queue overflow\n");
        // A full queue is emptied whole, dropping its backlog; this packet is refused too, as on
        // shutdown, and the caller frees or keeps it.
        freeDecodeEntries(BlockingQueueEvictAll(&decodeQueue));
    }
    return false;
}

// "AudioDec": self is the sound stream that started it.
void SoundStream::decodeThreadBody(void* self)
{
    SoundStream& sound = *static_cast<SoundStream*>(self);
    // Ends on interrupt, or when Wait reports shutdown; packets still queued then are left for
    // init or destroy to free.
    while (!PltThreadIsInterrupted(&sound.decodeThread)) {
        void* data = nullptr;
        if (BlockingQueueWait(&sound.decodeQueue, &data) != BLOCKING_QUEUE_OK) break;
        sound.decodePacket(static_cast<uint8_t*>(data));
        // A packet taken from the decode queue belongs to this thread, which frees it after
        // playing.
        free(data);
    }
}

// ---- the stream's entries ---------------------------------------------------------

void SoundStream::init()
{
    // The first init creates the queue with room for 30; a later one reuses it, freeing leftovers
    // and clearing the shutdown a previous stop set, so offers are accepted again.
    if (!decodeQueueReady) {
        BlockingQueueInit(&decodeQueue, kDecodeQueueBound);
        decodeQueueReady = true;
    } else {
        freeDecodeEntries(BlockingQueueEvictAll(&decodeQueue));
        decodeQueue.shutdown = 0;
    }
    resetReorderQueue();
    haveLast = false;
    lastSeq = 0;
    // A new connection's refusals count from its first packet.
    refusals.taken();
}

int SoundStream::start(void* context, int flags)
{
    CoreConnection& connection = coreConnectionRecord();
    connection.config.audioLayout = 0;
    OpusConfig opus;
    opus.sampleRate = 48000;
    opus.channelCount = 2;
    opus.streams = 1;
    opus.coupledStreams = 1;
    // 48 samples per millisecond at 48 kHz: a 5 ms packet gives 240, a 20 ms one 960.
    opus.samplesPerFrame = connection.audioPacketDurationMs * 48;
    opus.mapping[0] = 0;
    opus.mapping[1] = 1;
    int err = connection.audio.open(0, &opus, context, flags);
    if (err != 0) return err;
    connection.audio.start();
    // Without direct submit, playback runs on AudioDec; with it, the receive thread calls
    // playSample itself.
    threadMode = !(connection.audio.capabilities & CAPABILITY_DIRECT_SUBMIT);
    if (threadMode) {
        err = PltCreateThread("AudioDec", decodeThreadBody, this, &decodeThread);
        if (err != 0) {
            // Thread creation failed: undo the open and start so the callbacks are left released.
            connection.audio.stop();
            connection.audio.release();
            return err;
        }
        decodeThreadStarted = true;
    }
    return 0;
}

void SoundStream::stop()
{
    const AudioCallbacks& audio = coreConnection().audio;
    // The callbacks stop first; the shutdown wakes AudioDec from its wait, the interrupt ends its
    // loop, and release comes only after the join, when AudioDec no longer calls playSample.
    audio.stop();
    if (decodeThreadStarted) {
        BlockingQueueShutdown(&decodeQueue);
        PltThreadInterrupt(&decodeThread);
        PltThreadJoin(&decodeThread);
        PltThreadRelease(&decodeThread);
        decodeThreadStarted = false;
    }
    audio.release();
}

void SoundStream::destroy()
{
    // Frees packets still in either queue; the queue's mutex and event stay, and the next init
    // reuses them.
    if (decodeQueueReady) freeDecodeEntries(BlockingQueueEvictAll(&decodeQueue));
    resetReorderQueue();
}

int SoundStream::handlePacket(uint8_t* buffer, int length)
{
    if (length < 0) return -1;
    // A zero length ends the start-up drop at once.
    if (length == 0) {
        dropCounter = 0;
        return 0;
    }
    // The bytes after the first 1400 hold the queue links: a longer datagram
    // would overwrite them (and be overwritten), so it is refused whole.
    if (length > AUDIO_MAX_DATAGRAM) {
        coreLog("audio datagram of %d bytes dropped (at most %d)\n", length, AUDIO_MAX_DATAGRAM);
        return 0;
    }
    // Shorter than the header, or a second byte other than 'a': ignored, and the caller keeps the
    // buffer.
    if (length < kHeaderSize || buffer[1] != 'a') return 0;
    // Start-up drop: the first dropCounter packets (100 by default) are discarded.
    if (dropCounter > 0) {
        --dropCounter;
        return 0;
    }
    PacketTail* t = tail(buffer);
    t->length = length;
    // The number is read from bytes 2 and 3, high byte first; those two bytes are then written
    // back low byte first.
    t->seq = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
    buffer[2] = static_cast<uint8_t>(t->seq);
    buffer[3] = static_cast<uint8_t>(t->seq >> 8);

    bool taken = false;
    int r = addPacket(buffer);
    if ((r & RQ_LATE) == 0) {
        // Any packet neither late nor a duplicate tells the watch the refusals have stopped.
        if (r != RQ_REJECTED) refusals.taken();
    } else if (refusals.refused(nowMs()) && refusalHook && refusalHook(refusalContext)) {
        // The stream's counters left the ones followed behind: start afresh
        // at this packet.
        coreLog(
            "audio stream started over on the stream's counters (expected %u, packet %u, %d packets held "
            "dropped)\n",
            reorder.expectedSeq, t->seq, reorder.heldCount);
        // With the queue reset nothing is expected, so re-adding yields RQ_HANDLE_NOW and this
        // packet plays at once.
        resetReorderQueue();
        ++refusalStartOvers;
        r = addPacket(buffer);
    }
    // Played at once: in direct mode the caller keeps the buffer; in thread mode the decoder has
    // it only if the offer succeeded.
    if (r == RQ_HANDLE_NOW) {
        if (threadMode) taken = offerToDecoder(buffer);
        else decodePacket(buffer);
        return taken ? 1 : 0;
    }
    // A queued buffer now belongs to the reorder queue.
    if (r & RQ_QUEUED) taken = true;
    if (r & RQ_READY) {
        // Drain in order until the expected number is missing. A drained packet that is this
        // call's buffer goes back to the caller; any other was held from an earlier call and is
        // freed here unless AudioDec took it.
        while (uint8_t* p = takeNext()) {
            if (threadMode) {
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

void SoundStream::senderStartedOver()
{
    coreLog("audio stream started over for a new sender (expected %u, %d packets held dropped)\n", reorder.expectedSeq,
            reorder.heldCount);
    resetReorderQueue();
    refusals.taken();
    ++startOvers;
}

}  // namespace session

// Plain entries over the one session sound stream.
void audioStreamInit() { sessionSoundStream().init(); }
int audioStreamStart(void* context, int flags) { return sessionSoundStream().start(context, flags); }
void audioStreamStop() { sessionSoundStream().stop(); }
void audioStreamDestroy() { sessionSoundStream().destroy(); }
int handleAudioPacketFromRtpClient(uint8_t* buffer, int length)
{
    return sessionSoundStream().handlePacket(buffer, length);
}
void audioStreamSenderStartedOver() { sessionSoundStream().senderStartedOver(); }
uint32_t audioStreamStartOvers() { return sessionSoundStream().startOvers.load(); }

void audioStreamSetRefusalHook(AudioRefusalHook hook, void* context)
{
    sessionSoundStream().refusalHook = hook;
    sessionSoundStream().refusalContext = context;
}

uint32_t audioStreamRefusalStartOvers() { return sessionSoundStream().refusalStartOvers.load(); }

// 0 before the first init, while the decode queue does not exist yet.
int audioQueueSize()
{
    return sessionSoundStream().decodeQueueReady ? BlockingQueueSize(&sessionSoundStream().decodeQueue) : 0;
}

void audioStreamSetClock(uint64_t (*now)()) { sessionSoundStream().clock = now; }
void audioStreamSetDropCounter(int count) { sessionSoundStream().dropCounter = count; }
