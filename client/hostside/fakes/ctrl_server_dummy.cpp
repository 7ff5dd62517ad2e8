#include "hostside/fakes/ctrl_server_dummy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "control/channel/ctrl_client.h"

namespace {

struct DummyServerLink final : CtrlServerLink {
    std::atomic<int>* running = nullptr;  // the body's run flag; the body's thread only
    bool client = false;                  // guarded by g_lock
};

std::mutex g_lock;
std::condition_variable g_released;
std::vector<CtrlServerDummyStep> g_steps;  // guarded by g_lock
size_t g_next = 0;                         // guarded by g_lock
int g_releases = 0;                        // guarded by g_lock
bool g_atGate = false;                     // guarded by g_lock
bool g_startFails = false;                 // guarded by g_lock
int g_holdAt = -1;                         // guarded by g_lock
bool g_stopped = false;                    // guarded by g_lock
std::vector<std::vector<uint8_t>> g_sent;  // guarded by g_lock

CtrlServerLink* Start(const ctrl_server_config* config)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_startFails) return nullptr;
    DummyServerLink* link = new DummyServerLink();
    link->running = config->running;
    return link;
}

int Poll(CtrlServerLink* base)
{
    DummyServerLink* link = static_cast<DummyServerLink*>(base);
    std::unique_lock<std::mutex> guard(g_lock);
    if (g_next >= g_steps.size()) {
        guard.unlock();
        if (link->running) *link->running = 0;
        return CTRL_SERVER_GOING;
    }
    const CtrlServerDummyStep step = g_steps[g_next];
    if (step.gate) {
        g_atGate = true;
        // Bounded, so a test that forgets a release still ends.
        g_released.wait_for(guard, std::chrono::seconds(30), [] { return g_releases > 0; });
        if (g_releases > 0) g_releases--;
        g_atGate = false;
    }
    g_next++;
    const bool last = g_next >= g_steps.size();
    link->client = step.client;
    guard.unlock();
    if (last && link->running) *link->running = 0;
    if (!step.message.empty()) {
        std::vector<uint8_t> message = step.message;
        ctrl_server_handle_message(message.data(), int(message.size()));
    }
    return step.event;
}

bool HasClient(CtrlServerLink* base)
{
    DummyServerLink* link = static_cast<DummyServerLink*>(base);
    std::lock_guard<std::mutex> guard(g_lock);
    return link->client;
}

int Send(CtrlServerLink*, const uint8_t* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (int(g_sent.size()) == g_holdAt) {
        g_holdAt = -1;
        return CTRL_LINK_HOLD;
    }
    g_sent.emplace_back(message, message + length);
    return CTRL_LINK_SENT;
}

void Stop(CtrlServerLink* base)
{
    DummyServerLink* link = static_cast<DummyServerLink*>(base);
    std::lock_guard<std::mutex> guard(g_lock);
    g_stopped = true;
    delete link;
}

}  // namespace

void ctrl_server_dummy_script(std::vector<CtrlServerDummyStep> steps, bool startFails, int holdAt)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_steps = std::move(steps);
    g_next = 0;
    g_releases = 0;
    g_atGate = false;
    g_startFails = startFails;
    g_holdAt = holdAt;
    g_stopped = false;
    g_sent.clear();
}

void ctrl_server_dummy_release()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_releases++;
    }
    g_released.notify_all();
}

bool ctrl_server_dummy_at_gate()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_atGate;
}

std::vector<std::vector<uint8_t>> ctrl_server_dummy_sent()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_sent;
}

int ctrl_server_dummy_steps_taken()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return int(g_next);
}

bool ctrl_server_dummy_stopped()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_stopped;
}

CtrlServerDriver ctrl_server_dummy_driver(const CtrlServerDriver& like)
{
    // The name and policy of `like`; every function is the dummy's, its
    // optional one the no-op.
    CtrlServerDriver driver = like;
    driver.start = Start;
    driver.poll = Poll;
    driver.has_client = HasClient;
    driver.send = Send;
    driver.rest = nullptr;
    driver.stop = Stop;
    ctrl_server_driver_stub_optional(&driver);
    return driver;
}
