#include "control/channel/ctrl_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>

#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "network/WakeSignal.h"

namespace {

constexpr int kSlotOverhead = 1026;  // slot size = largest message + this

// Empty or released; call with q->lock held.
bool empty_locked(const ctrl_queue* q) { return q->buffer == nullptr || q->rpos == q->wpos; }

// The slot after the write position, wrapped at the ring's end.
uint32_t next_write_locked(const ctrl_queue* q)
{
    uint32_t next = q->wpos + q->unitsize;
    return next == q->total ? 0 : next;
}

// One process-wide queue with the condition variable and mutex its
// consumer waits on (not the queue's own lock). `waitLock` guards
// `wakeups`; producers take it, empty-handed, before they notify, so a
// consumer that has tested its condition under it cannot miss the news.
// `signal` is raised with every push and wake-up for a consumer that waits
// on sockets instead (ENet, QuickNet); it needs no lock. Any thread pushes and wakes;
// the one transport thread waits.
struct ctrl_channel {
    ctrl_queue queue;
    std::mutex waitLock;
    std::condition_variable cv;
    uint64_t wakeups = 0;
    AsyncNet::WakeSignal signal;

    void notify()
    {
        {
            std::lock_guard<std::mutex> guard(waitLock);
        }
        cv.notify_all();
    }
    // A message was queued.
    void pushed()
    {
        notify();
        signal.Signal();
    }
    void wakeup()
    {
        {
            std::lock_guard<std::mutex> guard(waitLock);
            wakeups++;
        }
        cv.notify_all();
        signal.Signal();
    }
};

// Never destroyed: detached threads may still push while the process exits.
ctrl_channel& client_channel()
{
    static ctrl_channel* channel = new ctrl_channel;
    return *channel;
}
ctrl_channel& server_channel()
{
    static ctrl_channel* channel = new ctrl_channel;
    return *channel;
}

// Results of push_message besides the length.
enum {
    kPushRefused = 0,        // logged
    kPushFull = -1,          // full ring, quiet: the caller waits for room
    kPushFullRepeated = -2,  // full ring, already reported in this spell: counted only
};

int push_message(ctrl_queue* q, const void* msg, int msglen, bool quiet);

int sendmsg(ctrl_channel& channel, const void* msg, int msglen, const char* failure)
{
    int pushed = push_message(&channel.queue, msg, msglen, false);
    if (pushed <= 0) {
        // The ring's own count stands for the rest of a full spell.
        if (pushed != kPushFullRepeated) ctrl_log("%s", failure);
        return 0;
    }
    channel.pushed();
    return pushed;
}

bool flag_cleared()
{
    std::atomic<int>* flag = ctrl_get_config().controlEnabled;
    return flag == nullptr || flag->load() == 0;
}

// Waits on the channel's condition variable until ready() holds or the
// time runs out, in slices of at most 10 s; returns ready()'s last value.
template <typename Ready>
bool wait_until_ready(ctrl_channel& channel, int timeout_ms, Ready ready)
{
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(channel.waitLock);
    if (timeout_ms < 0) {
        while (!ready()) channel.cv.wait_for(lock, seconds(10));
        return true;
    }
    return channel.cv.wait_for(lock, milliseconds(timeout_ms), ready);
}

}  // namespace

int ctrl_queue_create(ctrl_queue* q, int total, int largest)
{
    if (total <= 0 || largest < 0 || largest > 0x7fffffff - kSlotOverhead) return -1;
    uint32_t unitsize = uint32_t(largest) + kSlotOverhead;
    uint32_t units = uint32_t(total) / unitsize;
    if (units < 2) return -1;
    uint32_t size = units * unitsize;
    auto* buffer = static_cast<uint8_t*>(malloc(size));
    if (buffer == nullptr) return -1;
    uint8_t* old;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        old = q->buffer;
        q->buffer = buffer;
        q->unitsize = unitsize;
        q->total = size;
        q->rpos = q->wpos = 0;
        q->refusedWhileFull = 0;
    }
    free(old);
    ctrl_log("controller queue: initialized size=%d (%d units)\n", int(size), int(units));
    return 0;
}

void ctrl_queue_destroy(ctrl_queue* q)
{
    uint8_t* old;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        old = q->buffer;
        q->buffer = nullptr;
        q->total = q->rpos = q->wpos = 0;
    }
    free(old);
}

