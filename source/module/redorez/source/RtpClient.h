// Client end of the media stream: announces itself to the media server and
// keeps the announcement alive, tracks the transport sequence numbers of the
// incoming datagrams, asks for missing ones again, hands every media
// datagram, its headers parsed once, to its user (a sink called from poll,
// or a queue read by receive*) and reports the link quality every 200 ms.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "source/QualityAnalyzer.h"
#include "source/RtpPacket.h"
#include "source/RtpSocket.h"
#include "system/byte_array.h"
#include "system/critical_section.h"
#include "system/system_timing.h"
#include "network/trace.h"

namespace LunaLight {

// Threads: one owner thread (the media receive thread) connects, polls,
// sets options and closes; the queue readers (receive*, queued) may run on
// any thread; a sink is called on the owner thread inside poll, under
// _recv_lock. Lock order: _recv_lock, then _queue_lock or _send_lock inside
// it (poll delivers and sends requests, reports and keep-alives while it
// holds the receive lock); the socket's own locks come last. close takes
// _queue_lock alone.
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
    // Datagrams that cannot come from the sender being tracked, counted
    // since its last datagram ahead of the highest number, after which the
    // sender is taken to have started its numbering over (a restarted host
    // counts from 0 again). Such a datagram is numbered behind the tracked
    // window or before the number the tracking started at, or is another
    // datagram (kind and per-kind counter differ) at a number already
    // taken. A working sender makes none: its late and re-sent copies are
    // the datagrams taken, and its new ones run ahead. They are held, not
    // dropped: at the start-over the tracking starts afresh from the first
    // one held, and they are delivered first, in the order they came, as
    // the new sender's first datagrams (a restarted host's first key frame
    // is among them); a datagram of the sender tracked ahead of the highest
    // number drops them.
    // A datagram numbered further from the highest one than twice the
    // window (at most 16384, either way) starts the tracking over at once:
    // no datagram of the sender tracked lies there, so it is a new
    // sender's too.
    static constexpr int RESTART_AFTER_FOREIGN = 32;
    // Datagrams one system call reads at most (recvmmsg).
    static constexpr int RECV_BATCH = 64;
    // The largest datagram taken: the largest a host sends. A longer one
    // is dropped and counted (oversized), with one log line per connect.
    static constexpr int DATAGRAM_MAX = PacketBuffers::BUFFER_SIZE;

    // Takes one delivered media datagram on the owner thread, inside poll;
    // its headers are parsed (RtpPacket::parse). It must not call poll,
    // close or connect.
    using Sink = void (*)(void* context, std::unique_ptr<RtpPacket> packet);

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

    // Opens a local socket and announces the client to host:port with the
    // sign of `key`. False when the socket cannot be opened or the host
    // has no IPv4 address.
    bool connect(const char* host, uint16_t port, const std::string& key);
    // Says goodbye (only after the server ever answered) and goes idle.
    void close();
    // Reads and handles the waiting datagrams, at most POLL_BUDGET of them
    // (waiting up to wait_ms when nothing is queued), then runs the
    // keep-alive and report timers.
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
    // Owner thread: times since connect the tracking started afresh for a
    // new sender (see RESTART_AFTER_FOREIGN): the user starts over on the
    // datagram delivered next.
    uint64_t restarts() const { return _restarts; }
    // Owner thread: datagrams longer than DATAGRAM_MAX dropped since connect.
    uint64_t oversized() const { return _oversized; }
    // Owner thread.
    uint16_t window() const { return _window; }
    uint16_t highest() const { return _highest; }
    int keepalive_period() const { return (int)_keepalive.interval; }
    // The local socket (its address tells the port the client listens on).
    const RtpSocket& socket() const { return _socket; }

protected:
    // The millisecond clock; tests drive their own.
    virtual uint32_t clock_ms() const;

private:
    // One tracked number. A taken datagram's kind and per-kind counter
    // (which every copy of it carries) tell a copy from another datagram.
    struct Track {
        uint16_t sn = 0;
        uint16_t seq = 0;
        uint8_t type = 0;
        bool used = false;
        bool requested = false;
        bool received = false;
        uint32_t time = 0;
    };
    // Tracked numbers live for the window behind the highest one; the ring
    // holds every number of the largest window once.
    static constexpr int TRACK_RING = 4096;

    Track* find(uint16_t sn);
    void clear_tracks();
    void refill(int slots);
    void process(std::unique_ptr<RtpPacket>& slot);
    void input(std::unique_ptr<RtpPacket>& packet);
    void advance(uint16_t sn);
    void output(std::unique_ptr<RtpPacket> packet);
    void request_packet(uint16_t sn);
    void request_active();
    void request_finish();
    void send_command(const System::Marshallable& message);
    void send_signed(MsgRtpSigned& message, int copies);
    void on_timer();
    void report();
    Track& track(uint16_t sn, bool requested, bool received);
    // Starts the tracking over for a new sender; `far`: sn lies beyond
    // twice the window, else RESTART_AFTER_FOREIGN came.
    void restart(uint16_t sn, bool far);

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
    bool _active = false;
    bool _responded = false;
    uint32_t _now = 0;

    std::vector<Track> _tracks;  // TRACK_RING records, by sn modulo the ring
    uint16_t _highest = 0;
    uint16_t _first = 0;   // the number the tracking started at
    uint16_t _window = 0;  // 4000 from construction; connect and close make it 2000
    uint64_t _count = 0;
    int _foreign = 0;  // see RESTART_AFTER_FOREIGN
    // The datagrams counted in _foreign, at most RESTART_AFTER_FOREIGN - 1.
    std::vector<std::unique_ptr<RtpPacket>> _held;
    uint64_t _restarts = 0;
    uint64_t _oversized = 0;
    int _repeat = 2;
    int _max_gap = 50;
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
