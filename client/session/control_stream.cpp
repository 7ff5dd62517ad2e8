#include "session/control_stream.h"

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
// the next one waits this long; the stop ends the wait.
std::atomic<int> g_refusedPauseMs{500};
constexpr uint64_t kRefreshMs = 180000;
constexpr uint16_t kBitrateCode = CTRLSYS_CODE_BITRATE;

struct Range {
    BlockingQueueEntry entry;
    uint64_t first;
    uint64_t last;
};

// Threads: the demuxer's receive and decode threads and the media receive
// thread call the report and request functions; the send thread alone reads
// and clears the request kinds. `g_wakeLock` guards only the wait of the
// send thread (and orders the flag writes before the notify). The loss
// window fields are touched by the media receive thread only; the totals
// are atomics read by the send thread.
std::atomic<ControlSendFunction> g_send{nullptr};
std::atomic<bool> g_stop{true};
std::atomic<bool> g_request{false};
std::atomic<bool> g_strictIdr{false};
std::atomic<bool> g_idr{false};
BlockingQueue g_invalidations;
bool g_queueReady = false;
const PacketTable* g_table = &kTableDefault;
std::mutex g_wakeLock;
std::condition_variable g_wake;
PltThread g_sendThread;
bool g_sendThreadStarted = false;

std::atomic<uint64_t> g_lastGoodFrame{0};
std::atomic<uint64_t> g_lastSeenFrame{0};
std::atomic<bool> g_haveSeenFrame{false};
uint64_t g_windowStart = 0;
uint64_t g_expected = 0;
std::atomic<uint64_t> g_completed{0};
float g_previousLoss = 0;
bool g_poor = false;
std::atomic<uint64_t> g_receivedTotal{0};
std::atomic<uint64_t> g_lostTotal{0};
uint64_t g_receivedAtReport = 0;
uint64_t g_lostAtReport = 0;
std::atomic<LossRateCallback> g_lossRate{nullptr};
std::atomic<uint64_t (*)()> g_controlClock{nullptr};

uint64_t controlNowMs()
{
    uint64_t (*clock)() = g_controlClock.load();
    return clock ? clock() : PltNowMillis();
}

uint64_t monotonicMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void wakeSender()
{
    {
        std::lock_guard<std::mutex> lock(g_wakeLock);
        g_request = true;
    }
    g_wake.notify_all();
}

// Sends one packet (code + payload); true when the control channel took it.
bool sendPacket(uint16_t code, const uint8_t* payload, int length)
{
    uint8_t packet[128];
    memcpy(packet, &code, 2);
    memcpy(packet + 2, payload, static_cast<size_t>(length));
    uint8_t message[132];
    int size = controlStreamBuildMessage(packet, length + 2, message, sizeof message);
    ControlSendFunction send = g_send.load();
    if (size == 0 || !send) return false;
    return send(message, size) > 0;
}

void sendInvalidation(uint64_t first, uint64_t last)
{
    uint8_t payload[24];
    ByteCursor c;
    ByteCursorInit(&c, payload, 0, sizeof payload, BYTE_ORDER_LITTLE);
    ByteCursorPut64(&c, first);
    ByteCursorPut64(&c, last);
    ByteCursorPut64(&c, 0);
    sendPacket(g_table->invalidate, payload, sizeof payload);
}

void freeRanges(BlockingQueueEntry* entry)
{
    while (entry) {
        BlockingQueueEntry* next = entry->next;
        free(entry->data);
        entry = next;
    }
}

void handleOneRequest();

// One kind per wake-up; a kind that was asked for at the same time stays
// pending and is handled on the next turn instead of waiting for another
// request.
void handleRequest()
{
    g_request = false;
    handleOneRequest();
    if (g_strictIdr.load() || g_idr.load() || BlockingQueueSize(&g_invalidations) > 0) g_request = true;
}

