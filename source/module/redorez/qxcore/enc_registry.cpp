/*
 * Keeps process-wide encoder state behind free functions: the video and audio encoder modules with
 * their arguments, the sink module that packets are sent through, the set of clients, a PTS clock,
 * eight timestamp lists and a vector of ring-buffer packet queues. The first encAddClient starts
 * whatever encoders are registered at that moment, and the last encRemoveClient empties every
 * queue and restarts the PTS clock. Encoders copy packets in with encQueueAppend, which then runs
 * the queue's callbacks. Consumers read with encQueueFront, may cut the front packet with
 * encQueueSplitFront, and release it with encQueuePopFront. encQueueInit has to run before any
 * other queue call, because the queue vector itself is read without a lock.
 */
#include "qxcore/enc_registry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "system/cxlog.h"

namespace {

// Atomic, so encSetConfigReader can install the reader without the registry lock while
// encIsRunning loads it under that lock.
std::atomic<enc_config_reader> g_configReader{nullptr};

// Guards the modules, their arguments, the clients and `g_running`.
std::mutex g_registryLock;
qx_module* g_video = nullptr;
void* g_videoArg = nullptr;
qx_module* g_audio = nullptr;
void* g_audioArg = nullptr;
qx_module* g_sink = nullptr;
std::set<void*> g_clients;
// True from the moment the first client is added until the last one is removed.
bool g_running = false;
// -1 until read, then 0 or 1; read under g_registryLock.
int g_mediaProtocol = -1;

// Guards the PTS start.
std::mutex g_ptsLock;
bool g_ptsStarted = false;
// Meaningful only while g_ptsStarted is true; both are reset together by ResetPtsSync.
timeval g_ptsStart;

// One pts paired with its time of day. Entries keep their push order, and encTimeListGet drops
// them from the front, so its lookups only work when pts values are added in ascending order.
struct TimeEntry {
    int64_t pts;
    timeval time;
};
constexpr int kTimeChannels = 8;
// Guards the eight lists.
std::mutex g_timeLock;
std::list<TimeEntry> g_timeLists[kTimeChannels];

// A byte ring buffer plus the list of packets stored in it, oldest first. head is the offset of
// the oldest packet, tail is where the next one is written, and used counts packet bytes plus the
// gaps left before wrap-arounds. Because of those gaps, the free space in front of tail is always
// size() - used.
struct PacketQueue {
    std::mutex lock;  // guards every member below
    std::vector<uint8_t> buffer;
    int used = 0;
    int head = 0;
    int tail = 0;
    std::list<enc_packet> packets;
    std::set<enc_queue_callback> callbacks;

    int size() const { return static_cast<int>(buffer.size()); }
    // Keeps the buffer and the callbacks. Data pointers from earlier encQueueFront calls still
    // point into the buffer but no longer describe queued packets.
    void reset()
    {
        packets.clear();
        used = head = tail = 0;
    }
};
// The vector is replaced only by encQueueInit, which callers make before
// any queue is used.
std::vector<std::unique_ptr<PacketQueue>> g_queues;

// Returns null for any channel outside the vector, and every public queue function turns that into
// -1 or null. The vector is indexed without a lock.
PacketQueue* Queue(int channel)
{
    if (channel < 0 || channel >= static_cast<int>(g_queues.size())) return nullptr;
    return g_queues[static_cast<size_t>(channel)].get();
}

timeval Now()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

void ResetPtsSync()
{
    std::lock_guard<std::mutex> guard(g_ptsLock);
    g_ptsStarted = false;
}

}  // namespace

void encSetConfigReader(enc_config_reader reader) { g_configReader = reader; }

