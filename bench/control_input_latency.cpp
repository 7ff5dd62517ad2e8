// Input latency of the control channel on 127.0.0.1, over TCP, ENet and
// QuickNet: from a key event entering the window's event handler
// (`ProcessEvent`) to its key message arriving in the host-side control
// server's handler, through the client send queue, the transport's client
// thread, the kernel and the server's loop. kMessages key releases go in at
// least 1 ms apart, so the figure is the latency of one input rather than a
// queue's (unless the transport itself holds messages). Beside it, the
// floor: 19-byte messages between bare sockets of the same kind on
// 127.0.0.1 at the same spacing. The relay rows are in control_lossy_link.cpp.
// The keys go to a main window that has the stream's size, as the player's:
// before it, the event handler keeps every input from the host.
#include <SDL.h>

#include <cstdlib>
#include <stdexcept>

#include "control_bench.h"
#include "control/desktop/event_handler.h"
#include "state/ctrl_vocabulary.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"

namespace {

using namespace control_bench;

constexpr auto kSpacing = std::chrono::milliseconds(1);
// The stream the window is sized for (the 1080p60 of the other benchmarks).
constexpr int kStreamWidth = 1920;
constexpr int kStreamHeight = 1080;

// The main window made as the start-up makes it (SDL's dummy driver unless
// SDL_VIDEODRIVER names another), then given the stream's size as the
// player gives it once it has parsed the stream. Once; false when the
// window could not be made.
bool WindowHasTheStreamSize()
{
    static const bool ready = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_Event create;
        SDL_zero(create);
        create.type = SDL_USEREVENT;
        create.user.code = UserEventCreateWindow();
        try {
            ProcessEvent(create);
        } catch (const std::runtime_error&) {
            return false;
        }
        if (MainState::instance().window.load() == nullptr) return false;
        EventHandlerStreamSize(kStreamWidth, kStreamHeight);
        return true;
    }();
    return ready;
}

void BM_ControlLoopback(benchmark::State& state, Transport transport)
{
    qx_rtsp_config_global()->controlEnabled = 1;
    Row row;
    row.transport = transport;
    row.link = "loopback";
    row.messageSize = SDLMSG_KEY_SIZE;
    if (!WindowHasTheStreamSize()) {
        Fail(state, row, "the main window could not be made");
        return;
    }
    FloorProbe probe(SocketType(transport), SDLMSG_KEY_SIZE);
    probe.Open(probe.port());
    Session session(transport);
    if (!session.Connect(session.serverPort())) {
        Fail(state, row, "the server saw no client");
        return;
    }
    const Stream input{&ServerArrivals(), false, [](uint32_t seq) {
                           SDL_Event event;
                           SDL_zero(event);
                           event.type = SDL_KEYUP;
                           event.key.state = SDL_RELEASED;
                           event.key.keysym.scancode = SDL_SCANCODE_A;
                           event.key.keysym.sym = SDL_Keycode(kFirstKey + int(seq));
                           ProcessEvent(event);
                       }};
    for (auto _ : state) {
        const std::vector<Latency> latency =
            Measure({input, probe.stream()}, kMessages, kSpacing, std::chrono::seconds(10), nullptr);
        row.run = latency[0];
        row.floor = latency[1];
    }
    Report(state, row);
}
BENCHMARK_CAPTURE(BM_ControlLoopback, tcp, kTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlLoopback, enet, kEnet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlLoopback, quicknet, kQuicknet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
