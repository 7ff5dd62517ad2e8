// Main-thread task queue over SDL user events: a bounded queue of plain
// tasks with one pending task per slot of last-counts work (slots handed
// out at run time), woken by at most one dispatch event in SDL's queue at a
// time.
#include "maindispatch/main_dispatch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "system/cxlog.h"

namespace {

using Clock = std::chrono::steady_clock;

// A flood drops tasks at every drain: the count is said at most this often.
constexpr std::chrono::seconds kDropReportPeriod{10};

// One entry of the order: a plain task, or a mark for the pending task of a
// slot (slot >= 0), which lives in its slot until the drain takes it.
struct Entry {
    std::function<void()> task;
    int slot = -1;
};

// Threads: any thread registers and queues (MainDispatchRegister,
// MainDispatchAsync, MainDispatchLatest, the wake); the main thread drains.
// `lock` guards every member of the struct; tasks run outside it.
struct Queue {
    std::mutex lock;
    std::deque<Entry> order;
    int plainCount = 0;  // plain tasks in `order`
    int slotCount = 0;   // slots handed out (ids 0 .. slotCount - 1)
    std::array<std::function<void()>, MAIN_DISPATCH_SLOT_MAX> latest;
    std::array<bool, MAIN_DISPATCH_SLOT_MAX> marked{};
    // A dispatch event was pushed and the main loop has not taken it yet
    // (its drain clears the flag; a drain after another event does not).
    bool wakePending = false;
    unsigned long long droppedUnreported = 0;
    Clock::time_point lastReport{};
    bool reported = false;
    // What a request of each slot runs (MainDispatchSetHandler).
    std::array<std::function<void()>, MAIN_DISPATCH_SLOT_MAX> handlers;
};

// Never destroyed: a thread may still queue while the process ends.
Queue& TheQueue()
{
    static Queue* queue = new Queue();
    return *queue;
}

std::atomic<unsigned long long> g_dropped{0};
// A dispatch event SDL refused (its queue full) and no drain since.
std::atomic<bool> g_wakeLost{false};

// Called with the queue unlocked: pushes the dispatch event unless one is
// already waiting. A push that SDL refuses leaves the flag clear, so the
// next task tries again (and the main loop drains after every event).
void WakeOnce()
{
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.wakePending) return;
        q.wakePending = true;
    }
    if (!PushUserEvent(MAIN_DISPATCH_EVENT_CODE)) {
        std::lock_guard<std::mutex> guard(q.lock);
        q.wakePending = false;
        g_wakeLost = true;
    }
}

// Whether `slot` was handed out. Called with the queue locked.
bool HandedOut(const Queue& q, MainDispatchSlot slot) { return slot.id >= 0 && slot.id < q.slotCount; }

// A new slot id, or -1 (said) when every one is handed out.
int NewSlot(const char* name, std::function<void()> handler)
{
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.slotCount < MAIN_DISPATCH_SLOT_MAX) {
            q.handlers[q.slotCount] = std::move(handler);
            return q.slotCount++;
        }
    }
    CXLogError("main-thread queue: no slot left for %s (%d handed out)", name != nullptr ? name : "?",
               MAIN_DISPATCH_SLOT_MAX);
    return -1;
}

}  // namespace

MainDispatchSlot MainDispatchRegister(const char* name, std::function<void()> handler)
{
    MainDispatchSlot slot;
    slot.id = NewSlot(name, std::move(handler));
    return slot;
}

Sint32 MainDispatchRegisterEvent(const char* name)
{
    const int id = NewSlot(name, nullptr);
    return id < 0 ? -1 : MAIN_DISPATCH_EVENT_CODE + 1 + id;
}

bool MainDispatchAsync(std::function<void()> task)
{
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.plainCount >= MAIN_DISPATCH_QUEUE_MAX) {
            ++q.droppedUnreported;
            ++g_dropped;
            return false;
        }
        q.order.push_back(Entry{std::move(task), -1});
        ++q.plainCount;
    }
    WakeOnce();
    return true;
}

