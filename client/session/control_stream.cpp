#include "session/control_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "session/session_types.h"
#include "session/base/core_platform.h"
#include "state/ctrl_vocabulary.h"

namespace {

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

const PacketTable kTableV3 = {0x1407, 0x1410, 0x1404, 0x140c, 0x1417, 0xffff, 2, 24, 32, {0, 0}};
const PacketTable kTableV4 = {0x0606, 0x0609, 0x0604, 0x060a, 0x0611, 0xffff, 2, 24, 32, {0x0a, 0}};
const PacketTable kTableV5 = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, 2, 24, 32, {0, 0}};
const PacketTable kTableDefault = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 2, 24, 32, {0, 0}};

constexpr int kInvalidationBound = 20;
constexpr int kPeriodMs = 50;
// After a report the channel refused (none connected, or its queue full),
// the next one waits this long unless a test set another; the stop ends the
// wait.
constexpr int kRefusedPauseMs = 500;
constexpr uint64_t kRefreshMs = 180000;
constexpr uint16_t kBitrateCode = CTRLSYS_CODE_BITRATE;

struct Range {
    BlockingQueueEntry entry;
    uint64_t first;
    uint64_t last;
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
    const PacketTable* table = &kTableDefault;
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

// The session's one control stream: the plain entries (controlStreamInit
// and the rest) reach it without an owner to ask.
ControlStream g_control;

uint64_t ControlStream::nowMs() const
{
    uint64_t (*now)() = clock.load();
    return now ? now() : PltNowMillis();
}

uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void ControlStream::wakeSender()
{
    {
        std::lock_guard<std::mutex> lock(wakeLock);
        request = true;
    }
    wake.notify_all();
}

// Hands one whole message to the hook: its length when queued, 0 when
// refused or when no hook is installed.
int ControlStream::sendMessage(const void* message, int length)
{
    ControlSendFunction hook = send.load();
    return hook ? hook(message, length) : 0;
}

// Sends one packet (code + payload); true when the control channel took it.
bool ControlStream::sendPacket(uint16_t code, const uint8_t* payload, int length)
{
    uint8_t packet[128];
    memcpy(packet, &code, 2);
    memcpy(packet + 2, payload, static_cast<size_t>(length));
    uint8_t message[132];
    int size = controlStreamBuildMessage(packet, length + 2, message, sizeof message);
    ControlSendFunction hook = send.load();
    if (size == 0 || !hook) return false;
    return hook(message, size) > 0;
}

void ControlStream::sendInvalidation(uint64_t first, uint64_t last)
{
    uint8_t payload[24];
    ByteCursor c;
    ByteCursorInit(&c, payload, 0, sizeof payload, BYTE_ORDER_LITTLE);
    ByteCursorPut64(&c, first);
    ByteCursorPut64(&c, last);
    ByteCursorPut64(&c, 0);
    sendPacket(table->invalidate, payload, sizeof payload);
}

void freeRanges(BlockingQueueEntry* entry)
{
    while (entry) {
        BlockingQueueEntry* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

// One kind per wake-up; a kind that was asked for at the same time stays
// pending and is handled on the next turn instead of waiting for another
// request.
void ControlStream::handleRequest()
{
    request = false;
    handleOneRequest();
    if (strictIdr.load() || idr.load() || BlockingQueueSize(&invalidations) > 0) request = true;
}

void ControlStream::handleOneRequest()
{
    if (strictIdr.exchange(false)) {
        sendPacket(table->requestIdr, table->requestIdrPayload, table->requestIdrLength);
        videoCounterAdd(VIDEO_COUNTER_STRICT_IDR_REQUESTS);
        coreLog("strict IDR frame request sent\n");
    } else if (idr.exchange(false)) {
        freeRanges(BlockingQueueEvictAll(&invalidations));
        videoCounterAdd(VIDEO_COUNTER_REQUESTS);
        videoCounterAdd(VIDEO_COUNTER_IDR_REQUESTS);
        uint64_t last = lastSeenFrame.load();
        sendInvalidation(last > 32 ? last - 32 : 0, last);
        coreLog("IDR frame request sent\n");
    } else {
        BlockingQueueEntry* ranges = BlockingQueueEvictAll(&invalidations);
        if (!ranges) return;
        uint64_t first = static_cast<Range*>(ranges->data)->first;
        uint64_t last = first;
        for (BlockingQueueEntry* e = ranges; e; e = e->next) last = static_cast<Range*>(e->data)->last;
        freeRanges(ranges);
        videoCounterAdd(VIDEO_COUNTER_REQUESTS);
        videoCounterAdd(VIDEO_COUNTER_INVALIDATIONS);
        sendInvalidation(first, last);
        coreLog("Invalidate reference frame request sent (%d to %d)\n", static_cast<int>(first),
                static_cast<int>(last));
    }
}

bool ControlStream::sendLossReport(uint32_t elapsedMs)
{
    uint64_t received = receivedTotal.load();
    uint64_t lost = lostTotal.load();
    uint8_t payload[32];
    ByteCursor c;
    ByteCursorInit(&c, payload, 0, sizeof payload, BYTE_ORDER_LITTLE);
    ByteCursorPut32(&c, static_cast<uint32_t>(lost - lostAtReport));
    ByteCursorPut32(&c, elapsedMs);
    ByteCursorPut32(&c, 1000);
    ByteCursorPut64(&c, lastGoodFrame.load());
    ByteCursorPut32(&c, static_cast<uint32_t>(received - receivedAtReport));
    ByteCursorPut32(&c, 0);
    ByteCursorPut32(&c, 20);
    bool sent = sendPacket(table->lossStats, payload, sizeof payload);
    receivedAtReport = received;
    lostAtReport = lost;
    return sent;
}

void ControlStream::runSendThread()
{
    coreLog("%s ", "controlSendThreadFunc");
    uint64_t periodStart = monotonicMs();
    uint64_t refreshStart = periodStart;
    while (!stopRequested.load()) {
        uint64_t now = monotonicMs();
        if (now + 1 < periodStart) {
            coreLog("%s wired thing happened, preTime=%lld, curTime=%lld", "controlSendThreadFunc",
                    static_cast<long long>(periodStart), static_cast<long long>(now));
            periodStart = now;
            continue;
        }
        if (now - periodStart < kPeriodMs) {
            std::unique_lock<std::mutex> lock(wakeLock);
            wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs - (now - periodStart)),
                          [this] { return request.load() || stopRequested.load(); });
            lock.unlock();
            if (request.load() && !stopRequested.load()) handleRequest();
            continue;
        }
        if (now - refreshStart >= kRefreshMs) {
            coreLog("periodically refresh, interval=%u", static_cast<unsigned>(kRefreshMs));
            requestStrictIdr();
            refreshStart = now;
        }
        if (!sendLossReport(static_cast<uint32_t>(now - periodStart))) {
            std::unique_lock<std::mutex> lock(wakeLock);
            wake.wait_for(lock, std::chrono::milliseconds(refusedPauseMs.load()),
                          [this] { return stopRequested.load(); });
        }
        if (request.load()) handleRequest();
        periodStart = now;
    }
    coreLog("%s exited", "controlSendThreadFunc");
}

void ControlStream::sendThreadBody(void* self) { static_cast<ControlStream*>(self)->runSendThread(); }

int ControlStream::init()
{
    stopRequested = true;
    if (!queueReady) {
        BlockingQueueInit(&invalidations, kInvalidationBound);
        queueReady = true;
    } else {
        freeRanges(BlockingQueueEvictAll(&invalidations));
        invalidations.shutdown = 0;
    }
    switch (coreConnection().appVersionParts[0]) {
    case 3:
        table = &kTableV3;
        break;
    case 4:
        table = &kTableV4;
        break;
    case 5:
        table = &kTableV5;
        break;
    default:
        table = &kTableDefault;
        break;
    }
    request = false;
    strictIdr = false;
    idr = false;
    lastGoodFrame = 0;
    resetFrameSeen();
    windowStart = 0;
    expected = 0;
    completed = 0;
    previousLoss = 0;
    poor = false;
    receivedTotal = 0;
    lostTotal = 0;
    receivedAtReport = 0;
    lostAtReport = 0;
    return 0;
}

// Undoes what the last start began: joins its thread, if it had one.
void ControlStream::joinSendThread()
{
    if (!sendThreadStarted) return;
    PltThreadJoin(&sendThread);
    PltThreadRelease(&sendThread);
    sendThreadStarted = false;
}

int ControlStream::start()
{
    joinSendThread();
    stopRequested = false;
    if (PltCreateThread("ControlSend", sendThreadBody, this, &sendThread) != 0) {
        stopRequested = true;
        return -1;
    }
    sendThreadStarted = true;
    return 0;
}

void ControlStream::stop()
{
    {
        std::lock_guard<std::mutex> lock(wakeLock);
        stopRequested = true;
    }
    wake.notify_all();
    joinSendThread();
    if (queueReady) BlockingQueueShutdown(&invalidations);
    connectionClearInterrupted();
}

void ControlStream::destroy()
{
    if (!queueReady) return;
    freeRanges(BlockingQueueEvictAll(&invalidations));
}

void ControlStream::reportFrameLoss(uint32_t first, uint32_t last)
{
    bool queued = false;
    if (refInvalidationSupported()) {
        Range* range = static_cast<Range*>(malloc(sizeof(Range)));
        if (range) {
            range->first = first;
            range->last = last;
            queued = BlockingQueueOffer(&invalidations, range, &range->entry) == BLOCKING_QUEUE_OK;
            if (!queued) free(range);
        }
    }
    if (!queued) idr = true;
    wakeSender();
}

void ControlStream::requestIdr()
{
    idr = true;
    wakeSender();
}

void ControlStream::requestStrictIdr()
{
    coreLog("requestIdrOnDemandStrict");
    strictIdr = true;
    wakeSender();
}

void ControlStream::notifyFrameCompleted(uint32_t frame)
{
    lastGoodFrame = frame;
    ++completed;
}

void ControlStream::resetFrameSeen()
{
    haveSeenFrame = false;
    lastSeenFrame = 0;
}

void ControlStream::notifyFrameSeen(uint32_t frame)
{
    const uint64_t now = nowMs();
    if (now - windowStart >= 3000) {
        if (expected != 0) {
            float loss = 100.0f - static_cast<float>(completed.load()) * 100.0f / static_cast<float>(expected);
            const ListenerCallbacks& l = coreConnection().listener;
            if (poor && loss <= 5) {
                if (l.onQuality) l.onQuality(0, loss);
                poor = false;
            } else if (!poor && (loss >= 30 || (loss >= 15 && previousLoss >= 15))) {
                if (l.onQuality) l.onQuality(1, loss);
                poor = true;
            }
            previousLoss = loss;
            if (LossRateCallback cb = lossRate.load()) cb(loss);
        }
        windowStart = now;
        expected = 0;
        completed = 0;
    }
    // The first frame (at start or after a reconnection) only seeds the
    // count: a host whose frame numbers are already high is not a loss.
    if (!haveSeenFrame.exchange(true)) {
        expected += 1;
    } else {
        expected += static_cast<uint32_t>(frame - static_cast<uint32_t>(lastSeenFrame.load()));
    }
    lastSeenFrame = frame;
}

int ControlStream::pollInvalidation(uint64_t* first, uint64_t* last)
{
    void* data = nullptr;
    int r = BlockingQueuePoll(&invalidations, &data);
    if (r != BLOCKING_QUEUE_OK) return r;
    Range* range = static_cast<Range*>(data);
    *first = range->first;
    *last = range->last;
    free(range);
    return 0;
}

}  // namespace

