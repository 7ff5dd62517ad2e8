// Input latency of the control channel on 127.0.0.1, over TCP, ENet and
// QuickNet: from a key event entering the window's event handler
// (`ProcessEvent`) to its key message arriving in the host-side control
// server's handler, through the client send queue, the transport's client
// thread, the kernel and the server's loop. kMessages key releases go in at
// least 1 ms apart, so the figure is the latency of one input rather than a
// queue's (unless the transport itself holds messages). Beside it, the
// floor: 19-byte messages between bare sockets of the same kind on
// 127.0.0.1 at the same spacing. The relay rows are in control_lossy_link.cpp.
#include <SDL.h>

#include "control_bench.h"
#include "control/desktop/event_handler.h"
#include "state/ctrl_vocabulary.h"
#include "state/qx_rtsp_config.h"

namespace {

using namespace control_bench;

constexpr auto kSpacing = std::chrono::milliseconds(1);

void BM_ControlLoopback(benchmark::State& state, Transport transport)
{
    qx_rtsp_config_global()->controlEnabled = 1;
    Row row;
    row.transport = transport;
    row.link = "loopback";
    row.messageSize = SDLMSG_KEY_SIZE;
    FloorProbe probe(SocketType(transport), SDLMSG_KEY_SIZE);
    probe.Open(probe.port());
    Session session(transport);
    if (!session.Connect(session.serverPort())) {
        state.SkipWithError("the server saw no client");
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