namespace {

// Copies the message into the next slot: its length, kPushRefused when it
// cannot go (logged), kPushFull when only a full ring stood in the way and
// quiet is set (a waiting producer tries again), or kPushFullRepeated for
// a refusal of a full ring that an earlier one of the same spell reported.
int push_message(ctrl_queue* q, const void* msg, int msglen, bool quiet)
{
    if (msg == nullptr || msglen <= 0) return kPushRefused;
    {
        // The slot size is only written under the lock by create; read it
        // there too.
        std::lock_guard<std::mutex> guard(q->lock);
        if (msglen > CTRLMSG_MAX_SIZE || q->unitsize <= CTRLMSG_MAX_SIZE + 1) {
            ctrl_log("controller queue: msg size exceeded (%d > %d).\n", msglen + kSlotOverhead, int(q->unitsize));
            return kPushRefused;
        }
        if (q->buffer == nullptr) {
            ctrl_log("controller queue: buffer released.\n");
            return kPushRefused;
        }
        uint32_t next = next_write_locked(q);
        if (next == q->rpos) {
            if (quiet) return kPushFull;
            if (q->refusedWhileFull++ > 0) return kPushFullRepeated;
            ctrl_log("controller queue: queue is full.\n");
            return kPushRefused;
        }
        if (q->refusedWhileFull > 1)
            ctrl_log("controller queue: %u messages refused while the queue was full.\n", q->refusedWhileFull);
        q->refusedWhileFull = 0;
        uint8_t* slot = q->buffer + q->wpos;
        uint16_t length = uint16_t(msglen);
        memcpy(slot, &length, sizeof length);
        memcpy(slot + sizeof length, msg, size_t(msglen));
        q->wpos = next;
    }
    return msglen;
}

}  // namespace

int ctrl_queue_push(ctrl_queue* q, const void* msg, int msglen)
{
    return std::max(push_message(q, msg, msglen, false), 0);
}

void* ctrl_queue_peek(ctrl_queue* q)
{
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->buffer == nullptr) {
        ctrl_log("controller queue: buffer released.\n");
        return nullptr;
    }
    if (q->rpos == q->wpos) return nullptr;
    return q->buffer + q->rpos;
}

void ctrl_queue_release_slot(ctrl_queue* q, void* slot)
{
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->buffer == nullptr) {
        ctrl_log("controller queue: buffer released.\n");
        return;
    }
    if (q->rpos == q->wpos) return;
    if (slot != q->buffer + q->rpos) ctrl_log("controller queue: WARNING - release an incorrect msg?\n");
    q->rpos += q->unitsize;
    if (q->rpos == q->total) q->rpos = 0;
}

void ctrl_queue_clear(ctrl_queue* q)
{
    std::lock_guard<std::mutex> guard(q->lock);
    q->rpos = q->wpos = 0;
}

int ctrl_queue_count(ctrl_queue* q)
{
    std::lock_guard<std::mutex> guard(q->lock);
    if (empty_locked(q)) return 0;
    uint32_t bytes = q->wpos >= q->rpos ? q->wpos - q->rpos : q->total - q->rpos + q->wpos;
    return int(bytes / q->unitsize);
}

uint16_t ctrl_queue_slot_length(const void* slot)
{
    uint16_t length;
    memcpy(&length, slot, sizeof length);
    return length;
}

const uint8_t* ctrl_queue_slot_data(const void* slot) { return static_cast<const uint8_t*>(slot) + 2; }

ctrl_config& ctrl_get_config()
{
    // Never destroyed: threads may still use it while the process ends.
    static ctrl_config* config = new ctrl_config();
    return *config;
}

// --- Client side ---

int ctrl_client_queue_init(int total, int largest)
{
    return ctrl_queue_create(&client_channel().queue, total, largest);
}
// Destroying, releasing and clearing free slots: producers waiting for
// room are woken.
void ctrl_client_queue_destroy()
{
    ctrl_queue_destroy(&client_channel().queue);
    client_channel().notify();
}
void* ctrl_client_queue_peek() { return ctrl_queue_peek(&client_channel().queue); }
void ctrl_client_queue_release(void* slot)
{
    ctrl_queue_release_slot(&client_channel().queue, slot);
    client_channel().notify();
}
int ctrl_client_queue_push(const void* msg, int msglen)
{
    return ctrl_queue_push(&client_channel().queue, msg, msglen);
}
void ctrl_client_queue_clear()
{
    ctrl_queue_clear(&client_channel().queue);
    client_channel().notify();
}