void setControlSendFunction(ControlSendFunction function) { g_control.send = function; }

int controlStreamBuildMessage(const void* packet, int packetLength, uint8_t* out, int outSize)
{
    if (packetLength < 1 || packetLength > CTRLSYS_STREAM_PAYLOAD_MAX || outSize < packetLength + 4) return 0;
    const int size = packetLength + 4;
    out[0] = static_cast<uint8_t>(size >> 8);
    out[1] = static_cast<uint8_t>(size);
    out[2] = CTRLSYS_MSGTYPE_STREAM;
    out[3] = 0;
    memcpy(out + 4, packet, static_cast<size_t>(packetLength));
    return size;
}

int controlStreamBuildBitrate(int kbps, uint8_t* out, int outSize)
{
    uint8_t packet[6];
    memcpy(packet, &kBitrateCode, 2);
    int32_t value = kbps;
    memcpy(packet + 2, &value, 4);
    return controlStreamBuildMessage(packet, sizeof packet, out, outSize);
}

int controlStreamInit() { return g_control.init(); }
int controlStreamStart(int, int) { return g_control.start(); }
void controlStreamStop() { g_control.stop(); }
void controlStreamDestroy() { g_control.destroy(); }
void reportFrameLoss(uint32_t first, uint32_t last) { g_control.reportFrameLoss(first, last); }
void requestIdr() { g_control.requestIdr(); }
void requestIdrOnDemandStrict() { g_control.requestStrictIdr(); }
void notifyFrameCompleted(uint32_t frame) { g_control.notifyFrameCompleted(frame); }
void controlStreamResetFrameSeen() { g_control.resetFrameSeen(); }
void notifyFrameSeen(uint32_t frame) { g_control.notifyFrameSeen(frame); }
void setReceivedTotal(uint64_t count) { g_control.receivedTotal = count; }
void setLostTotal(uint64_t count) { g_control.lostTotal = count; }
void setLossRateCallback(LossRateCallback callback) { g_control.lossRate = callback; }
void controlStreamOnNetChange() { coreLog("%s", "controlStreamOnNetChange"); }
int pollInvalidation(uint64_t* first, uint64_t* last) { return g_control.pollInvalidation(first, last); }
void controlStreamSetClock(uint64_t (*now)()) { g_control.clock = now; }
void controlStreamSetRefusedPauseMs(int ms) { g_control.refusedPauseMs = ms > 0 ? ms : kRefusedPauseMs; }
int controlSendMessage(const void* message, int length) { return g_control.sendMessage(message, length); }
