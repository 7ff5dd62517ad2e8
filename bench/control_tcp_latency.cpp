// Control-channel latency over TCP on 127.0.0.1: from `ctrl_client_sendmsg`
// of a 19-byte key message to its arrival in the host-side TCP control
// server's handler, through the client send queue, the TCP client thread,
// the kernel and both event loops. Messages go out 1 ms apart so that the
// figure is the latency of one input, not a queue's. Median and 99th
// percentile in microseconds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "control/ctrl_queue.h"
#include "control/ctrl_tcp_client.h"
#include "control/ctrl_tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 3000;

std::vector<Clock::time_point> g_arrived(kMessages);
std::atomic<int> g_count{0};
std::atomic<int> g_clients{0};

void OnMessage(void* message, int length)
{
    // The sequence number sits at bytes 8 to 11, so a message shorter than 12 bytes is neither
    // timed nor counted; a sequence of kMessages or more is counted but not timed.
    if (length < 12) return;
    uint32_t seq;
    std::memcpy(&seq, static_cast<uint8_t*>(message) + 8, sizeof seq);
    if (seq < uint32_t(kMessages)) g_arrived[seq] = Clock::now();
    g_count++;
}

// Binding with port 0 lets the kernel pick an unused loopback port; it is read back and the socket
// closed, so the server can bind that number afterwards.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void BM_ControlTcpLatency(benchmark::State& state)
{
    ctrl_client_queue_init(0x50000, 516);
    ctrl_server_queue_init(0x50000, 516);
    CtrlServerTcpHooks hooks;
    // The hooks are set before the server thread starts, so the first client and the first message
    // already reach them.
    hooks.replay = OnMessage;
    hooks.newClient = [] { g_clients++; };
    ctrl_server_tcp_set_hooks(hooks);

    const int port = FreePort();
    // The server thread holds this flag and serverConfig by reference, so it must be joined before
    // this function returns, as it is at the end.
    std::atomic<int> serverRunning{1};
    ctrl_server_config serverConfig;
    serverConfig.port = uint16_t(port);
    serverConfig.running = &serverRunning;
    std::thread server([&] { ctrl_server_thread_evpp(&serverConfig); });

    std::atomic<int> enabled{1};
    ctrl_config& config = ctrl_get_config();
    config.servername = "127.0.0.1";
    config.ctrlport = uint32_t(port);
    config.controlEnabled = &enabled;
    ctrl_client_tcp_set_retry_interval(100);
    std::thread client([&] { ctrl_client_thread_evpp(&config); });
    while (g_clients.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<Clock::time_point> sent(kMessages);
    for (auto _ : state) {
        g_count = 0;
        for (int i = 0; i < kMessages; ++i) {
            // Bytes 0 to 3 form the header, with the second byte equal to the length, 19; the
            // sequence number goes at byte 8, where OnMessage reads it.
            uint8_t key[19] = {0, 19, 1, 0};
            uint32_t seq = uint32_t(i);
            std::memcpy(key + 8, &seq, sizeof seq);
            // The stamp is taken before ctrl_client_sendmsg, so each figure includes the client's
            // queueing.
            sent[size_t(i)] = Clock::now();
            ctrl_client_sendmsg(key, sizeof key);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (g_count.load() < kMessages) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<double> us;
    for (int i = 0; i < kMessages; ++i)
        us.push_back(std::chrono::duration<double, std::micro>(g_arrived[size_t(i)] - sent[size_t(i)]).count());
    std::sort(us.begin(), us.end());
    // With 3000 samples the median is index 1500 and the p99 is index 2970, leaving 30 samples at
    // or above it.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];

    // The client stops first: the flag is cleared, then the wakeup lets its loop see it; the
    // server follows in the same order.
    enabled = 0;
    ctrl_client_wakeup();
    client.join();
    serverRunning = 0;
    ctrl_server_wakeup();
    server.join();
}
BENCHMARK(BM_ControlTcpLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