// The first call after a reset fixes the start and yields 0. For example, 2.5 s later with a
// sampleRate of 48000 it yields 120000.
int encPtsSync(int sampleRate)
{
    std::lock_guard<std::mutex> guard(g_ptsLock);
    timeval now = Now();
    if (!g_ptsStarted) {
        g_ptsStarted = true;
        g_ptsStart = now;
        return 0;
    }
    // Done in double, so a negative microsecond difference, such as 0.2 against 0.9, simply
    // subtracts from the whole seconds without a borrow.
    const double elapsed = (now.tv_sec - g_ptsStart.tv_sec) + (now.tv_usec - g_ptsStart.tv_usec) / 1e6;
    const double ticks = elapsed * sampleRate;
    // A clock stepped back gives 0, and very long runs stop at INT_MAX instead of overflowing the
    // cast.
    return ticks <= 0 ? 0 : ticks >= 2147483647.0 ? 2147483647 : static_cast<int>(ticks);
}

bool encIsRunning()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    // The value is read once and then cached. If this runs before a reader is installed, 0 is
    // cached and the configuration is never consulted again.
    if (g_mediaProtocol < 0) {
        char value[256];
        enc_config_reader reader = g_configReader.load();
        const char* text = reader != nullptr ? reader("media-protocol", value, sizeof value) : nullptr;
        // Any '1' anywhere in the value counts, so "1", "01" and "10" all switch the protocol on.
        g_mediaProtocol = text != nullptr && std::strchr(text, '1') != nullptr ? 1 : 0;
    }
    return g_mediaProtocol == 1 || g_running;
}

// Passing a null module clears the encoder without a warning. Replacing one module with another
// only logs a warning, and the new argument replaces the old.
void encSetVideoEncoder(qx_module* module, void* arg)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_video != nullptr && module != nullptr)
        CXLogWarn("encoder: warning - replace video encoder %s with %s", g_video->name, module->name);
    g_video = module;
    g_videoArg = arg;
    if (module != nullptr) CXLogInfo("video encoder: %s registered", module->name);
}

qx_module* encGetVideoEncoder()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_video;
}

void* encGetVideoEncoderArg()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_videoArg;
}

void encSetAudioEncoder(qx_module* module, void* arg)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_audio != nullptr && module != nullptr)
        CXLogWarn("encoder warning - replace audio encoder %s with %s", g_audio->name, module->name);
    g_audio = module;
    g_audioArg = arg;
    if (module != nullptr) CXLogInfo("audio encoder: %s registered", module->name);
}

qx_module* encGetAudioEncoder()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_audio;
}

void* encGetAudioEncoderArg()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_audioArg;
}

// The module is checked before the lock is taken, so a rejected sink leaves the current one in
// place.
int encSetSinkServer(qx_module* module)
{
    if (module == nullptr) return -1;
    if (module->send_packet == nullptr) {
        CXLogError("encoder error: sink server %s does not define send_packet interface", module->name);
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_sink != nullptr) CXLogWarn("encoder warning: replace sink server %s with %s", g_sink->name, module->name);
    g_sink = module;
    CXLogInfo("sink server: %s registered", module->name);
    return 0;
}

qx_module* encGetSinkServer()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_sink;
}

// The start-up steps run under the registry lock, so the encoder modules are called while it is
// held.
void encAddClient(void* client)
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_clients.empty()) {
        qx_module_command(g_video, 259, 0, nullptr);
        if (qx_module_call_init(g_audio, g_audioArg) < 0) {
            CXLogError("audio encoder: init failed.");
            std::exit(-1);
        }
        g_running = true;
    }
    // A client that is already in the set is not added twice, but the count is still logged.
    g_clients.insert(client);
    CXLogInfo("encoder client registered: total %d clients.", static_cast<int>(g_clients.size()));
}

void encRemoveClient(void* client)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        // Erasing an unknown client changes nothing. If the set is empty afterwards, the shutdown
        // below still runs.
        g_clients.erase(client);
        CXLogInfo("encoder client unregistered: %d clients left.", static_cast<int>(g_clients.size()));
        if (g_clients.empty()) {
            g_running = false;
            last = true;
            CXLogError("encoder: no more clients, quitting ...");
        }
    }
    // Runs after the registry lock is released, so the queue and PTS locks are never taken while
    // it is held.
    if (last) {
        encQueueResetAll();
        ResetPtsSync();
    }
}

int encClientCount()
{
    std::lock_guard<std::mutex> guard(g_registryLock);
    return static_cast<int>(g_clients.size());
}