int ctrl_client_sendmsg(const void* msg, int msglen)
{
    return sendmsg(client_channel(), msg, msglen, "controller client-sendmsg: queue full, message dropped.\n");
}

int ctrl_client_sendmsg_wait(const void* msg, int msglen, int timeout_ms)
{
    using namespace std::chrono;
    ctrl_channel& channel = client_channel();
    ctrl_queue* q = &channel.queue;
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // A released ring counts as room: the next push then fails for good.
    auto room = [q] {
        std::lock_guard<std::mutex> guard(q->lock);
        return q->buffer == nullptr || next_write_locked(q) != q->rpos;
    };
    for (;;) {
        int pushed = push_message(q, msg, msglen, true);
        if (pushed > 0) {
            channel.pushed();
            return pushed;
        }
        if (pushed != kPushFull) return 0;
        // Releases notify under waitLock, so a slot freed after the test
        // above still wakes this wait.
        std::unique_lock<std::mutex> lock(channel.waitLock);
        if (!channel.cv.wait_until(lock, deadline, room)) {
            ctrl_log("controller client-sendmsg: queue full for %d ms, message dropped.\n", timeout_ms);
            return 0;
        }
    }
}

void ctrl_client_wakeup() { client_channel().wakeup(); }

AsyncNet::WakeSignal* ctrl_client_queue_signal() { return &client_channel().signal; }

void* ctrl_client_queue_wait(int timeout_ms)
{
    ctrl_channel& channel = client_channel();
    ctrl_queue* q = &channel.queue;
    auto ready = [q] {
        if (flag_cleared()) return true;
        std::lock_guard<std::mutex> guard(q->lock);
        return !empty_locked(q);
    };
    if (!wait_until_ready(channel, timeout_ms, ready) || flag_cleared()) return nullptr;
    return ctrl_queue_peek(q);
}

// --- Server side ---

int ctrl_server_queue_init(int total, int largest)
{
    return ctrl_queue_create(&server_channel().queue, total, largest);
}
void ctrl_server_queue_destroy() { ctrl_queue_destroy(&server_channel().queue); }
void* ctrl_server_queue_peek() { return ctrl_queue_peek(&server_channel().queue); }
void ctrl_server_queue_release(void* slot) { ctrl_queue_release_slot(&server_channel().queue, slot); }
int ctrl_server_queue_push(const void* msg, int msglen)
{
    return ctrl_queue_push(&server_channel().queue, msg, msglen);
}
void ctrl_server_queue_clear() { ctrl_queue_clear(&server_channel().queue); }

int ctrl_server_sendmsg(const void* msg, int msglen)
{
    return sendmsg(server_channel(), msg, msglen, "controller server-sendmsg: queue full, message dropped.\n");
}

void ctrl_server_wakeup() { server_channel().wakeup(); }

AsyncNet::WakeSignal* ctrl_server_queue_signal() { return &server_channel().signal; }

int ctrl_server_readmsg(void* buf, int capacity)
{
    ctrl_channel& channel = server_channel();
    ctrl_queue* q = &channel.queue;
    uint64_t seen;
    {
        std::lock_guard<std::mutex> guard(channel.waitLock);
        seen = channel.wakeups;
    }
    auto ready = [&] {
        if (channel.wakeups != seen) return true;
        std::lock_guard<std::mutex> guard(q->lock);
        return !empty_locked(q);
    };
    wait_until_ready(channel, -1, ready);
    void* slot = ctrl_queue_peek(q);
    if (slot == nullptr) return -1;
    int length = ctrl_queue_slot_length(slot);
    int result = -1;
    if (buf != nullptr && length <= capacity) {
        memcpy(buf, ctrl_queue_slot_data(slot), size_t(length));
        result = length;
    }
    ctrl_queue_release_slot(q, slot);
    return result;
}

void* ctrl_server_queue_wait(const std::atomic<int>* running, int timeout_ms)
{
    ctrl_channel& channel = server_channel();
    ctrl_queue* q = &channel.queue;
    auto stopped = [running] { return running == nullptr || running->load() == 0; };
    auto ready = [q, &stopped] {
        if (stopped()) return true;
        std::lock_guard<std::mutex> guard(q->lock);
        return !empty_locked(q);
    };
    if (!wait_until_ready(channel, timeout_ms, ready) || stopped()) return nullptr;
    return ctrl_queue_peek(q);
}
