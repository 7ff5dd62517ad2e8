// Control messages over a poor link: QuickNet and ENet through a UDP relay
// on 127.0.0.1 that drops 5 % of the datagrams each way and delays each by
// 15 ms +- 3 ms (30 ms round trip with jitter, so some datagrams overtake
// others), and TCP through a TCP relay with the same delay but no loss (a
// relay in user space sees the byte stream, not the segments, so it cannot
// drop any). A few thousand 100-byte messages go from the client's send
// queue to the host-side server's handler, 3 ms apart. Reported: median and
// 99th percentile latency, messages lost (not arrived 5 s after the last
// was sent), and the bytes the relay carried both ways per message sent
// (payload of datagrams or of the stream; IP, UDP and TCP headers not
// counted), with datagrams per message for the UDP transports.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "control/transport/ctrl_enet_client.h"
#include "control/channel/ctrl_queue.h"
#include "hostside/ctrl_server.h"
#include "hostside/ctrl_server_enet.h"
#include "hostside/ctrl_server_quicknet.h"
#include "control/transport/ctrl_tcp_client.h"
#include "hostside/ctrl_tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 3000;
constexpr int kMessageSize = 100;
constexpr int kOneWayMs = 15;
constexpr int kJitterMs = 3;
constexpr double kLoss = 0.05;

enum Transport { kTcp, kEnet, kQuicknet };

std::vector<Clock::time_point> g_arrived(kMessages);
std::atomic<int> g_count{0};
std::atomic<int> g_clients{0};

void OnMessage(const uint8_t* message, int length)
{
    if (length != kMessageSize || message[2] != 0x42) return;
    uint32_t seq;
    std::memcpy(&seq, message + 8, sizeof seq);
    if (seq < uint32_t(kMessages) && g_arrived[seq] == Clock::time_point()) {
        g_arrived[seq] = Clock::now();
        g_count++;
    }
}

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int BoundSocket(int type, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

uint16_t FreePort(int type)
{
    int fd = BoundSocket(type, 0);
    uint16_t port = PortOf(fd);
    close(fd);
    return port;
}

// What is held back: bytes due at a time, for a socket and an address.
struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

// The relay's thread is its only user except for the counters, which the
// benchmark reads.
class Relay {
public:
    Relay(Transport transport, uint16_t serverPort) : transport_(transport), server_(serverPort) {}
    ~Relay() { stop(); }

    // The port clients connect or send to.
    uint16_t start()
    {
        if (transport_ == kTcp) {
            listen_ = BoundSocket(SOCK_STREAM, 0);
            listen(listen_, 1);
            port_ = PortOf(listen_);
        } else {
            front_ = BoundSocket(SOCK_DGRAM, 0);
            back_ = BoundSocket(SOCK_DGRAM, 0);
            port_ = PortOf(front_);
        }
        thread_ = std::thread([this] { run(); });
        return port_;
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : {listen_, front_, back_, clientConn_, serverConn_})
            if (fd >= 0) close(fd);
        listen_ = front_ = back_ = clientConn_ = serverConn_ = -1;
    }
    std::atomic<long long> bytes{0}, datagrams{0}, dropped{0};

private:
    void schedule(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, Clock::time_point* lastDue)
    {
        bytes += static_cast<long long>(size);
        datagrams++;
        if (transport_ != kTcp && uniform_(rng_) < kLoss) {
            dropped++;
            return;
        }
        const int jitterUs = int(uniform_(rng_) * 2 * kJitterMs * 1000) - kJitterMs * 1000;
        Clock::time_point due = Clock::now() + std::chrono::microseconds(kOneWayMs * 1000 + jitterUs);
        // A stream keeps its order.
        if (lastDue) {
            due = std::max(due, *lastDue);
            *lastDue = due;
        }
        held_.emplace(due, Pending{fd, to, std::vector<uint8_t>(data, data + size)});
    }

    void run()
    {
        uint8_t buf[65536];
        sockaddr_in client{};
        const sockaddr_in server = Loopback(server_);
        Clock::time_point upDue, downDue;
        while (running_) {
            const auto now = Clock::now();
            while (!held_.empty() && held_.begin()->first <= now) {
                Pending& p = held_.begin()->second;
                if (transport_ == kTcp) send(p.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
                else sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
                held_.erase(held_.begin());
            }
            int waitMs = 1;
            std::vector<pollfd> fds;
            if (transport_ == kTcp) {
                if (clientConn_ < 0) fds.push_back({listen_, POLLIN, 0});
                if (clientConn_ >= 0) fds.push_back({clientConn_, POLLIN, 0});
                if (serverConn_ >= 0) fds.push_back({serverConn_, POLLIN, 0});
            } else {
                fds.push_back({front_, POLLIN, 0});
                fds.push_back({back_, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), waitMs) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP))) continue;
                if (p.fd == listen_) {
                    clientConn_ = accept(listen_, nullptr, nullptr);
                    serverConn_ = socket(AF_INET, SOCK_STREAM, 0);
                    connect(serverConn_, reinterpret_cast<const sockaddr*>(&server), sizeof server);
                } else if (transport_ == kTcp) {
                    ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                    if (n <= 0) continue;
                    const bool up = p.fd == clientConn_;
                    schedule(up ? serverConn_ : clientConn_, server, buf, size_t(n), up ? &upDue : &downDue);
                } else {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n;
                    while ((n = recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                         &len)) >= 0) {
                        if (p.fd == front_) {
                            client = from;
                            schedule(back_, server, buf, size_t(n), nullptr);
                        } else {
                            schedule(front_, client, buf, size_t(n), nullptr);
                        }
                        len = sizeof from;
                    }
                }
            }
        }
    }

    Transport transport_;
    uint16_t server_;
    uint16_t port_ = 0;
    int listen_ = -1, front_ = -1, back_ = -1, clientConn_ = -1, serverConn_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::multimap<Clock::time_point, Pending> held_;
    std::mt19937 rng_{12345};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

