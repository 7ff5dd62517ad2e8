// Client end of the media stream: announces itself to the media server and
// keeps the announcement alive, tracks the transport sequence numbers of the
// incoming datagrams in a ring, asks for missing ones again, reads them in
// batches into reused packet slots, hands every media datagram, its headers
// parsed once, to its user (a sink called from poll, or a queue read by
// receive*) and reports the link quality every 200 ms.
//
// It alone decides who the sender is (see AHEAD_TAKEN below): a datagram the
// tracked sender cannot have sent is held as a candidate, never delivered;
// a candidate becomes the sender only on evidence one stray or a short burst
// cannot give, at most once a second, and its user is told through the
// start-over hook before the candidate's datagrams are delivered. A wake
// signal ends poll's wait (the program's stop).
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
    // Who sends the stream is decided here alone, and a new sender is
    // confirmed, never guessed: one stray datagram (a late one of an earlier
    // session, a middlebox's copy, a forger's) must not cost the picture.
    //
    // A datagram of the sender tracked is one at most AHEAD_TAKEN numbers
    // ahead of the highest one, or a late one within the window behind it
    // (a gap filled; a copy of one taken is dropped). Any other datagram (a
    // number further ahead, one too old for the window, another datagram
    // at a number taken) makes a candidate: it is held, never delivered,
    // and the tracked stream goes on untouched. Candidate datagrams group
    // into runs of near numbers (CANDIDATE_RUNS of them); a datagram the
    // tracked sender sends ahead drops them all, counted (strays).
    //
    // Quiet: no datagram of the sender tracked for quiet_ms(). The client
    // then announces itself again at once and every KEEPALIVE_FIRST_MS
    // until answered. A restarted host sends nothing before it admitted the
    // client, and its answer comes first: an answer while the sender
    // tracked is quiet is a new media session, whose datagrams are all held
    // as candidates, also where their numbers fit the tracked ones (a host
    // restarted seconds after it started, or after its counter wrapped,
    // reuses the numbers, kinds and counters of the one before).
    //
    // A run with CONFIRM_RUN consecutive numbers confirms (numbers merely
    // near each other join a run, held, but a few scattered strays never
    // confirm it), then:
    //  - a new sender (a start-over), when a new media session began or the
    //    sender tracked is quiet: the tracking starts afresh, the user is
    //    told (StartOver), and the run's datagrams are delivered first, in
    //    the order they came (the new host's first key frame among them);
    //    what was held of other runs is dropped, belonging to neither;
    //  - the same sender, whose numbers jumped ahead (datagrams lost in a
    //    burst), when the run lies ahead within twice the window and came
    //    over JUMP_SPREAD_MS without the tracked sender going on: the
    //    tracking moves on to it, nobody starts over.
    // Start-overs come at most once per START_OVER_MIN_MS: a run confirmed
    // sooner waits, held.
    static constexpr int AHEAD_TAKEN = 64;
    static constexpr int CANDIDATE_RUNS = 4;
    static constexpr int CONFIRM_RUN = 4;
    static constexpr uint32_t JUMP_SPREAD_MS = 50;
    static constexpr uint32_t START_OVER_MIN_MS = 1000;
    // Datagrams held for candidates at most (about 2 s of a 10 Mbit/s
    // stream): past it, new candidate datagrams are dropped and counted.
    static constexpr size_t HELD_MAX = 2048;
    // The quiet time: QUIET_GAP_FACTOR times the longest gap between the
    // tracked sender's datagrams over the last one or two PACE_WINDOW_MS,
    // within [QUIET_MIN_MS, QUIET_MAX_MS]. A stream with sound and 30 frames
    // a second or more goes quiet after QUIET_MIN_MS, a 5-frame-a-second
    // one without sound only after 800 ms. A tracking starts at the most,
    // until the stream's pace is known.
    static constexpr uint32_t QUIET_MIN_MS = 200;
    static constexpr uint32_t QUIET_MAX_MS = 1000;
    static constexpr uint32_t QUIET_GAP_FACTOR = 4;
    static constexpr uint32_t PACE_WINDOW_MS = 2000;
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
    uint64_t restarts() const { return _restarts; }
    // Owner thread: held datagrams dropped since connect: of candidates
    // that did not confirm, of none when one did, or past HELD_MAX.
    uint64_t strays() const { return _strays; }
    // Owner thread: datagrams held for candidates now.
    size_t held() const { return _held.size(); }
    // Owner thread: the quiet time in force (see QUIET_MIN_MS).
    uint32_t quiet_ms() const;
    // Owner thread: polls whose wait the wake signal ended.
    uint64_t wakes() const { return _wakes; }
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
    // The first datagram of a tracking; one ahead of the highest number by
    // d (any distance: a confirmed jump); one late within the window.
    void begin(std::unique_ptr<RtpPacket>& packet);
    void take_ahead(std::unique_ptr<RtpPacket>& packet, int d);
    void take_late(std::unique_ptr<RtpPacket>& packet, Track* t);
    // A datagram of the sender tracked was taken: it is not quiet.
    void note_taken();
    // Holds a candidate datagram in its run.
    void hold(std::unique_ptr<RtpPacket>& packet);
    // The run of near numbers sn belongs to, or -1.
    int run_of(uint16_t sn) const;
    // Whether run `id`'s held numbers around sn hold CONFIRM_RUN
    // consecutive ones.
    bool stretch_around(uint32_t id, uint16_t sn) const;
    // The largest run with a stretch, or -1.
    int strongest_run() const;
    // Confirms the strongest run when its evidence is in.
    void confirm_if_due();
    // The held datagrams of run r, in the order they came; the rest are
    // dropped and counted, and nothing stays held.
    std::vector<std::unique_ptr<RtpPacket>> take_run(int r);
    void start_over(int r, const char* why);
    void jump(int r);
    void drop_candidates(uint16_t sn);
    void clear_candidates();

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

    std::vector<Track> _tracks;  // TRACK_RING records, by sn modulo the ring
    uint16_t _highest = 0;
    uint16_t _window = 0;  // 4000 from construction; connect and close make it 2000
    uint64_t _count = 0;
    // The sender tracked's pace: when it last had a datagram taken, the
    // longest gaps of this PACE_WINDOW_MS and the one before, since when
    // this one runs, and whether its quiet was met (and announced): by the
    // timers at the end of a poll, after what was waiting was read.
    uint32_t _last_taken = 0;
    uint32_t _gap_now = 0;
    uint32_t _gap_before = 0;
    uint32_t _pace_since = 0;
    bool _quiet_said = false;
    // An answer came while the sender tracked was quiet: a new media
    // session, whose datagrams are candidates until a run confirms.
    bool _session_new = false;
    // Keep-alives go at KEEPALIVE_FIRST_MS until the next answer.
    bool _awaiting_answer = false;
    // Candidates: runs of near numbers (a number within AHEAD_TAKEN of the
    // ones a run holds joins it); `size` counts the datagrams that widened
    // it, the first included; `id` tells a run's held datagrams from those
    // of a run dropped before it in the same slot; `stretch`: it holds
    // CONFIRM_RUN consecutive numbers.
    struct Run {
        uint32_t id = 0;
        int size = 0;
        bool stretch = false;
        uint16_t low = 0, high = 0;
        uint32_t first_ms = 0, last_ms = 0;
    };
    Run _runs[CANDIDATE_RUNS];
    uint32_t _run_ids = 0;
    struct Held {
        std::unique_ptr<RtpPacket> packet;
        uint32_t run = 0;  // the id of its run
    };
    std::vector<Held> _held;  // in the order they came, at most HELD_MAX
    bool _replaying = false;  // a confirmed run's datagrams go through input
    uint64_t _restarts = 0;
    uint32_t _last_start_over = 0;
    uint64_t _strays = 0;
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
