/*
 * Runs the control-latency benchmark's shared machinery and its main. A Session runs a host-side
 * control server of one transport on its own thread and, after Connect, the control client; the
 * server's OnServerMessage callback stamps arrival times by sequence number into ServerArrivals. A
 * FloorProbe does the same for two bare sockets, with its receiver thread stamping its own
 * Recorder. Measure warms a set of Streams up, resets their recorders, sends the measured numbers
 * in turn, and Summarize turns send times and arrivals into median and p99. Report and Fail add to
 * g_rows or g_unmeasured under g_rowsLock; main prints the sorted table after google-benchmark
 * finishes and exits 1 when Failures returns any line.
 */
#include "control_bench.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_tcp_client.h"
#include "control/transport/ctrl_drivers.h"
#include "state/ctrl_vocabulary.h"
#include "hostside/ctrl_server_enet.h"
#include "hostside/ctrl_server_quicknet.h"
#include "hostside/ctrl_tcp_server.h"

namespace control_bench {

namespace {

// Uses the same steady clock as the send times in Summarize, so the difference between the two is
// a latency.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The number of clients the server has reported. Each Session resets it, and Connect polls it.
std::atomic<int> g_clients{0};

// Server thread: key messages carry their number in the key code, the
// benchmark's own messages at byte 8.
void OnServerMessage(const uint8_t* message, int length)
{
    if (length >= SDLMSG_KEY_SIZE && message[2] == SDL_EVENT_MSGTYPE_KEY_C2S) {
        // The key code sits big-endian in bytes 9..12, so key 0x10005 records number 5. A code
        // below kFirstKey wraps to a huge number, which Record drops as out of range.
        const uint32_t key =
            uint32_t(message[9]) << 24 | uint32_t(message[10]) << 16 | uint32_t(message[11]) << 8 | message[12];
        ServerArrivals().Record(key - uint32_t(kFirstKey));
    } else if (length >= 12 && message[2] == kBenchMessageType) {
        uint32_t seq;
        // length >= 12 guarantees that bytes 8..11 exist. The number is copied in host order, just
        // as the senders write it.
        std::memcpy(&seq, message + 8, sizeof seq);
        ServerArrivals().Record(seq);
    }
}

// An arrival of 0 means the number never arrived, so it is left out: received counts arrivals and
// sent counts all. With 3000 samples the median is index 1500 and the p99 is index 2970; with 4
// samples the median is index 2, the upper middle.
Latency Summarize(const Recorder& recorder, const std::vector<Clock::time_point>& sent)
{
    Latency latency;
    latency.sent = int(sent.size());
    std::vector<double> ms;
    for (size_t i = 0; i < sent.size(); ++i) {
        const int64_t arrived = recorder.ArrivedNs(int(i));
        if (arrived == 0) continue;
        const int64_t sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sent[i].time_since_epoch()).count();
        ms.push_back(double(arrived - sentNs) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    latency.received = int(ms.size());
    if (!ms.empty()) {
        latency.medianMs = ms[ms.size() / 2];
        latency.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return latency;
}

std::mutex g_rowsLock;
std::vector<Row> g_rows;                // guarded by g_rowsLock
// Each entry is the line that Failures prints after "not measured: ".
std::vector<std::string> g_unmeasured;  // guarded by g_rowsLock: "TRANSPORT LINK: why"

// The control channel's log lines, with CG_BENCH_LOG set.
void LogToStderr(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// The one-minute load average; it stays 0 if getloadavg writes nothing.
double LoadNow()
{
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    return load[0];
}

}  // namespace

const char* TransportName(Transport transport)
{
    // Any value other than kTcp or kEnet is named quicknet.
    return transport == kTcp ? "tcp" : transport == kEnet ? "enet" : "quicknet";
}

int SocketType(Transport transport) { return transport == kTcp ? SOCK_STREAM : SOCK_DGRAM; }

// Reset zeroes the new slots, because 0 is the "not arrived" mark that ArrivedNs, Any and
// Summarize test for.
Recorder::Recorder(int capacity) : capacity_(capacity), slots_(new std::atomic<int64_t>[size_t(capacity)]) { Reset(); }

// Numbers at or beyond capacity are dropped. The exchange from 0 stores only the first arrival, so
// a duplicate of an earlier number fails the exchange and changes nothing.
void Recorder::Record(uint32_t seq)
{
    if (seq >= uint32_t(capacity_)) return;
    int64_t expected = 0;
    slots_[seq].compare_exchange_strong(expected, NowNs(), std::memory_order_acq_rel);
}

void Recorder::Reset()
{
    for (int i = 0; i < capacity_; ++i) slots_[size_t(i)].store(0, std::memory_order_relaxed);
}

// The range is clipped at capacity, so an end beyond it reads no slot past the array.
bool Recorder::Any(int from, int to) const
{
    for (int i = from; i < to && i < capacity_; ++i)
        if (ArrivedNs(i) != 0) return true;
    return false;
}

// Advances past a number only once it has arrived and polls every 500 µs otherwise. With a bound
// that is zero or negative, it returns false at the first missing number, or true if every number
// has already arrived.
bool Recorder::WaitFor(int from, int to, Clock::duration bound) const
{
    const auto deadline = Clock::now() + bound;
    for (int i = from; i < to;) {
        if (ArrivedNs(i) != 0) {
            ++i;
            continue;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

std::vector<Latency> Measure(const std::vector<Stream>& streams, int count, Clock::duration spacing,
                             Clock::duration bound, const std::function<void()>& afterWarmup)
{
    const size_t n = streams.size();
    // With spacing of 10 ms and 2 streams, the slot is 5 ms: sends alternate 0, 1, 0, 1 at 5 ms
    // steps, so each stream's messages are 10 ms apart.
    const Clock::duration slot = spacing / int(n);
    // A late wake-up on a loaded machine never sends two back to back: each
    // send waits a slot after the one before it actually left.
    Clock::time_point last = Clock::now();
    auto spaced = [&](int messages, uint32_t first, std::vector<std::vector<Clock::time_point>>& sent) {
        for (int i = 0; i < messages; ++i) {
            for (size_t k = 0; k < n; ++k) {
                std::this_thread::sleep_until(last + slot);
                last = Clock::now();
                sent[k][size_t(i)] = last;
                streams[k].send(first + uint32_t(i));
            }
        }
    };
    // A stream that may lose messages (a bare datagram floor on a lossy
    // link) gets what arrived while the others were waited for, and a grace.
    auto waitAll = [&](int from, int to) {
        // The non-lossy streams share one deadline, each waiting only for the time left, so
        // together they wait at most bound. The results are ignored: a missing arrival shows up as
        // a loss in Summarize.
        const auto deadline = Clock::now() + bound;
        for (const Stream& s : streams)
            if (!s.lossy) s.recorder->WaitFor(from, to, deadline - Clock::now());
        for (const Stream& s : streams)
            if (s.lossy) s.recorder->WaitFor(from, to, std::chrono::milliseconds(100));
    };
    // Warm-up: a transport may drop what was queued before it connected, so
    // one message of each stream goes every 20 ms until every stream has
    // carried one; then kWarmup more at the spacing, waited for.
    std::vector<std::vector<Clock::time_point>> warm(n, std::vector<Clock::time_point>(1));
    for (const Stream& s : streams) s.recorder->Reset();
    // Warm-up numbers start at count, so they never collide with the measured 0..count-1.
    uint32_t seq = uint32_t(count);
    // True once every stream has recorded at least one warm-up number in [count, seq).
    const auto settled = [&] {
        for (const Stream& s : streams)
            if (!s.recorder->Any(count, int(seq))) return false;
        return true;
    };
    const auto settleBy = Clock::now() + bound;
    // With count = 3000, settling sends numbers 3000..3549 at most (550 numbers), and the 50 after
    // them reach at most 3599, inside the recorder capacity of kMessages + kWarmupMax = 3600.
    // Settling also stops as soon as the streams are settled or bound has passed.
    while (seq < uint32_t(count + kWarmupMax - kWarmup) && !settled() && Clock::now() < settleBy) {
        spaced(1, seq++, warm);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Warm-up send times are never summarized; they exist only because spaced needs somewhere to
    // write.
    warm.assign(n, std::vector<Clock::time_point>(kWarmup));
    spaced(kWarmup, seq, warm);
    waitAll(int(seq), int(seq) + kWarmup);
    if (afterWarmup) afterWarmup();
    // Clears the warm-up arrivals so that each measured number starts unrecorded.
    for (const Stream& s : streams) s.recorder->Reset();
    std::vector<std::vector<Clock::time_point>> sent(n, std::vector<Clock::time_point>(size_t(count)));
    spaced(count, 0, sent);
    waitAll(0, count);
    std::vector<Latency> result;
    // One Latency per stream, in the same order as streams.
    for (size_t k = 0; k < n; ++k) result.push_back(Summarize(*streams[k].recorder, sent[k]));
    return result;
}

Recorder& ServerArrivals()
{
    // A function-local static, built once on first use and shared by every Session. Its capacity
    // covers the measured numbers and the warm-up numbers.
    static Recorder recorder(kMessages + kWarmupMax);
    return recorder;
}

Session::Session(Transport transport) : transport_(transport), port_(FreePort(SocketType(transport)))
{
    // The static makes both queue initialisations run once per process; if either fails, the
    // process aborts.
    static const bool queues = ctrl_client_queue_init(0x50000, 516) >= 0 && ctrl_server_queue_init(0x50000, 516) >= 0;
    if (!queues) std::abort();
    // These callbacks and g_clients are process-wide, so two Sessions alive at the same time would
    // share them.
    ctrl_server_set_replay_callback(OnServerMessage);
    ctrl_server_set_new_client_callback([] { g_clients++; });
    ctrl_server_tcp_set_hooks(CtrlServerTcpHooks());
    ctrl_client_tcp_set_retry_interval(100);
    // Reset before the server thread starts, so Connect counts only clients of this server.
    g_clients = 0;
    serverConfig_.port = port_;
    // Stop sets serverRunning_ to 0 through this pointer.
    serverConfig_.running = &serverRunning_;
    server_ = std::thread([this] {
        if (transport_ == kTcp) ctrl_server_thread_evpp(&serverConfig_);
        else if (transport_ == kEnet) ctrl_server_thread_enet(&serverConfig_);
        else ctrl_server_thread_quicknet(&serverConfig_);
    });
}

// Fills the process-wide control config that the client thread reads. The shared result stays
// alive for the thread after this returns. Connect then polls g_clients every 2 ms for up to 10 s.
bool Session::Connect(uint16_t port)
{
    ctrl_config& config = ctrl_get_config();
    config.servername = "127.0.0.1";
    config.ctrlport = port;
    config.controlEnabled = &enabled_;
    const int code = transport_ == kTcp    ? CTRL_TRANSPORT_TCP
                     : transport_ == kEnet ? CTRL_TRANSPORT_ENET
                                           : CTRL_TRANSPORT_QUICKNET;
    auto result = std::make_shared<ctrl_start_result>();
    client_ = std::thread([code, &config, result] { ctrl_client_thread_main(code, &config, result); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (g_clients.load() == 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// enabled_ is cleared before the wakeup so the woken client thread sees it. The joinable checks
// make a second call, such as the destructor's after an explicit Stop, do nothing.
void Session::Stop()
{
    enabled_ = 0;
    if (client_.joinable()) {
        ctrl_client_wakeup();
        client_.join();
    }
    serverRunning_ = 0;
    if (server_.joinable()) {
        ctrl_server_wakeup();
        server_.join();
    }
}

// Members are initialised in declaration order, and listenFd_ is declared before port_, so PortOf
// reads the socket that has already been bound.
FloorProbe::FloorProbe(int type, int size)
    : type_(type),
      size_(size),
      listenFd_(BoundSocket(type, 0)),
      port_(PortOf(listenFd_)),
      message_(size_t(size), 0),
      recorder_(kMessages + kWarmupMax)
{
    // A backlog of 1: the receiver accepts a single connection.
    if (type_ == SOCK_STREAM) listen(listenFd_, 1);
}

// Receive checks stop_ after each poll of at most 20 ms, so the join returns. The sockets are
// closed only after the join, so the receiver never uses a closed descriptor.
FloorProbe::~FloorProbe()
{
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
    if (sendFd_ >= 0) close(sendFd_);
    close(listenFd_);
}

void FloorProbe::Open(uint16_t to, bool lossy)
{
    lossy_ = lossy;
    // Started before the connect, so the accept is already being polled; until it runs, the listen
    // backlog holds the connection.
    receiver_ = std::thread([this] { Receive(); });
    to_ = Loopback(to);
    sendFd_ = socket(AF_INET, type_, 0);
    if (type_ == SOCK_STREAM) {
        int one = 1;
        setsockopt(sendFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connect(sendFd_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
}

// The lambda captures this, so the Stream must not outlive the probe. Every send reuses message_:
// the number goes into the first four bytes in host order, and the rest stays zero.
Stream FloorProbe::stream()
{
    // A datagram floor on a lossy link loses what the link drops.
    return Stream{&recorder_, lossy_, [this](uint32_t seq) {
                      std::memcpy(message_.data(), &seq, sizeof seq);
                      if (type_ == SOCK_STREAM) send(sendFd_, message_.data(), message_.size(), MSG_NOSIGNAL);
                      else
                          sendto(sendFd_, message_.data(), message_.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                                 sizeof to_);
                  }};
}

void FloorProbe::Receive()
{
    int fd = listenFd_;
    if (type_ == SOCK_STREAM) {
        pollfd p{listenFd_, POLLIN, 0};
        // Polls for the one connection 20 ms at a time so that stop_ can end the wait.
        while (!stop_ && poll(&p, 1, 20) <= 0) {
        }
        if (stop_) return;
        fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
    }
    std::vector<uint8_t> pending;
    uint8_t buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A closed peer or a receive error ends the receiver.
        if (n <= 0) break;
        uint32_t seq;
        if (type_ == SOCK_DGRAM) {
            // Each datagram is one message; one shorter than four bytes is ignored.
            if (n >= 4) std::memcpy(&seq, buf, sizeof seq), recorder_.Record(seq);
            continue;
        }
        // A stream: every whole message, as its last byte arrives.
        pending.insert(pending.end(), buf, buf + n);
        size_t at = 0;
        // With size 100, a 250-byte read records the messages at offsets 0 and 100, and at becomes
        // 200; the last 50 bytes wait in pending for the next read.
        for (; pending.size() - at >= size_t(size_); at += size_t(size_)) {
            std::memcpy(&seq, pending.data() + at, sizeof seq);
            recorder_.Record(seq);
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
    }
    if (fd != listenFd_) close(fd);
}

void Report(benchmark::State& state, Row row)
{
    // The load is taken at report time, as the row ends.
    row.load1 = LoadNow();
    state.counters["median_ms"] = row.run.medianMs;
    state.counters["p99_ms"] = row.run.p99Ms;
    state.counters["lost"] = row.run.sent - row.run.received;
    state.counters["floor_median_ms"] = row.floor.medianMs;
    state.counters["floor_p99_ms"] = row.floor.p99Ms;
    // Per-message traffic is reported only for relayed rows that sent something, which also keeps
    // n from being 0.
    if (row.carried && row.run.sent > 0) {
        const double n = row.run.sent;
        state.counters["up_B_per_msg"] = double(row.up.bytes) / n;
        state.counters["up_pkts_per_msg"] = double(row.up.units) / n;
        state.counters["down_B_per_msg"] = double(row.down.bytes) / n;
        state.counters["down_pkts_per_msg"] = double(row.down.units) / n;
    }
    std::lock_guard<std::mutex> guard(g_rowsLock);
    g_rows.push_back(row);
}

void Fail(benchmark::State& state, const Row& row, const std::string& why)
{
    // google-benchmark marks the benchmark as errored, and the line is kept for main's failure
    // list.
    state.SkipWithError(why.c_str());
    std::lock_guard<std::mutex> guard(g_rowsLock);
    g_unmeasured.push_back(std::string(TransportName(row.transport)) + " " + row.link + ": " + why);
}

std::vector<std::string> Failures(const std::vector<Row>& rows, const std::vector<std::string>& unmeasured)
{
    std::vector<std::string> lines;
    for (const std::string& u : unmeasured) lines.push_back("not measured: " + u);
    for (const Row& r : rows) {
        const int lost = r.run.sent - r.run.received;
        // Only the run's losses count; the floor's do not. A row that sent nothing fails as "0 of
        // 0 messages lost".
        if (r.run.sent == 0 || lost > 0)
            lines.push_back(std::string(TransportName(r.transport)) + " " + r.link + ": " + std::to_string(lost) +
                            " of " + std::to_string(r.run.sent) + " messages lost");
    }
    return lines;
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
    const int fd = socket(AF_INET, type, 0);
    int one = 1;
    // SO_REUSEADDR must be set before bind to take effect. Port 0 binds a free ephemeral port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Loopback(port);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Binds to port 0, reads the port chosen, and closes the socket again, so the port was free at
// that moment.
uint16_t FreePort(int type)
{
    const int fd = BoundSocket(type, 0);
    const uint16_t port = PortOf(fd);
    close(fd);
    return port;
}

namespace {

void PrintTable(const double (&before)[3], const double (&after)[3])
{
    std::lock_guard<std::mutex> guard(g_rowsLock);
    // Rows sort by transport enum order, then by link, so the table's order does not depend on the
    // order the benchmarks ran.
    std::sort(g_rows.begin(), g_rows.end(), [](const Row& a, const Row& b) {
        return a.transport != b.transport ? a.transport < b.transport : a.link < b.link;
    });
    std::printf(
        "\nControl input latency, entry point to the host-side server's handler (ms); floor: bare sockets,\n"
        "same link, size, spacing and run. Relayed payload per message sent (IP/UDP/TCP headers not counted;\n"
        "for TCP the stream's payload bytes); pkt: UDP datagrams, or TCP segments of the client's connection\n"
        "to the relay (data and acks). TCP has no lossy row: the relay ends the connection and cannot drop a\n"
        "segment, so TCP itself sees a loopback round trip (no Nagle wait, no retransmission shows).\n"
        "Load average 1/5/15 min: %.2f %.2f %.2f before, %.2f %.2f %.2f after.\n\n",
        before[0], before[1], before[2], after[0], after[1], after[2]);
    std::printf("%-9s %-26s %5s %5s %5s %8s %8s %8s %8s %8s %8s %7s %7s %7s %7s %6s\n", "transport", "link", "msg_B",
                "sent", "lost", "median", "p99", "floor_md", "floor_99", "md-floor", "99-floor", "up_B", "up_pkt",
                "down_B", "dn_pkt", "load1");
    for (const Row& r : g_rows) {
        std::printf("%-9s %-26s %5d %5d %5d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f", TransportName(r.transport),
                    r.link.c_str(), r.messageSize, r.run.sent, r.run.sent - r.run.received, r.run.medianMs, r.run.p99Ms,
                    r.floor.medianMs, r.floor.p99Ms, r.run.medianMs - r.floor.medianMs, r.run.p99Ms - r.floor.p99Ms);
        // A dash marks a row that went through no counting relay or sent nothing.
        if (r.carried && r.run.sent > 0) {
            const double n = r.run.sent;
            std::printf(" %7.1f %7.2f %7.1f %7.2f", double(r.up.bytes) / n, double(r.up.units) / n,
                        double(r.down.bytes) / n, double(r.down.units) / n);
        } else {
            std::printf(" %7s %7s %7s %7s", "-", "-", "-", "-");
        }
        std::printf(" %6.2f\n", r.load1);
    }
}

}  // namespace

}  // namespace control_bench

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Arguments that google-benchmark did not consume end the run with exit code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (std::getenv("CG_BENCH_LOG")) ctrl_set_log_function(control_bench::LogToStderr);
    double before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
    // The load is read just before and just after all the benchmarks, to bracket the run.
    getloadavg(before, 3);
    benchmark::RunSpecifiedBenchmarks();
    getloadavg(after, 3);
    control_bench::PrintTable(before, after);
    benchmark::Shutdown();
    // A lost message is no latency: the figures above would leave it out.
    std::vector<std::string> failures;
    {
        std::lock_guard<std::mutex> guard(control_bench::g_rowsLock);
        failures = control_bench::Failures(control_bench::g_rows, control_bench::g_unmeasured);
    }
    // The table on stdout is flushed before the failure lines go to stderr, so the table comes
    // first when both streams share one terminal.
    std::fflush(stdout);
    for (const std::string& line : failures) std::fprintf(stderr, "control latency FAILED: %s\n", line.c_str());
    return failures.empty() ? 0 : 1;
}