void BM_ControlLossyLink(benchmark::State& state, Transport transport)
{
    static const bool queues = ctrl_client_queue_init(0x50000, 516) >= 0 && ctrl_server_queue_init(0x50000, 516) >= 0;
    if (!queues) {
        state.SkipWithError("no control queues");
        return;
    }
    ctrl_server_set_replay_callback([](const uint8_t* m, int n) { OnMessage(m, n); });
    ctrl_server_set_new_client_callback([] { g_clients++; });
    ctrl_server_tcp_set_hooks(CtrlServerTcpHooks());
    g_clients = 0;
    g_count = 0;
    std::fill(g_arrived.begin(), g_arrived.end(), Clock::time_point());

    const uint16_t serverPort = FreePort(transport == kTcp ? SOCK_STREAM : SOCK_DGRAM);
    std::atomic<int> serverRunning{1};
    ctrl_server_config serverConfig;
    serverConfig.port = serverPort;
    serverConfig.running = &serverRunning;
    std::thread server([&] {
        if (transport == kTcp) ctrl_server_thread_evpp(&serverConfig);
        else if (transport == kEnet) ctrl_server_thread_enet(&serverConfig);
        else ctrl_server_thread_quicknet(&serverConfig);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Relay relay(transport, serverPort);
    const uint16_t relayPort = relay.start();

    std::atomic<int> enabled{1};
    ctrl_config& config = ctrl_get_config();
    config.servername = "127.0.0.1";
    config.ctrlport = relayPort;
    config.controlEnabled = &enabled;
    ctrl_client_tcp_set_retry_interval(100);
    auto result = std::make_shared<ctrl_start_result>();
    std::thread client([&] {
        if (transport == kTcp) ctrl_client_thread_evpp(&config);
        else if (transport == kEnet) ctrl_client_thread_enet(&config, result.get());
        else ctrl_client_thread_main(CTRL_TRANSPORT_QUICKNET, &config, result);
    });
    while (g_clients.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const long long bytesBefore = relay.bytes, datagramsBefore = relay.datagrams;
    std::vector<Clock::time_point> sent(kMessages);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            uint8_t message[kMessageSize] = {0, kMessageSize, 0x42, 0};
            uint32_t seq = uint32_t(i);
            std::memcpy(message + 8, &seq, sizeof seq);
            sent[size_t(i)] = Clock::now();
            ctrl_client_sendmsg(message, sizeof message);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (g_count.load() < kMessages && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    enabled = 0;
    ctrl_client_wakeup();
    client.join();
    serverRunning = 0;
    ctrl_server_wakeup();
    server.join();
    relay.stop();

    std::vector<double> ms;
    for (int i = 0; i < kMessages; ++i)
        if (g_arrived[size_t(i)] != Clock::time_point())
            ms.push_back(std::chrono::duration<double, std::milli>(g_arrived[size_t(i)] - sent[size_t(i)]).count());
    std::sort(ms.begin(), ms.end());
    state.counters["lost"] = double(kMessages - int(ms.size()));
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    }
    state.counters["bytes_per_msg"] = double(relay.bytes - bytesBefore) / kMessages;
    if (transport != kTcp) state.counters["datagrams_per_msg"] = double(relay.datagrams - datagramsBefore) / kMessages;
}
BENCHMARK_CAPTURE(BM_ControlLossyLink, quicknet, kQuicknet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlLossyLink, enet, kEnet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlLossyLink, tcp_no_loss, kTcp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