// The sink is fetched under the lock but called after the lock is released.
int encSendPacket(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time)
{
    qx_module* sink = encGetSinkServer();
    if (sink == nullptr) {
        CXLogError("encoder: no sink server registered.");
        return -1;
    }
    return qx_module_send_packet(sink, channel, data, size, pts, time);
}

int encSendPacket2(int channel, const uint8_t* data, int size, int64_t pts, const struct timeval* time)
{
    qx_module* sink = encGetSinkServer();
    if (sink == nullptr) {
        CXLogError("encoder: no sink server registered.");
        return -1;
    }
    return qx_module_send_packet2(sink, channel, data, size, pts, time);
}

int encTimeListClear(int channel)
{
    if (channel < 0 || channel >= kTimeChannels) return -1;
    std::lock_guard<std::mutex> guard(g_timeLock);
    g_timeLists[channel].clear();
    return 0;
}

int encTimeListAdd(int channel, int64_t pts, const struct timeval* time)
{
    if (channel < 0 || channel >= kTimeChannels || time == nullptr) return -1;
    std::lock_guard<std::mutex> guard(g_timeLock);
    // Entries are appended without sorting or any duplicate check.
    g_timeLists[channel].push_back(TimeEntry{pts, *time});
    return 0;
}

struct timeval* encTimeListGet(int channel, int64_t pts, struct timeval* out, int rate)
{
    if (channel < 0 || channel >= kTimeChannels || out == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(g_timeLock);
    std::list<TimeEntry>& list = g_timeLists[channel];
    while (!list.empty() && list.front().pts < pts) list.pop_front();
    if (!list.empty() && list.front().pts == pts) {
        *out = list.front().time;
        list.pop_front();
        return out;
    }
    if (list.empty() || rate <= 0) {
        CXLogError("FIXME: encoder_ptv_get failed: id=%d, pts=%lld", channel, static_cast<long long>(pts));
        return nullptr;
    }
    // The next entry's time, less (its pts - pts) / rate seconds.
    const int64_t ticks = list.front().pts - pts;
    // Example: the next entry has pts 9000 at 10.000000 s, the request is pts 4500, and the rate
    // is 90000. That gives ticks 4500, seconds 0 and micro 50000, and the result after the borrow
    // below is 9.950000 s.
    const int64_t seconds = ticks / rate;
    const int64_t micro = (ticks % rate) * 1000000 / rate;
    int64_t sec = static_cast<int64_t>(list.front().time.tv_sec) - seconds;
    int64_t usec = static_cast<int64_t>(list.front().time.tv_usec) - micro;
    // Borrows one second when the subtraction leaves usec negative, which keeps tv_usec within 0
    // to 999999.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_usec = static_cast<suseconds_t>(usec);
    return out;
}

int encQueueInit(int count, int size)
{
    // New queues are built first and then swapped in. The old ones are freed when this local
    // vector goes out of scope, so their packet pointers become invalid.
    std::vector<std::unique_ptr<PacketQueue>> queues;
    for (int i = 0; i < count; ++i) {
        auto q = std::make_unique<PacketQueue>();
        try {
            // A size of zero or less gives an empty buffer, so only zero-byte packets can be
            // appended.
            q->buffer.resize(static_cast<size_t>(size > 0 ? size : 0));
        } catch (const std::bad_alloc&) {
            CXLogError("encoder: initialized packet queue#%d failed (%d bytes)", i, size);
            std::exit(-1);
        }
        queues.push_back(std::move(q));
    }
    g_queues.swap(queues);
    CXLogInfo("encoder: packet queue initialized (%dx%d bytes)", count, size);
    return 0;
}

int encQueueCount() { return static_cast<int>(g_queues.size()); }

void encQueueReset(int channel)
{
    if (PacketQueue* q = Queue(channel)) {
        std::lock_guard<std::mutex> guard(q->lock);
        q->reset();
    }
}

int encQueueResetAll()
{
    if (g_queues.empty()) return -1;
    // Resets the queues one at a time, each under its own lock. The queues are not frozen
    // together.
    for (int i = 0; i < static_cast<int>(g_queues.size()); ++i) encQueueReset(i);
    return 0;
}

int encQueueUsed(int channel)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    return q->used;
}