void handleOneRequest()
{
    if (g_strictIdr.exchange(false)) {
        sendPacket(g_table->requestIdr, g_table->requestIdrPayload, g_table->requestIdrLength);
        videoCounterAdd(VIDEO_COUNTER_STRICT_IDR_REQUESTS);
        coreLog("strict IDR frame request sent\n");
    } else if (g_idr.exchange(false)) {
        freeRanges(BlockingQueueEvictAll(&g_invalidations));
        videoCounterAdd(VIDEO_COUNTER_REQUESTS);
        videoCounterAdd(VIDEO_COUNTER_IDR_REQUESTS);
        uint64_t last = g_lastSeenFrame.load();
        sendInvalidation(last > 32 ? last - 32 : 0, last);
        coreLog("IDR frame request sent\n");
    } else {
        BlockingQueueEntry* ranges = BlockingQueueEvictAll(&g_invalidations);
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

bool sendLossReport(uint32_t elapsedMs)
{
    uint64_t received = g_receivedTotal.load();
    uint64_t lost = g_lostTotal.load();
    uint8_t payload[32];
    ByteCursor c;
    ByteCursorInit(&c, payload, 0, sizeof payload, BYTE_ORDER_LITTLE);
    ByteCursorPut32(&c, static_cast<uint32_t>(lost - g_lostAtReport));
    ByteCursorPut32(&c, elapsedMs);
    ByteCursorPut32(&c, 1000);
    ByteCursorPut64(&c, g_lastGoodFrame.load());
    ByteCursorPut32(&c, static_cast<uint32_t>(received - g_receivedAtReport));
    ByteCursorPut32(&c, 0);
    ByteCursorPut32(&c, 20);
    bool sent = sendPacket(g_table->lossStats, payload, sizeof payload);
    g_receivedAtReport = received;
    g_lostAtReport = lost;
    return sent;
}

void sendThread(void*)
{
    coreLog("%s ", "controlSendThreadFunc");
    uint64_t periodStart = monotonicMs();
    uint64_t refreshStart = periodStart;
    while (!g_stop.load()) {
        uint64_t now = monotonicMs();
        if (now + 1 < periodStart) {
            coreLog("%s wired thing happened, preTime=%lld, curTime=%lld", "controlSendThreadFunc",
                    static_cast<long long>(periodStart), static_cast<long long>(now));
            periodStart = now;
            continue;
        }
        if (now - periodStart < kPeriodMs) {
            std::unique_lock<std::mutex> lock(g_wakeLock);
            g_wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs - (now - periodStart)),
                            [] { return g_request.load() || g_stop.load(); });
            lock.unlock();
            if (g_request.load() && !g_stop.load()) handleRequest();
            continue;
        }
        if (now - refreshStart >= kRefreshMs) {
            coreLog("periodically refresh, interval=%u", static_cast<unsigned>(kRefreshMs));
            requestIdrOnDemandStrict();
            refreshStart = now;
        }
        if (!sendLossReport(static_cast<uint32_t>(now - periodStart))) {
            std::unique_lock<std::mutex> lock(g_wakeLock);
            g_wake.wait_for(lock, std::chrono::milliseconds(g_refusedPauseMs.load()), [] { return g_stop.load(); });
        }
        if (g_request.load()) handleRequest();
        periodStart = now;
    }
    coreLog("%s exited", "controlSendThreadFunc");
}

}  // namespace

void setControlSendFunction(ControlSendFunction function) { g_send = function; }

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

int controlStreamInit()
{
    g_stop = true;
    if (!g_queueReady) {
        BlockingQueueInit(&g_invalidations, kInvalidationBound);
        g_queueReady = true;
    } else {
        freeRanges(BlockingQueueEvictAll(&g_invalidations));
        g_invalidations.shutdown = 0;
    }
    switch (coreConnection().appVersionParts[0]) {
    case 3:
        g_table = &kTableV3;
        break;
    case 4:
        g_table = &kTableV4;
        break;
    case 5:
        g_table = &kTableV5;
        break;
    default:
        g_table = &kTableDefault;
        break;
    }
    g_request = false;
    g_strictIdr = false;
    g_idr = false;
    g_lastGoodFrame = 0;
    controlStreamResetFrameSeen();
    g_windowStart = 0;
    g_expected = 0;
    g_completed = 0;
    g_previousLoss = 0;
    g_poor = false;
    g_receivedTotal = 0;
    g_lostTotal = 0;
    g_receivedAtReport = 0;
    g_lostAtReport = 0;
    return 0;
}

