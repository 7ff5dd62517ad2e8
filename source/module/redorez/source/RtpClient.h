// Client end of the media stream: announces itself to the media server and
// keeps the announcement alive, tracks the transport sequence numbers of the
// incoming datagrams in a ring, asks for missing ones again, reads them in
// batches into reused packet slots, hands every media datagram, its headers
// parsed once, to its user (a sink called from poll, or a queue read by
// receive*) and reports the link quality every 200 ms.
//
// Who the sender is, its SenderWatch decides (see SenderWatch.h): a datagram
// the sender followed cannot have sent is held as a candidate, never
// delivered; a candidate becomes the sender only on evidence one stray or a
// short burst cannot give, at most once a second, and its user is told
// through the start-over hook before the candidate's datagrams are
// delivered. A consumer that keeps refusing what is delivered says so with
// stream_refused. A wake signal ends poll's wait (the program's stop).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "source/QualityAnalyzer.h"
#include "source/RtpPacket.h"
#include "source/RtpSocket.h"
#include "source/SenderWatch.h"
#include "system/byte_array.h"
#include "system/critical_section.h"
#include "system/system_timing.h"
#include "network/trace.h"
#include "network/WakeSignal.h"

namespace LunaLight {

// Threads: one owner thread (the media receive thread) connects, polls,
// sets options and closes; the queue readers (receive*, queued) may run on
// any thread; a sink and the start-over hook are called on the owner thread
// inside poll, under _recv_lock; the wake signal is raised from any thread.
// Lock order: _recv_lock, then _queue_lock or _send_lock inside it (poll
// delivers and sends requests, reports and keep-alives while it holds the
// receive lock); the socket's own locks come last. close takes _queue_lock
// alone.
class RtpClient {
public:
    // option ids
    enum {
        OPTION_REQUESTS = 0x8001,
        OPTION_REPEAT = 0x8002,
        OPTION_REPORT_INTERVAL = 0x8003,
    };

    struct Stats {
        uint32_t interval = 0;
        uint64_t lost = 0;
        uint64_t received = 0;
        uint64_t saved = 0;
        uint64_t socket_packets = 0;
        uint64_t socket_bytes = 0;
        uint64_t socket_wire_bytes = 0;
        uint32_t rtt = 0;
        uint32_t lost_rate = 0;
        uint32_t save_rate = 0;
        uint32_t bandwidth = 0;
    };

    // Datagrams one poll call reads at most: the rest waits for the next
    // call, so that a flood cannot hold off the keep-alive and the reports.
    static constexpr int POLL_BUDGET = 256;
    // Delivered datagrams kept for a reader that does not keep up; the
    // ones past it are dropped and counted (about 10 MB of video).
    static constexpr size_t QUEUE_LIMIT = 8192;
    // Who sends the stream: SenderWatch's limits, named here as well.
    static constexpr int AHEAD_TAKEN = SenderWatch::AHEAD_TAKEN;
    static constexpr int CANDIDATE_RUNS = SenderWatch::CANDIDATE_RUNS;
    static constexpr int CONFIRM_RUN = SenderWatch::CONFIRM_RUN;
    static constexpr uint32_t JUMP_SPREAD_MS = SenderWatch::JUMP_SPREAD_MS;
    static constexpr uint32_t START_OVER_MIN_MS = SenderWatch::START_OVER_MIN_MS;
    static constexpr size_t HELD_MAX = SenderWatch::HELD_MAX;
    static constexpr uint32_t QUIET_MIN_MS = SenderWatch::QUIET_MIN_MS;
    static constexpr uint32_t QUIET_MAX_MS = SenderWatch::QUIET_MAX_MS;
    static constexpr uint32_t QUIET_GAP_FACTOR = SenderWatch::QUIET_GAP_FACTOR;
    static constexpr uint32_t PACE_WINDOW_MS = SenderWatch::PACE_WINDOW_MS;
    // The keep-alive's period until the host answers, and after.
    static constexpr uint32_t KEEPALIVE_FIRST_MS = 250;
    static constexpr uint32_t KEEPALIVE_MS = 2500;
    // Datagrams one system call reads at most (recvmmsg).
    static constexpr int RECV_BATCH = 64;
    // The largest datagram taken: the largest a host sends. A longer one
    // is dropped and counted (oversized), with one log line per connect.
    static constexpr int DATAGRAM_MAX = PacketBuffers::BUFFER_SIZE;

