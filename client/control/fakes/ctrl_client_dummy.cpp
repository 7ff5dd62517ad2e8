#include "control/fakes/ctrl_client_dummy.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct DummyLink final : CtrlLink {
    bool connected = false;  // guarded by g_lock
};

std::mutex g_lock;
std::condition_variable g_released;
std::vector<CtrlDummyStep> g_steps;        // guarded by g_lock
size_t g_next = 0;                         // guarded by g_lock
int g_releases = 0;                        // guarded by g_lock
bool g_atGate = false;                     // guarded by g_lock
bool g_startFails = false;                 // guarded by g_lock
bool g_stopped = false;                    // guarded by g_lock
std::vector<std::vector<uint8_t>> g_sent;  // guarded by g_lock

CtrlLink* Start(const ctrl_config*, int)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_startFails ? nullptr : new DummyLink();
}

int Poll(CtrlLink* base)
{
    DummyLink* link = static_cast<DummyLink*>(base);
    std::unique_lock<std::mutex> guard(g_lock);
    if (g_next >= g_steps.size()) {
        const bool connected = link->connected;
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return connected ? CTRL_LINK_IDLE : CTRL_LINK_WAITING;
    }
    const CtrlDummyStep step = g_steps[g_next];
    if (step.gate) {
        g_atGate = true;
        // Bounded, so a test that forgets a release still ends.
        g_released.wait_for(guard, std::chrono::seconds(30), [] { return g_releases > 0; });
        if (g_releases > 0) g_releases--;
        g_atGate = false;
    }
    g_next++;
    if (step.event == CTRL_LINK_CONNECTED) link->connected = true;
    if (step.event == CTRL_LINK_LOST) link->connected = false;
    guard.unlock();
    if (!step.message.empty()) ctrl_client_replay(step.message.data(), int(step.message.size()));
    return step.event;
}

bool Connected(CtrlLink* base)
{
    DummyLink* link = static_cast<DummyLink*>(base);
    std::lock_guard<std::mutex> guard(g_lock);
    return link->connected;
}

int Send(CtrlLink*, const uint8_t* message, int length)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_sent.emplace_back(message, message + length);
    return CTRL_LINK_SENT;
}

void Stop(CtrlLink* base)
{
    DummyLink* link = static_cast<DummyLink*>(base);
    std::lock_guard<std::mutex> guard(g_lock);
    g_stopped = true;
    delete link;
}

}  // namespace

void ctrl_dummy_script(std::vector<CtrlDummyStep> steps, bool startFails)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_steps = std::move(steps);
    g_next = 0;
    g_releases = 0;
    g_atGate = false;
    g_startFails = startFails;
    g_stopped = false;
    g_sent.clear();
}

void ctrl_dummy_release()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_releases++;
    }
    g_released.notify_all();
}

bool ctrl_dummy_at_gate()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_atGate;
}

std::vector<std::vector<uint8_t>> ctrl_dummy_sent()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_sent;
}

int ctrl_dummy_steps_taken()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return int(g_next);
}

bool ctrl_dummy_stopped()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_stopped;
}

CtrlClientDriver ctrl_dummy_driver(const CtrlClientDriver& like)
{
    // The name and policy of `like`; every function is the dummy's, its
    // optional ones the no-ops.
    CtrlClientDriver driver = like;
    driver.start = Start;
    driver.poll = Poll;
    driver.connected = Connected;
    driver.send = Send;
    driver.on_connected = nullptr;
    driver.hang_up = nullptr;
    driver.rest = nullptr;
    driver.stop = Stop;
    driver.after_failure = nullptr;
    ctrl_client_driver_stub_optional(&driver);
    return driver;
}