int controlStreamStart(int, int)
{
    if (g_sendThreadStarted) {
        PltThreadJoin(&g_sendThread);
        PltThreadRelease(&g_sendThread);
        g_sendThreadStarted = false;
    }
    g_stop = false;
    if (PltCreateThread("ControlSend", sendThread, nullptr, &g_sendThread) != 0) {
        g_stop = true;
        return -1;
    }
    g_sendThreadStarted = true;
    return 0;
}

void controlStreamStop()
{
    {
        std::lock_guard<std::mutex> lock(g_wakeLock);
        g_stop = true;
    }
    g_wake.notify_all();
    if (g_sendThreadStarted) {
        PltThreadJoin(&g_sendThread);
        PltThreadRelease(&g_sendThread);
        g_sendThreadStarted = false;
    }
    if (g_queueReady) BlockingQueueShutdown(&g_invalidations);
    connectionClearInterrupted();
}

void controlStreamDestroy()
{
    if (!g_queueReady) return;
    freeRanges(BlockingQueueEvictAll(&g_invalidations));
}

void reportFrameLoss(uint32_t first, uint32_t last)
{
    bool queued = false;
    if (refInvalidationSupported()) {
        Range* range = static_cast<Range*>(malloc(sizeof(Range)));
        if (range) {
            range->first = first;
            range->last = last;
            queued = BlockingQueueOffer(&g_invalidations, range, &range->entry) == BLOCKING_QUEUE_OK;
            if (!queued) free(range);
        }
    }
    if (!queued) g_idr = true;
    wakeSender();
}

void requestIdr()
{
    g_idr = true;
    wakeSender();
}

void requestIdrOnDemandStrict()
{
    coreLog("requestIdrOnDemandStrict");
    g_strictIdr = true;
    wakeSender();
}

void notifyFrameCompleted(uint32_t frame)
{
    g_lastGoodFrame = frame;
    ++g_completed;
}

void controlStreamResetFrameSeen()
{
    g_haveSeenFrame = false;
    g_lastSeenFrame = 0;
}

void notifyFrameSeen(uint32_t frame)
{
    const uint64_t now = controlNowMs();
    if (now - g_windowStart >= 3000) {
        if (g_expected != 0) {
            float loss = 100.0f - static_cast<float>(g_completed.load()) * 100.0f / static_cast<float>(g_expected);
            const ListenerCallbacks& l = coreConnection().listener;
            if (g_poor && loss <= 5) {
                if (l.onQuality) l.onQuality(0, loss);
                g_poor = false;
            } else if (!g_poor && (loss >= 30 || (loss >= 15 && g_previousLoss >= 15))) {
                if (l.onQuality) l.onQuality(1, loss);
                g_poor = true;
            }
            g_previousLoss = loss;
            if (LossRateCallback cb = g_lossRate.load()) cb(loss);
        }
        g_windowStart = now;
        g_expected = 0;
        g_completed = 0;
    }
    // The first frame (at start or after a reconnection) only seeds the
    // count: a host whose frame numbers are already high is not a loss.
    if (!g_haveSeenFrame.exchange(true)) {
        g_expected += 1;
    } else {
        g_expected += static_cast<uint32_t>(frame - static_cast<uint32_t>(g_lastSeenFrame.load()));
    }
    g_lastSeenFrame = frame;
}

void setReceivedTotal(uint64_t count) { g_receivedTotal = count; }
void setLostTotal(uint64_t count) { g_lostTotal = count; }
void setLossRateCallback(LossRateCallback callback) { g_lossRate = callback; }
void controlStreamOnNetChange() { coreLog("%s", "controlStreamOnNetChange"); }

int pollInvalidation(uint64_t* first, uint64_t* last)
{
    void* data = nullptr;
    int r = BlockingQueuePoll(&g_invalidations, &data);
    if (r != BLOCKING_QUEUE_OK) return r;
    Range* range = static_cast<Range*>(data);
    *first = range->first;
    *last = range->last;
    free(range);
    return 0;
}

void controlStreamSetClock(uint64_t (*now)()) { g_controlClock = now; }

void controlStreamSetRefusedPauseMs(int ms) { g_refusedPauseMs = ms > 0 ? ms : 500; }

int controlSendMessage(const void* message, int length)
{
    ControlSendFunction send = g_send.load();
    return send ? send(message, length) : 0;
}