    // Takes one delivered media datagram on the owner thread, inside poll;
    // its headers are parsed (RtpPacket::parse). It must not call poll,
    // close or connect.
    using Sink = void (*)(void* context, std::unique_ptr<RtpPacket> packet);
    // Told once per start-over, on the owner thread inside poll: a new
    // sender begins with the next datagram delivered (the ones delivered
    // before were the old sender's). It must not call poll, close or
    // connect.
    using StartOver = void (*)(void* context);

    RtpClient();
    virtual ~RtpClient();
    RtpClient(const RtpClient&) = delete;
    RtpClient& operator=(const RtpClient&) = delete;

    // Owner thread only, and not while it polls: set_trace, connect,
    // close, poll, option, set_sink (and construction and destruction,
    // which closes).
    // null selects AsyncNet::Trace::Global
    void set_trace(AsyncNet::Trace* trace);
    // With a sink, delivered datagrams go to it as poll takes them and
    // nothing is queued (the receive* calls find nothing); null (the
    // default) queues them for receive*.
    void set_sink(Sink sink, void* context);
    // The start-over hook (null: none). With a queue instead of a sink, the
    // datagrams queued before the call are the old sender's.
    void set_start_over(StartOver hook, void* context);
    // A signal whose raise ends poll's wait at once (another thread's
    // stop); null: none. It must outlive the client's polls.
    void set_wake(AsyncNet::WakeSignal* wake);

    // Opens a local socket and announces the client to host:port with the
    // sign of `key`. False when the socket cannot be opened or the host
    // has no IPv4 address.
    bool connect(const char* host, uint16_t port, const std::string& key);
    // Says goodbye (only after the server ever answered) and goes idle.
    void close();
    // A consumer of the stream (the video demuxer, the sound) keeps refusing
    // what is delivered of the sender followed. True: it may start over on
    // the numbering the stream carries now (at most once a second for each
    // kind; see SenderWatch). Owner thread, also from the sink.
    bool stream_refused(SenderWatch::Kind kind);

    // Reads and handles the waiting datagrams, at most POLL_BUDGET of them
    // (waiting up to wait_ms when nothing is queued, less when the wake
    // signal is raised), then runs the keep-alive and report timers and
    // confirms a candidate whose time has come.
    void poll(int wait_ms);

    // Any thread, under _queue_lock.
    // Oldest delivered datagram: its size; -1 none; with a null buffer the
    // size only (it stays queued). A datagram larger than `capacity` is
    // taken off the queue and dropped with a log line, result -2, so one
    // oversized datagram never blocks the ones behind it.
    int receive(void* buffer, int capacity);
    std::unique_ptr<RtpPacket> receive_packet();
    int receive_array(System::ByteArray& out);
    int receive_string(std::string& out);

    int option(int id, int value);
    // Owner thread: these read state that only poll writes, without a lock.
    void quality(QualitySummary& out) const;

