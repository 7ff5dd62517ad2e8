// Control messages over a poor link: the client talks to the host-side
// server through a relay on 127.0.0.1 that delays every datagram or stream
// chunk by 15 ms +- 3 ms (30 ms round trip with jitter, so datagrams may
// overtake one another; a stream keeps its order) and, for QuickNet and
// ENet, drops 5 % of the datagrams each way. TCP goes through a relay of
// the stream with the same delay and no loss: a relay in user space sees
// the bytes, not the segments, so it cannot drop any. Each row sends
// kMessages 100-byte messages from `ctrl_client_sendmsg` to the server's
// handler, at least 3 ms apart, in turns with its floor: bare sockets of
// the same kind through a second relay of the same settings. The relay counts what it takes
// in each way after the warm-up: payload bytes (headers not counted), and
// datagrams (UDP; dropped ones included, they were on the wire) or the
// segments of the client's own TCP connection to the relay (TCP_INFO of the
// relay's end, data and acks alike).
#include <linux/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "control_bench.h"
#include "control/channel/ctrl_queue.h"

namespace {

using namespace control_bench;

constexpr int kMessageSize = 100;
constexpr auto kSpacing = std::chrono::milliseconds(3);
constexpr int kOneWayMs = 15;
constexpr int kJitterMs = 3;

// What is held back: bytes due at a time, for a socket and an address.
struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

// What the relay took in, both ways.
struct Counts {
    Carried up, down;
};

// Threads: the relay's thread owns the sockets and the held bytes; the
// counters are atomics the benchmark thread reads through Snapshot, which
// also asks the kernel about the client connection while it stands.
class Relay {
public:
    Relay(Transport transport, uint16_t serverPort, double loss)
        : transport_(transport), server_(serverPort), loss_(loss)
    {
    }
    ~Relay() { Stop(); }

    // The port clients connect or send to.
    uint16_t Start()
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
        thread_ = std::thread([this] { Run(); });
        return port_;
    }
    void Stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : {listen_, front_, back_, clientConn_.load(), serverConn_})
            if (fd >= 0) close(fd);
        listen_ = front_ = back_ = clientConn_ = serverConn_ = -1;
    }
    Counts Snapshot() const
    {
        Counts c;
        c.up.bytes = upBytes_;
        c.down.bytes = downBytes_;
        c.up.units = upDatagrams_;
        c.down.units = downDatagrams_;
        const int conn = clientConn_;
        if (transport_ == kTcp && conn >= 0) {
            tcp_info info{};
            socklen_t size = sizeof info;
            if (getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
                c.up.units = info.tcpi_segs_in;
                c.down.units = info.tcpi_segs_out;
            }
        }
        return c;
    }