void MainDispatchLatest(MainDispatchSlot slot, std::function<void()> task)
{
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (!HandedOut(q, slot)) return;
        q.latest[slot.id] = std::move(task);
        if (q.marked[slot.id]) return;  // the waiting mark runs the newer task
        q.marked[slot.id] = true;
        q.order.push_back(Entry{nullptr, slot.id});
    }
    WakeOnce();
}

void MainDispatchSetHandler(MainDispatchSlot slot, std::function<void()> handler)
{
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (HandedOut(q, slot)) q.handlers[slot.id] = std::move(handler);
}

void MainDispatchRequest(MainDispatchSlot slot)
{
    MainDispatchLatest(slot, [slot] {
        std::function<void()> handler;
        {
            Queue& q = TheQueue();
            std::lock_guard<std::mutex> guard(q.lock);
            handler = q.handlers[slot.id];
        }
        if (handler) handler();
    });
}

bool MainDispatchPending(MainDispatchSlot slot)
{
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    return HandedOut(q, slot) && q.marked[slot.id];
}

namespace {

// Runs the queued tasks; `eventTaken`: the main loop has taken the dispatch
// event off SDL's queue (none waits there any more).
int Drain(bool eventTaken)
{
    Queue& q = TheQueue();
    std::vector<std::function<void()>> batch;
    unsigned long long dropped = 0;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (eventTaken) q.wakePending = false;
        g_wakeLost = false;
        batch.reserve(q.order.size());
        for (Entry& e : q.order) {
            if (e.slot < 0) {
                batch.push_back(std::move(e.task));
            } else {
                batch.push_back(std::move(q.latest[e.slot]));
                q.latest[e.slot] = nullptr;
                q.marked[e.slot] = false;
            }
        }
        q.order.clear();
        q.plainCount = 0;
        const Clock::time_point now = Clock::now();
        if (q.droppedUnreported > 0 && (!q.reported || now - q.lastReport >= kDropReportPeriod)) {
            dropped = q.droppedUnreported;
            q.droppedUnreported = 0;
            q.lastReport = now;
            q.reported = true;
        }
    }
    if (dropped > 0)
        CXLogError("main-thread queue full (%d tasks): dropped %llu tasks", MAIN_DISPATCH_QUEUE_MAX, dropped);
    int ran = 0;
    for (auto& task : batch) {
        if (!task) continue;
        task();
        ++ran;
    }
    return ran;
}

}  // namespace

int MainDispatchDrain() { return Drain(true); }

// A dispatch event pushed after the refused one may still wait in SDL's
// queue: it stays counted, so that no second one joins it.
int MainDispatchDrainMissed() { return g_wakeLost.load() ? Drain(false) : 0; }

unsigned long long MainDispatchDropped() { return g_dropped.load(); }

// The one dispatch event wakes the loop as well as a second would.
void MainDispatchWake() { WakeOnce(); }

bool MainDispatchIsEvent(const SDL_Event& event)
{
    return event.type == SDL_USEREVENT && event.user.code == MAIN_DISPATCH_EVENT_CODE;
}

namespace {

// Whether pushes reach SDL's queue (MainDispatchPushesOpen). `lock` guards
// `open` and is held across each push, so that a shut waits for one in
// flight and SDL's queue, made or freed on the main thread, is seen whole.
struct Pushes {
    std::mutex lock;
    bool open = true;
};

Pushes& ThePushes()
{
    static Pushes* pushes = new Pushes();  // never destroyed, as the queue
    return *pushes;
}

}  // namespace

bool PushUserEvent(int code, void* data1, void* data2)
{
    if (code < 0) return false;
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    Pushes& pushes = ThePushes();
    std::lock_guard<std::mutex> guard(pushes.lock);
    return pushes.open && SDL_PushEvent(&event) == 1;
}

void MainDispatchPushesOpen(bool open)
{
    Pushes& pushes = ThePushes();
    std::lock_guard<std::mutex> guard(pushes.lock);
    pushes.open = open;
}