    bool active() const { return _active; }
    bool responded() const { return _responded; }
    const Stats& stats() const { return _stats; }
    const MsgRtpQuality& last_report() const { return _report; }
    // Any thread, under _queue_lock.
    size_t queued() const;
    // Datagrams dropped because the delivery queue was full.
    uint64_t queue_dropped() const;
    // Owner thread: start-overs for a new sender since connect.
    uint64_t restarts() const { return _watch.restarts(); }
    // Owner thread: held datagrams dropped since connect: of candidates
    // that did not confirm, of none when one did, or past HELD_MAX.
    uint64_t strays() const { return _watch.strays(); }
    // Owner thread: datagrams held for candidates now.
    size_t held() const { return _watch.held(); }
    // Owner thread: the quiet time in force (see SenderWatch::QUIET_MIN_MS).
    uint32_t quiet_ms() const { return _watch.quiet_ms(); }
    // Owner thread: jumps of the tracking, and advances undone, since connect.
    uint64_t jumps() const { return _watch.jumps(); }
    uint64_t undone() const { return _watch.undone(); }
    // Owner thread: polls whose wait the wake signal ended.
    uint64_t wakes() const { return _wakes; }
    // Owner thread: datagrams longer than DATAGRAM_MAX dropped since connect.
    uint64_t oversized() const { return _oversized; }
    // Owner thread.
    uint16_t window() const { return _watch.window(); }
    uint16_t highest() const { return _watch.highest(); }
    int keepalive_period() const { return (int)_keepalive.interval; }
    // The local socket (its address tells the port the client listens on).
    const RtpSocket& socket() const { return _socket; }

protected:
    // The millisecond clock; tests drive their own.
    virtual uint32_t clock_ms() const;

private:
    void refill(int slots);
    void process(std::unique_ptr<RtpPacket>& slot);
    void input(std::unique_ptr<RtpPacket>& packet);
    void output(std::unique_ptr<RtpPacket> packet);
    void request_packet(uint16_t sn);
    void request_active();
    void request_finish();
    void send_command(const System::Marshallable& message);
    void send_signed(MsgRtpSigned& message, int copies);
    void on_timer();
    void report();
    // The watch's hooks.
    static void taken(void* self, std::unique_ptr<RtpPacket> packet, SenderWatch::Take how, int missing);
    static void requested(void* self, uint16_t sn);
    static void started_over(void* self);

    // Everything from here to _slots belongs to the owner thread; poll
    // holds _recv_lock while it processes datagrams, which serialises it
    // with itself but not with the owner's other calls.
    RtpSocket _socket;
    iposix_addr _remote;
    std::string _sign;
    std::string _passwd;
    AsyncNet::Trace* _trace;
    Sink _sink = nullptr;
    void* _sink_context = nullptr;
    StartOver _start_over = nullptr;
    void* _start_over_context = nullptr;
    AsyncNet::WakeSignal* _wake = nullptr;
    uint64_t _wakes = 0;
    bool _active = false;
    bool _responded = false;
    uint32_t _now = 0;

    // Who sends, and the numbers of it tracked; under _recv_lock while poll
    // processes datagrams and runs its timers.
    SenderWatch _watch;
    // Keep-alives go at KEEPALIVE_FIRST_MS until the next answer.
    bool _awaiting_answer = false;
    uint64_t _oversized = 0;
    int _repeat = 2;
    bool _requests = true;

    Stats _stats;
    Stats _previous;
    Stats _current;
    MsgRtpQuality _report;
    System::IntervalCheck _keepalive;
    System::IntervalCheck _report_timer;
    System::TimeRTO _rtt;
    QualityAnalyzer _quality;
    int _report_interval = 200;

    System::ByteArray _send_array;  // guarded by _send_lock
    // Guarded by _recv_lock: the receive slots, reused until a datagram in
    // one is delivered (then a new packet takes its place), and what
    // recv_many reads into them.
    std::vector<std::unique_ptr<RtpPacket>> _slots;
    AsyncNet::SocketUdp::Datagram _batch[RECV_BATCH];
    // Guarded by _queue_lock: the owner appends, any thread takes;
    // _queue_full says the queue has been dropping since it last had room.
    std::deque<std::unique_ptr<RtpPacket>> _queue;
    uint64_t _queue_dropped = 0;
    bool _queue_full = false;
    // Guards _queue, _queue_dropped and _queue_full.
    mutable System::CriticalSection _queue_lock;
    // Guards _send_array and each command's send.
    System::CriticalSection _send_lock;
    // Guards _slots, _batch and the processing of received datagrams.
    System::CriticalSection _recv_lock;
};

}  // namespace LunaLight
