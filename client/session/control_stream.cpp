/*
 * Implements the control stream's feedback loop. Producers on the media threads set request flags
 * or queue frame ranges, then wake the send thread through wakeSender. The single ControlSend
 * thread drains them in runSendThread, sending one request kind per wake-up plus a loss report
 * each 50 ms period. Each packet is a 2-byte code plus a little-endian payload, wrapped by
 * controlStreamBuildMessage and handed to the installed send hook; the codes come from the table
 * that init picks by the host's major application version. init must run before start, stop joins
 * the thread and shuts the queue, and destroy frees any leftover ranges.
 */
#include "session/control_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "session/session_types.h"
#include "session/control_stream_state.h"
#include "session/base/core_platform.h"
#include "state/ctrl_vocabulary.h"

namespace {

// init picks one of these by appVersionParts[0] (3, 4, 5, anything else). Only requestIdrLength
// and the payload bytes are read here; the invalidation and loss-report packets use their own 24-
// and 32-byte buffers.
const session::PacketTable kTableV3 = {0x1407, 0x1410, 0x1404, 0x140c, 0x1417, 0xffff, 2, 24, 32, {0, 0}};
const session::PacketTable kTableV4 = {0x0606, 0x0609, 0x0604, 0x060a, 0x0611, 0xffff, 2, 24, 32, {0x0a, 0}};
const session::PacketTable kTableV5 = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0207, 2, 24, 32, {0, 0}};
const session::PacketTable kTableDefault = {0x0305, 0x0307, 0x0301, 0x0201, 0x0204, 0x0206, 2, 24, 32, {0, 0}};

// When the range queue does not accept an offer, reportFrameLoss falls back to a full IDR request.
// kPeriodMs is the loss-report period, and every kRefreshMs (3 minutes) the send thread forces a
// strict IDR request.
constexpr int kInvalidationBound = 20;
constexpr int kPeriodMs = 50;
constexpr uint64_t kRefreshMs = 180000;
constexpr uint16_t kBitrateCode = CTRLSYS_CODE_BITRATE;

// One queued loss range, allocated with malloc. Its entry is embedded, so the queue links it
// without a second allocation, and freeing entry->data frees the entry along with the range.
struct Range {
    BlockingQueueEntry entry;
    uint64_t first;
    uint64_t last;
};

}  // namespace

