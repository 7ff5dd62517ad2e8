// Input latency of the control channel on 127.0.0.1, over TCP, ENet and
// QuickNet: from a key event entering the window's event handler
// (`ProcessEvent`) to its key message arriving in the host-side control
// server's handler, through the client send queue, the transport's client
// thread, the kernel and the server's loop. A few thousand key releases go
// in 1 ms apart, so the figure is the latency of one input rather than a
// queue's. Median and 99th percentile in microseconds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_enet_client.h"
#include "control/channel/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_enet.h"
#include "hostside/ctrl_server_quicknet.h"
#include "control/transport/ctrl_tcp_client.h"
#include "hostside/ctrl_tcp_server.h"
#include "control/desktop/event_handler.h"
#include "core/qx_rtsp_config.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 3000;
// Key codes start here so that none is a key the handler treats itself.
constexpr int kFirstKey = 0x10000;

std::vector<Clock::time_point> g_arrived(kMessages);
std::atomic<int> g_count{0};
std::atomic<int> g_clients{0};

enum Transport { kTcp = 0, kEnet = 1, kQuicknet = 2 };

// Server thread: a key message carries its number in the key code.
void OnMessage(const uint8_t* message, int length)
{
    if (length < SDLMSG_KEY_SIZE || message[2] != SDL_EVENT_MSGTYPE_KEY_C2S) return;
    const uint32_t key =
        uint32_t(message[9]) << 24 | uint32_t(message[10]) << 16 | uint32_t(message[11]) << 8 | message[12];
    const uint32_t seq = key - uint32_t(kFirstKey);
    if (seq < uint32_t(kMessages)) g_arrived[seq] = Clock::now();
    g_count++;
}

int FreePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void BM_ControlInputLatency(benchmark::State& state, Transport transport)
{
    static const bool queues = ctrl_client_queue_init(0x50000, 516) >= 0 && ctrl_server_queue_init(0x50000, 516) >= 0;
    if (!queues) {
        state.SkipWithError("no control queues");
        return;
    }
    ctrl_server_set_replay_callback([](const uint8_t* m, int n) { OnMessage(m, n); });
    ctrl_server_set_new_client_callback([] { g_clients++; });
    g_clients = 0;
    qx_rtsp_config_global()->controlEnabled = 1;

    const int port = FreePort(transport == kTcp ? SOCK_STREAM : SOCK_DGRAM);
    std::atomic<int> serverRunning{1};
    ctrl_server_config serverConfig;
    serverConfig.port = uint16_t(port);
    serverConfig.running = &serverRunning;
    std::thread server([&] {
        if (transport == kTcp) ctrl_server_thread_evpp(&serverConfig);
        else if (transport == kEnet) ctrl_server_thread_enet(&serverConfig);
        else ctrl_server_thread_quicknet(&serverConfig);
    });

    std::atomic<int> enabled{1};
    ctrl_config& config = ctrl_get_config();
    config.servername = "127.0.0.1";
    config.ctrlport = uint32_t(port);
    config.controlEnabled = &enabled;
    ctrl_client_tcp_set_retry_interval(100);
    auto result = std::make_shared<ctrl_start_result>();
    std::thread client([&] {
        if (transport == kTcp) ctrl_client_thread_evpp(&config);
        else if (transport == kEnet) ctrl_client_thread_enet(&config, result.get());
        else ctrl_client_thread_main(CTRL_TRANSPORT_QUICKNET, &config, result);
    });
    while (g_clients.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<Clock::time_point> sent(kMessages);
    for (auto _ : state) {
        g_count = 0;
        for (int i = 0; i < kMessages; ++i) {
            SDL_Event event;
            SDL_zero(event);
            event.type = SDL_KEYUP;
            event.key.state = SDL_RELEASED;
            event.key.keysym.scancode = SDL_SCANCODE_A;
            event.key.keysym.sym = kFirstKey + i;
            sent[size_t(i)] = Clock::now();
            ProcessEvent(event);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (g_count.load() < kMessages && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<double> us;
    for (int i = 0; i < kMessages; ++i)
        if (g_arrived[size_t(i)] >= sent[size_t(i)])
            us.push_back(std::chrono::duration<double, std::micro>(g_arrived[size_t(i)] - sent[size_t(i)]).count());
    std::sort(us.begin(), us.end());
    state.counters["received"] = double(us.size());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }

    enabled = 0;
    ctrl_client_wakeup();
    client.join();
    serverRunning = 0;
    ctrl_server_wakeup();
    server.join();
    std::fill(g_arrived.begin(), g_arrived.end(), Clock::time_point());
}
BENCHMARK_CAPTURE(BM_ControlInputLatency, tcp, kTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlInputLatency, enet, kEnet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlInputLatency, quicknet, kQuicknet)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