int encQueueAppend(int channel, const void* data, int size, int64_t pts, const struct timeval* time)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr || size < 0 || (size > 0 && data == nullptr)) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    // Loops while the total free space fits the packet. Example: a 100-byte buffer with head 60,
    // tail 90 and used 30 gets a 20-byte packet. Only 10 bytes remain at the end, so they become
    // the last packet's gap (used 40, tail 0). The next pass writes bytes 0 to 19, which lie
    // before head.
    while (q->size() - q->used >= size) {
        if (q->size() - q->tail >= size) {
            uint8_t* at = q->buffer.data() + q->tail;
            if (size > 0) std::memcpy(at, data, static_cast<size_t>(size));
            // The packet's data points into the buffer and its time is copied, so the caller's
            // data and timeval can be reused at once.
            q->packets.push_back(enc_packet{at, size, pts, time != nullptr ? *time : Now(), 0});
            q->tail += size;
            q->used += size;
            if (q->tail == q->size()) q->tail = 0;
            // Callbacks run while q->lock is held, so a callback must not call any queue function
            // that locks the same channel.
            for (enc_queue_callback callback : q->callbacks) callback(channel);
            return 0;
        }
        // Too little room at the end: it is left unused after the last
        // packet and writing goes on at the start.
        if (!q->packets.empty()) {
            // The tail bytes are counted in used and charged to the last packet, so popping that
            // packet advances head past them to the start of the buffer.
            const int rest = q->size() - q->tail;
            q->packets.back().gap += rest;
            q->used += rest;
            q->tail = 0;
        } else {
            // With no packets stored, nothing needs the old offsets. Starting over at 0 frees the
            // whole buffer for the next pass.
            q->reset();
        }
    }
    CXLogError("encoder: packet queue #%d full, packet dropped (%d+%d)", channel, q->used, size);
    return -1;
}

uint8_t* encQueueFront(int channel, enc_packet* out)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->packets.empty()) return nullptr;
    // The packet is copied out, but its data still points into the ring buffer until it is popped.
    if (out != nullptr) *out = q->packets.front();
    return q->packets.front().data;
}

int encQueueSplitFront(int channel, const uint8_t* address)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->packets.empty()) return -1;
    enc_packet& front = q->packets.front();
    // The address must lie strictly inside the packet, so splitting at its first byte or its end
    // fails.
    if (address <= front.data || address >= front.data + front.size) return -1;
    const int before = static_cast<int>(address - front.data);
    // The new front part gets no gap and the remaining part keeps the original gap. Popping both
    // therefore advances head by exactly as much as popping the unsplit packet would.
    enc_packet first{front.data, before, front.pts, front.time, 0};
    front.data += before;
    front.size -= before;
    q->packets.push_front(first);
    return 0;
}

int encQueuePopFront(int channel)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->packets.empty()) return -1;
    const enc_packet front = q->packets.front();
    q->packets.pop_front();
    // Example: a 20-byte packet with a 10-byte gap at offset 70 of a 100-byte buffer moves head to
    // 100, which the next line wraps to 0.
    q->head += front.size + front.gap;
    q->used -= front.size + front.gap;
    if (q->head >= q->size()) q->head = 0;
    // Only an empty queue starts over: a full one has head and tail
    // together too.
    if (q->packets.empty()) q->reset();
    return 0;
}

int encQueueAddCallback(int channel, enc_queue_callback callback)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr || callback == nullptr) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    // A set, so adding the same callback again keeps a single entry and it runs once per append.
    q->callbacks.insert(callback);
    CXLogInfo("encoder: pktqueue #%d callback registered (%p)", channel, reinterpret_cast<void*>(callback));
    return 0;
}

int encQueueRemoveCallback(int channel, enc_queue_callback callback)
{
    PacketQueue* q = Queue(channel);
    if (q == nullptr) return -1;
    std::lock_guard<std::mutex> guard(q->lock);
    // Removing a callback that was never added still returns 0.
    q->callbacks.erase(callback);
    return 0;
}