private:
    void Schedule(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, Clock::time_point* lastDue)
    {
        if (transport_ != kTcp && uniform_(rng_) < loss_) return;
        const int jitterUs = int(uniform_(rng_) * 2 * kJitterMs * 1000) - kJitterMs * 1000;
        Clock::time_point due = Clock::now() + std::chrono::microseconds(kOneWayMs * 1000 + jitterUs);
        // A stream keeps its order.
        if (lastDue) {
            due = std::max(due, *lastDue);
            *lastDue = due;
        }
        held_.emplace(due, Pending{fd, to, std::vector<uint8_t>(data, data + size)});
    }

    void Release()
    {
        const auto now = Clock::now();
        while (!held_.empty() && held_.begin()->first <= now) {
            Pending& p = held_.begin()->second;
            if (transport_ == kTcp) send(p.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
            else sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to);
            held_.erase(held_.begin());
        }
    }

    void Run()
    {
        uint8_t buf[65536];
        sockaddr_in client{};
        const sockaddr_in server = Loopback(server_);
        Clock::time_point upDue, downDue;
        while (running_) {
            Release();
            // Sleep until the next bytes fall due (not a whole tick later),
            // or input comes; at most 20 ms, to see the stop.
            Clock::duration wait = std::chrono::milliseconds(20);
            if (!held_.empty())
                wait = std::min(wait, std::max(Clock::duration(0), held_.begin()->first - Clock::now()));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
            std::vector<pollfd> fds;
            if (transport_ == kTcp) {
                if (clientConn_ < 0) fds.push_back({listen_, POLLIN, 0});
                if (clientConn_ >= 0) fds.push_back({clientConn_, POLLIN, 0});
                if (serverConn_ >= 0) fds.push_back({serverConn_, POLLIN, 0});
            } else {
                fds.push_back({front_, POLLIN, 0});
                fds.push_back({back_, POLLIN, 0});
            }
            if (ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (p.fd == listen_) {
                    const int conn = accept(listen_, nullptr, nullptr);
                    serverConn_ = socket(AF_INET, SOCK_STREAM, 0);
                    if (connect(serverConn_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
                        // The server is not listening yet: the client sees a
                        // loss and connects again.
                        close(conn);
                        close(serverConn_);
                        serverConn_ = -1;
                        continue;
                    }
                    clientConn_ = conn;
                } else if (transport_ == kTcp) {
                    const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                    const bool up = p.fd == clientConn_;
                    if (n <= 0) {
                        // One end went away: so does the other, and a new client may come.
                        close(clientConn_.exchange(-1));
                        close(serverConn_);
                        serverConn_ = -1;
                        held_.clear();
                        break;
                    }
                    (up ? upBytes_ : downBytes_) += n;
                    Schedule(up ? serverConn_ : clientConn_.load(), server, buf, size_t(n), up ? &upDue : &downDue);
                } else {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n;
                    while ((n = recvfrom(p.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                         &len)) >= 0) {
                        const bool up = p.fd == front_;
                        (up ? upBytes_ : downBytes_) += n;
                        (up ? upDatagrams_ : downDatagrams_)++;
                        if (up) client = from;
                        Schedule(up ? back_ : front_, up ? server : client, buf, size_t(n), nullptr);
                        len = sizeof from;
                    }
                }
            }
        }
    }

    Transport transport_;
    uint16_t server_;
    double loss_;
    uint16_t port_ = 0;
    int listen_ = -1, front_ = -1, back_ = -1, serverConn_ = -1;
    std::atomic<int> clientConn_{-1};
    std::atomic<long long> upBytes_{0}, downBytes_{0}, upDatagrams_{0}, downDatagrams_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::multimap<Clock::time_point, Pending> held_;
    std::mt19937 rng_{12345};
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

void BM_ControlRelay(benchmark::State& state, Transport transport, double loss)
{
    Row row;
    row.transport = transport;
    char link[64];
    std::snprintf(link, sizeof link, "relay %d ms rtt, %d %% loss", 2 * kOneWayMs, int(loss * 100 + 0.5));
    row.link = link;
    row.messageSize = kMessageSize;
    FloorProbe probe(SocketType(transport), kMessageSize);
    Relay floorRelay(transport, probe.port(), loss);
    probe.Open(floorRelay.Start(), transport != kTcp && loss > 0);
    Session session(transport);
    Relay relay(transport, session.serverPort(), loss);
    if (!session.Connect(relay.Start())) {
        Fail(state, row, "the server saw no client");
        return;
    }
    const Stream messages{&ServerArrivals(), false, [](uint32_t seq) {
                              uint8_t message[kMessageSize] = {0, kMessageSize, kBenchMessageType, 0};
                              std::memcpy(message + 8, &seq, sizeof seq);
                              ctrl_client_sendmsg(message, sizeof message);
                          }};
    Counts before;
    for (auto _ : state) {
        const std::vector<Latency> latency = Measure({messages, probe.stream()}, kMessages, kSpacing,
                                                     std::chrono::seconds(5), [&] { before = relay.Snapshot(); });
        row.run = latency[0];
        row.floor = latency[1];
    }
    const Counts after = relay.Snapshot();
    // The ends first, so that neither sees the relay go away.
    session.Stop();
    relay.Stop();
    row.carried = true;
    row.up = {after.up.bytes - before.up.bytes, after.up.units - before.up.units};
    row.down = {after.down.bytes - before.down.bytes, after.down.units - before.down.units};
    Report(state, row);
}
// TCP's relay cannot drop: its row is the delay alone. The UDP transports
// have that row too, beside TCP's, and the 5 % one.
BENCHMARK_CAPTURE(BM_ControlRelay, tcp_loss0, kTcp, 0.0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlRelay, enet_loss0, kEnet, 0.0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlRelay, enet_loss5, kEnet, 0.05)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlRelay, quicknet_loss0, kQuicknet, 0.0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ControlRelay, quicknet_loss5, kQuicknet, 0.05)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