namespace session {

// With no test clock set (clock null), the platform's time is used.
uint64_t ControlStream::nowMs() const { return PltNowMillisOr(clock.load()); }

namespace {

// Steady time for the send thread's periods, kept apart from the test clock that drives the loss
// window.
uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

void ControlStream::wakeSender()
{
    {
        // Setting request under wakeLock means the send thread cannot test its wait predicate,
        // miss the flag and then sleep through this notify.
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
    // The code is copied in host byte order ahead of the payload; the message adds a 4-byte
    // header, so 132 bytes hold a 128-byte packet.
    uint8_t packet[128];
    memcpy(packet, &code, 2);
    memcpy(packet + 2, payload, static_cast<size_t>(length));
    uint8_t message[132];
    int size = controlStreamBuildMessage(packet, length + 2, message, sizeof message);
    ControlSendFunction hook = send.load();
    // A packet too large to wrap (size 0) or a missing hook counts as not sent; only a positive
    // hook return means the channel took it.
    if (size == 0 || !hook) return false;
    return hook(message, size) > 0;
}

void ControlStream::sendInvalidation(uint64_t first, uint64_t last)
{
    // First and last frame as 64-bit little-endian values, then 8 zero bytes.
    uint8_t payload[24];
    ByteCursor c;
    ByteCursorInit(&c, payload, 0, sizeof payload, BYTE_ORDER_LITTLE);
    ByteCursorPut64(&c, first);
    ByteCursorPut64(&c, last);
    ByteCursorPut64(&c, 0);
    sendPacket(table->invalidate, payload, sizeof payload);
}

namespace {

// Walks a chain from BlockingQueueEvictAll. next is read before free because each entry lives
// inside the Range that its data points to.
void freeRanges(BlockingQueueEntry* entry)
{
    while (entry) {
        BlockingQueueEntry* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

}  // namespace

// One kind per wake-up; a kind that was asked for at the same time stays
// pending and is handled on the next turn instead of waiting for another
// request.
void ControlStream::handleRequest()
{
    // request is cleared before handling, so a wakeSender arriving meanwhile sets it again instead
    // of being lost. The check afterwards re-arms it while any kind is still pending.
    request = false;
    handleOneRequest();
    if (strictIdr.load() || idr.load() || BlockingQueueSize(&invalidations) > 0) request = true;
}

void ControlStream::handleOneRequest()
{
    // Priority is strict IDR, then plain IDR, then queued ranges. exchange takes a flag
    // atomically, so a request set right after is kept for the next turn.
    if (strictIdr.exchange(false)) {
        sendPacket(table->requestIdr, table->requestIdrPayload, table->requestIdrLength);
        videoCounterAdd(VIDEO_COUNTER_STRICT_IDR_REQUESTS);
        coreLog("strict IDR frame request sent\n");
    } else if (idr.exchange(false)) {
        // A plain IDR makes the queued ranges moot, so they are dropped. It goes out as an
        // invalidation of the last 32 frames seen: last 100 gives 68..100, last 20 gives 0..20.
        freeRanges(BlockingQueueEvictAll(&invalidations));
        videoCounterAdd(VIDEO_COUNTER_REQUESTS);
        videoCounterAdd(VIDEO_COUNTER_IDR_REQUESTS);
        uint64_t last = lastSeenFrame.load();
        sendInvalidation(last > 32 ? last - 32 : 0, last);
        coreLog("IDR frame request sent\n");
    } else {
        // All queued ranges merge into one, from the first entry's first to the final entry's
        // last: queued 10..12 and 15..16 are sent as 10..16.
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
    // Counts are reported as differences since the previous report: lost totals of 50 and then 57
    // report 7. The baselines move on even when the channel refused the packet.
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
    // periodStart marks the current 50 ms period; refreshStart marks the last forced strict-IDR
    // refresh.
    uint64_t periodStart = monotonicMs();
    uint64_t refreshStart = periodStart;
    while (!stopRequested.load()) {
        uint64_t now = monotonicMs();
        // A reading more than 1 ms before periodStart restarts the period, so the unsigned
        // subtractions below cannot wrap.
        if (now + 1 < periodStart) {
            coreLog("%s wired thing happened, preTime=%lld, curTime=%lld", "controlSendThreadFunc",
                    static_cast<long long>(periodStart), static_cast<long long>(now));
            periodStart = now;
            continue;
        }
        // Inside a period the thread sleeps until the period ends, a request arrives or stop is
        // asked. A request is handled at once and the loop checks again, so it need not wait for
        // the next report.
        if (now - periodStart < kPeriodMs) {
            std::unique_lock<std::mutex> lock(wakeLock);
            wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs - (now - periodStart)),
                          [this] { return request.load() || stopRequested.load(); });
            lock.unlock();
            if (request.load() && !stopRequested.load()) handleRequest();
            continue;
        }
        // requestStrictIdr only sets the flag and wakes the thread; the request itself is sent by
        // the handleRequest call further down in this pass.
        if (now - refreshStart >= kRefreshMs) {
            coreLog("periodically refresh, interval=%u", static_cast<unsigned>(kRefreshMs));
            requestStrictIdr();
            refreshStart = now;
        }
        // A refused report pauses for refusedPauseMs (500 by default), ending early only on stop;
        // requests that arrive meanwhile are handled after the pause.
        if (!sendLossReport(static_cast<uint32_t>(now - periodStart))) {
            std::unique_lock<std::mutex> lock(wakeLock);
            wake.wait_for(lock, std::chrono::milliseconds(refusedPauseMs.load()),
                          [this] { return stopRequested.load(); });
        }
        if (request.load()) handleRequest();
        // The next period starts from this pass's reading, so the next report's elapsedMs includes
        // any pause.
        periodStart = now;
    }
    coreLog("%s exited", "controlSendThreadFunc");
}

// Thread entry for PltCreateThread; self is the ControlStream that start passes.
void ControlStream::sendThreadBody(void* self) { static_cast<ControlStream*>(self)->runSendThread(); }

int ControlStream::init()
{
    // stopRequested stays set until start. The queue is initialised once; on later inits, leftover
    // ranges are freed and shutdown is cleared, reopening the queue that stop shut down.
    stopRequested = true;
    if (!queueReady) {
        BlockingQueueInit(&invalidations, kInvalidationBound);
        queueReady = true;
    } else {
        freeRanges(BlockingQueueEvictAll(&invalidations));
        invalidations.shutdown = 0;
    }
    // Versions other than 3, 4 and 5 use the default table.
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
    // Resets the requests, the loss window and the totals, so a restart reports nothing left over
    // from the previous run.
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
    // A thread from an earlier start is joined before stopRequested is cleared for the new one.
    joinSendThread();
    stopRequested = false;
    // On failure, stopRequested is set back and sendThreadStarted stays false, so stop has nothing
    // to join.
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
        // Written under wakeLock so the thread's wait predicate sees it. The thread is joined
        // before the queue is shut down.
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
    // Only frees the queued ranges; the queue itself is kept for the next init to reuse.
    if (!queueReady) return;
    freeRanges(BlockingQueueEvictAll(&invalidations));
}

void ControlStream::reportFrameLoss(uint32_t first, uint32_t last)
{
    bool queued = false;
    // Ranges are queued only when the host's format supports reference-frame invalidation. An
    // unsupported format, a failed malloc or a refused offer becomes a full IDR request instead.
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
    // completed counts the current 3-second window; notifyFrameSeen turns it into the loss rate
    // and resets it.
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
    // Every 3000 ms the window closes. Loss is the percentage of expected frames that did not
    // complete: 90 of 100 gives 10. The connection turns poor at 30 or more, or at 15 or more in
    // two windows running, and good again at 5 or less. onQuality gets 1 for poor and 0 for good.
    if (now - windowStart >= 3000) {
        // A window with no expected frames reports nothing, which avoids dividing by zero.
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
        // Later frames add the gap since the last frame seen: going from 100 to 104 adds 4, so
        // frames 101..103 count as expected even if they never arrive.
        expected += static_cast<uint32_t>(frame - static_cast<uint32_t>(lastSeenFrame.load()));
    }
    lastSeenFrame = frame;
}

int ControlStream::pollInvalidation(uint64_t* first, uint64_t* last)
{
    void* data = nullptr;
    // Passes the queue's code through when nothing was taken; otherwise copies the range out,
    // frees it and returns 0.
    int r = BlockingQueuePoll(&invalidations, &data);
    if (r != BLOCKING_QUEUE_OK) return r;
    Range* range = static_cast<Range*>(data);
    *first = range->first;
    *last = range->last;
    free(range);
    return 0;
}

}  // namespace session

void setControlSendFunction(ControlSendFunction function) { sessionControlStream().send = function; }

int controlStreamBuildMessage(const void* packet, int packetLength, uint8_t* out, int outSize)
{
    // Accepts packets of 1 to CTRLSYS_STREAM_PAYLOAD_MAX bytes, and out must hold 4 more. A 6-byte
    // packet gives size 10, written big-endian as 0x00 0x0a.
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
    // The code and the value are in host byte order, 2 + 4 = 6 bytes, giving a 10-byte message; an
    // outSize below 10 yields 0.
    memcpy(packet, &kBitrateCode, 2);
    int32_t value = kbps;
    memcpy(packet + 2, &value, 4);
    return controlStreamBuildMessage(packet, sizeof packet, out, outSize);
}

int controlStreamInit() { return sessionControlStream().init(); }
// Both arguments are ignored.
int controlStreamStart(int, int) { return sessionControlStream().start(); }
void controlStreamStop() { sessionControlStream().stop(); }
void controlStreamDestroy() { sessionControlStream().destroy(); }
void reportFrameLoss(uint32_t first, uint32_t last) { sessionControlStream().reportFrameLoss(first, last); }
void requestIdr() { sessionControlStream().requestIdr(); }
void requestIdrOnDemandStrict() { sessionControlStream().requestStrictIdr(); }
void notifyFrameCompleted(uint32_t frame) { sessionControlStream().notifyFrameCompleted(frame); }
void controlStreamResetFrameSeen() { sessionControlStream().resetFrameSeen(); }
void notifyFrameSeen(uint32_t frame) { sessionControlStream().notifyFrameSeen(frame); }
void setReceivedTotal(uint64_t count) { sessionControlStream().receivedTotal = count; }
void setLostTotal(uint64_t count) { sessionControlStream().lostTotal = count; }
void setLossRateCallback(LossRateCallback callback) { sessionControlStream().lossRate = callback; }
void controlStreamOnNetChange() { coreLog("%s", "controlStreamOnNetChange"); }
int pollInvalidation(uint64_t* first, uint64_t* last) { return sessionControlStream().pollInvalidation(first, last); }
void controlStreamSetClock(uint64_t (*now)()) { sessionControlStream().clock = now; }
void controlStreamSetRefusedPauseMs(int ms)
{
    // A non-positive value restores the 500 ms default.
    sessionControlStream().refusedPauseMs = ms > 0 ? ms : session::ControlStream::kRefusedPauseMs;
}
int controlSendMessage(const void* message, int length) { return sessionControlStream().sendMessage(message, length); }
