/*
 * Implements the scripted control-link driver. Each poll takes the next step from one shared
 * CtrlDummyScript, sets the link's connected flag under the script's lock, replays the step's
 * message and returns the step's event. Tests set the script, release gates and read the recorded
 * sends through the ctrl_dummy_* functions. ctrl_dummy_driver copies a real driver's table and
 * puts these functions in it. Start allocates the link, and Stop deletes it.
 */
#include "control/fakes/ctrl_client_dummy.h"

#include <chrono>
#include <thread>
#include <utility>

#include "control/fakes/ctrl_dummy_script.h"

namespace {

struct DummyLink final : CtrlLink {
    bool connected = false;  // guarded by g_script's lock
};

CtrlDummyScript<CtrlDummyStep> g_script;

CtrlLink* Start(const ctrl_config*, int) { return g_script.start_fails() ? nullptr : new DummyLink(); }

int Poll(CtrlLink* base)
{
    DummyLink* link = static_cast<DummyLink*>(base);
    bool connected = false;
    // The flag is read inside the callback so that it changes with the step under the same lock.
    // Once the script runs out, the flag keeps the last value a step gave it.
    const auto taken = g_script.take([&](const CtrlDummyScript<CtrlDummyStep>::Taken& t) {
        if (t.any && t.step.event == CTRL_LINK_CONNECTED) link->connected = true;
        if (t.any && t.step.event == CTRL_LINK_LOST) link->connected = false;
        connected = link->connected;
    });
    // Out of steps: the 1 ms sleep keeps the body's poll loop from spinning.
    if (!taken.any) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return connected ? CTRL_LINK_IDLE : CTRL_LINK_WAITING;
    }
    const CtrlDummyStep& step = taken.step;
    // The message reaches the replay handler before the poll returns the step's event.
    if (!step.message.empty()) ctrl_client_replay(step.message.data(), int(step.message.size()));
    return step.event;
}

bool Connected(CtrlLink* base)
{
    DummyLink* link = static_cast<DummyLink*>(base);
    return g_script.locked([link] { return link->connected; });
}

int Send(CtrlLink*, const uint8_t* message, int length) { return g_script.record_send(message, length); }

void Stop(CtrlLink* base)
{
    g_script.stopped_now();
    delete static_cast<DummyLink*>(base);
}

}  // namespace

void ctrl_dummy_script(std::vector<CtrlDummyStep> steps, bool startFails)
{
    g_script.reset(std::move(steps), startFails);
}
void ctrl_dummy_release() { g_script.release(); }
bool ctrl_dummy_at_gate() { return g_script.at_gate(); }
std::vector<std::vector<uint8_t>> ctrl_dummy_sent() { return g_script.sent(); }
int ctrl_dummy_steps_taken() { return g_script.steps_taken(); }
bool ctrl_dummy_stopped() { return g_script.stopped(); }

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
