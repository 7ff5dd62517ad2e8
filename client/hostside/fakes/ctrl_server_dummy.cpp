#include "hostside/fakes/ctrl_server_dummy.h"

#include <atomic>
#include <utility>

#include "control/channel/ctrl_client.h"
#include "control/fakes/ctrl_dummy_script.h"

namespace {

struct DummyServerLink final : CtrlServerLink {
    std::atomic<int>* running = nullptr;  // the body's run flag; the body's thread only
    bool client = false;                  // guarded by g_script's lock
};

CtrlDummyScript<CtrlServerDummyStep> g_script;

CtrlServerLink* Start(const ctrl_server_config* config)
{
    if (g_script.start_fails()) return nullptr;
    DummyServerLink* link = new DummyServerLink();
    link->running = config->running;
    return link;
}

int Poll(CtrlServerLink* base)
{
    DummyServerLink* link = static_cast<DummyServerLink*>(base);
    const auto taken = g_script.take([link](const CtrlDummyScript<CtrlServerDummyStep>::Taken& t) {
        if (t.any) link->client = t.step.client;
    });
    // The poll that takes the last step, or finds none, ends the body's run.
    if ((taken.last || !taken.any) && link->running) *link->running = 0;
    if (!taken.any) return CTRL_SERVER_GOING;
    if (!taken.step.message.empty()) {
        std::vector<uint8_t> message = taken.step.message;
        ctrl_server_handle_message(message.data(), int(message.size()));
    }
    return taken.step.event;
}

bool HasClient(CtrlServerLink* base)
{
    DummyServerLink* link = static_cast<DummyServerLink*>(base);
    return g_script.locked([link] { return link->client; });
}

int Send(CtrlServerLink*, const uint8_t* message, int length) { return g_script.record_send(message, length); }

void Stop(CtrlServerLink* base)
{
    g_script.stopped_now();
    delete static_cast<DummyServerLink*>(base);
}

}  // namespace

void ctrl_server_dummy_script(std::vector<CtrlServerDummyStep> steps, bool startFails, int holdAt)
{
    g_script.reset(std::move(steps), startFails, holdAt);
}
void ctrl_server_dummy_release() { g_script.release(); }
bool ctrl_server_dummy_at_gate() { return g_script.at_gate(); }
std::vector<std::vector<uint8_t>> ctrl_server_dummy_sent() { return g_script.sent(); }
int ctrl_server_dummy_steps_taken() { return g_script.steps_taken(); }
bool ctrl_server_dummy_stopped() { return g_script.stopped(); }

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
