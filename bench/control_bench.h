// What the control-latency benchmarks share (one executable,
// bench_control_latency): the host-side server and control client of one
// transport, the recorder the server's handler writes arrival times into,
// the spaced sender, the link floor of bare sockets, and the table of every
// row that the executable prints after google-benchmark's own output.
//
// A latency is measured from the client's entry point (`ProcessEvent` or
// `ctrl_client_sendmsg`) to the host-side server's message handler, for a
// fixed number of messages, each sent at least the spacing after the one
// before, so that one message queues behind another only where the
// transport holds it. The link floor is the same count of messages of the
// same size and spacing between two bare sockets of the transport's kind
// (UDP datagrams, or a TCP stream with TCP_NODELAY) over the same link, in
// the same run: what no transport can beat on that link.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/channel/ctrl_client.h"
#include "hostside/ctrl_server.h"

namespace control_bench {

using Clock = std::chrono::steady_clock;

enum Transport { kTcp, kEnet, kQuicknet };
const char* TransportName(Transport transport);
// SOCK_STREAM for TCP, SOCK_DGRAM for the others.
int SocketType(Transport transport);

// Messages measured in each row (and in its floor); the warm-up messages
// before them are not counted.
constexpr int kMessages = 3000;
constexpr int kWarmup = 50;
// Numbers above kMessages the warm-up may use.
constexpr int kWarmupMax = 600;
// The 100-byte message type the relay rows send through ctrl_client_sendmsg;
// its sequence number is at byte 8, in host order.
constexpr uint8_t kBenchMessageType = 0x42;
// Key codes of the loopback rows' key events start here so that none is a
// key the event handler treats itself; the code carries the sequence number.
constexpr int kFirstKey = 0x10000;

// Arrival times by sequence number. Written by any thread (the server's
// handler, a floor receiver) and read by the benchmark thread: each slot is
// atomic, so a late arrival never races the summary.
class Recorder {
public:
    explicit Recorder(int capacity);
    // The first arrival of a sequence number counts; others are ignored.
    void Record(uint32_t seq);
    void Reset();
    // True when any number in [from, to) has arrived.
    bool Any(int from, int to) const;
    // Waits until every number in [from, to) has arrived, at most `bound`.
    bool WaitFor(int from, int to, Clock::duration bound) const;
    // Zero when the number has not arrived.
    int64_t ArrivedNs(int seq) const { return slots_[size_t(seq)].load(std::memory_order_acquire); }
    int capacity() const { return capacity_; }

private:
    int capacity_;
    std::unique_ptr<std::atomic<int64_t>[]> slots_;
};

struct Latency {
    int sent = 0;
    int received = 0;
    double medianMs = 0;
    double p99Ms = 0;
};

// One kind of message measured: where its arrivals are recorded and how one
// is sent (`send(seq)`; the time taken just before the call is its send time).
struct Stream {
    Recorder* recorder;
    bool lossy;  // not waited for: what arrives in time counts
    std::function<void(uint32_t seq)> send;
};

// Warms the streams up (numbers `count` upwards, see the definition), calls
// `afterWarmup` (may be null), then sends `count` messages
// (0 ..) of every stream, taking turns, and waits at most `bound` after the
// last for them to arrive. Each send leaves at least spacing / streams after
// the one before, so each stream's messages are at least `spacing` apart and
// the streams see the same machine at the same time. One latency per stream.
std::vector<Latency> Measure(const std::vector<Stream>& streams, int count, Clock::duration spacing,
                             Clock::duration bound, const std::function<void()>& afterWarmup);

// The recorder the host-side server's handler writes into: key messages
// (their key code less kFirstKey) and kBenchMessageType messages.
Recorder& ServerArrivals();

// A host-side control server of one transport on a free port of 127.0.0.1
// and, once Connect is called, the control client (the product's control
// thread body) toward a port of 127.0.0.1. Both stop with the object.
class Session {
public:
    explicit Session(Transport transport);
    ~Session() { Stop(); }
    // Stops the client, then the server; once.
    void Stop();
    uint16_t serverPort() const { return port_; }
    // False when the server saw no client within 10 s.
    bool Connect(uint16_t port);

private:
    Transport transport_;
    uint16_t port_;
    std::atomic<int> serverRunning_{1};
    std::atomic<int> enabled_{1};
    ctrl_server_config serverConfig_;
    std::thread server_, client_;
};

// The floor of one row: two bare sockets of one kind, a receiver on a free
// port of 127.0.0.1 (a datagram socket, or a listening stream socket that
// takes one connection, TCP_NODELAY on the sender) and a sender toward a
// given port: the receiver's own on loopback, or a relay's that forwards to
// it. Messages of `size` bytes carry their number in the first four.
// Threads: Send on the benchmark thread; the receiver thread records.
class FloorProbe {
public:
    FloorProbe(int type, int size);
    ~FloorProbe();
    uint16_t port() const { return port_; }
    // Starts the receiver and points the sender at `to`; a lossy link may
    // drop datagrams.
    void Open(uint16_t to, bool lossy = false);
    Stream stream();

private:
    void Receive();

    int type_;
    int size_;
    int listenFd_;  // the receiver's socket (listening for a stream)
    int sendFd_ = -1;
    bool lossy_ = false;
    uint16_t port_;
    sockaddr_in to_{};
    std::vector<uint8_t> message_;
    Recorder recorder_;
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

// What a relay carried one way: payload bytes, and datagrams (UDP) or
// segments (TCP) on the wire.
struct Carried {
    long long bytes = 0;
    long long units = 0;
};

// One line of the table.
struct Row {
    Transport transport;
    std::string link;
    int messageSize = 0;
    Latency run, floor;
    bool carried = false;  // the link went through a relay that counted
    Carried up, down;      // per message sent
    double load1 = 0;      // one-minute load average as the row ended
};
// Sets the row's counters on the state and keeps it for the table. A row
// whose transport lost a message fails the run (the floor of a lossy link
// may lose its datagrams).
void Report(benchmark::State& state, Row row);
// A row (its transport and link) that could not be measured:
// google-benchmark's error, and the run fails.
void Fail(benchmark::State& state, const Row& row, const std::string& why);
// The lines of the rows that failed, one each: a row that could not be
// measured, or whose transport lost messages. Empty when every row held.
std::vector<std::string> Failures(const std::vector<Row>& rows, const std::vector<std::string>& unmeasured);

// Socket helpers.
sockaddr_in Loopback(uint16_t port);
int BoundSocket(int type, uint16_t port);
uint16_t PortOf(int fd);
uint16_t FreePort(int type);

}  // namespace control_bench
