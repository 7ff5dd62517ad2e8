// Main-thread task queue over SDL user events: a bounded queue of plain
// tasks with one slot per kind of last-counts work, woken by at most one
// dispatch event in SDL's queue at a time.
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
// kind (kind >= 0), which lives in its slot until the drain takes it.
struct Entry {
    std::function<void()> task;
    int kind = -1;
};

// Threads: any thread queues (MainDispatchAsync, MainDispatchLatest, the
// wake); the main thread drains. `lock` guards every member of the struct;
// tasks run outside it.
struct Queue {
    std::mutex lock;
    std::deque<Entry> order;
    int plainCount = 0;  // plain tasks in `order`
    std::array<std::function<void()>, MAIN_DISPATCH_KIND_COUNT> latest;
    std::array<bool, MAIN_DISPATCH_KIND_COUNT> marked{};
    // A dispatch event was pushed and the main loop has not taken it yet
    // (its drain clears the flag; a drain after another event does not).
    bool wakePending = false;
    unsigned long long droppedUnreported = 0;
    Clock::time_point lastReport{};
    bool reported = false;
    // What a request of each kind runs (MainDispatchSetHandler).
    std::array<std::function<void()>, MAIN_DISPATCH_KIND_COUNT> handlers;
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

}  // namespace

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

void MainDispatchLatest(MainDispatchKind kind, std::function<void()> task)
{
    if (kind < 0 || kind >= MAIN_DISPATCH_KIND_COUNT) return;
    Queue& q = TheQueue();
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.latest[kind] = std::move(task);
        if (q.marked[kind]) return;  // the waiting mark runs the newer task
        q.marked[kind] = true;
        q.order.push_back(Entry{nullptr, int(kind)});
    }
    WakeOnce();
}

void MainDispatchSetHandler(MainDispatchKind kind, std::function<void()> handler)
{
    if (kind < 0 || kind >= MAIN_DISPATCH_KIND_COUNT) return;
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    q.handlers[kind] = std::move(handler);
}

void MainDispatchRequest(MainDispatchKind kind)
{
    MainDispatchLatest(kind, [kind] {
        std::function<void()> handler;
        {
            Queue& q = TheQueue();
            std::lock_guard<std::mutex> guard(q.lock);
            handler = q.handlers[kind];
        }
        if (handler) handler();
    });
}

bool MainDispatchPending(MainDispatchKind kind)
{
    if (kind < 0 || kind >= MAIN_DISPATCH_KIND_COUNT) return false;
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    return q.marked[kind];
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
            if (e.kind < 0) {
                batch.push_back(std::move(e.task));
            } else {
                batch.push_back(std::move(q.latest[e.kind]));
                q.latest[e.kind] = nullptr;
                q.marked[e.kind] = false;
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

bool PushUserEvent(int code, void* data1, void* data2)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    return SDL_PushEvent(&event) == 1;
}
