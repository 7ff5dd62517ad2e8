// Who sends the media stream, decided in one place beside the media client:
// the tracking of the sender followed (its transport numbers in a ring, the
// newest number and counter of each kind of datagram), the candidates (runs
// of numbers the sender followed cannot have sent, held, never delivered),
// the rules that confirm one (a new media session, the sender's quiet, a
// jump after a burst loss), the probation of the earliest advance of the
// tracking not yet judged (a jump, or a datagram taken ahead over a gap),
// and the way back when a consumer keeps refusing what the tracking hands
// on. The media client asks it about each datagram (input) and about time
// (tick) and carries out what it says through its hooks.
//
// A datagram of the sender followed is one whose transport number is at
// most AHEAD_TAKEN ahead of the highest one, or a late one within the window
// behind it, and whose kind's own counter (each kind of datagram, audio and
// video, numbers its datagrams in a running counter besides the transport
// number every datagram gets) moves with its transport number: up by one at
// least and by no more than the transport number moved, from the newest
// taken of its kind. A copy of one taken (the same kind, counter and time
// stamp at the same number) is dropped. Any other datagram (further ahead, too old for
// the window, another datagram at a number taken, a counter that does not
// fit) makes a candidate: it is held in a run of near numbers
// (CANDIDATE_RUNS of them), and the tracked stream goes on untouched; a
// datagram the tracked sender sends ahead drops them all, counted (strays).
//
// Quiet: no new number of the sender followed (a datagram ahead of its
// highest) for quiet_ms(); late datagrams say nothing of its going on, and
// once it is quiet they are held as candidates. The client then
// announces itself again at once and every 250 ms until answered. A
// restarted host sends nothing before it admitted the client, and its
// answer comes first: an answer to the announcement made for a quiet is a
// new media session (also when a start-over came in between, unless the
// sender that went quiet carried on), whose datagrams are all held as
// candidates, also where their numbers fit the tracked ones (a host
// restarted seconds after it started reuses the numbers, kinds and counters
// of the one before).
//
// A run with CONFIRM_RUN consecutive numbers confirms (numbers merely near
// each other join a run, held, but a few scattered strays never confirm it):
//  - a new sender (a start-over), when a new media session began or the
//    sender followed is quiet: the tracking starts afresh, the user is told,
//    and the run's datagrams are handed on first, in the order they came
//    (the new host's first key frame among them), first those of the
//    sender whose consecutive numbers confirmed the run (its numbers and
//    counters traced from the newest of them), then what merely came near
//    them, judged as any datagram but never held again; what other runs
//    held is dropped, belonging to neither;
//  - the same sender, whose numbers jumped ahead (datagrams lost in a
//    burst), when the run lies ahead within twice the window and came over
//    JUMP_SPREAD_MS without the tracked sender going on: the tracking moves
//    on to it. A jump counts as a start-over for the limit below.
// Start-overs come at most once per START_OVER_MIN_MS: a run confirmed
// sooner waits, held.
//
// Probation: an advance of the tracking over numbers it has not seen (a
// jump, a datagram taken ahead over a gap) was made on one datagram's word.
// For quiet_ms() after it, the sender followed before it may show that it
// was not its own: its numbers carry on right after the old highest, one
// after another, its counters fitting as they stood before the advance:
// JUMP_CARRY_ON of them after a jump (a straggler of the burst is one at
// most), and after a datagram taken ahead the whole gap and then another
// datagram at the advanced number itself (late datagrams that fill a gap
// look like the old sender going on, but never bring a second datagram to
// a number taken). The advance is then undone: the tracking goes back to
// the highest number the sender followed has, and what was taken on the
// advance and after it is forgotten (their numbers are free again).
//
// The way back: a consumer that keeps refusing what the tracking hands on
// (a video demuxer whose numbering the stream left, a sound whose counters
// it left behind) says so once (consumer_refuses); granted at most once
// per START_OVER_MIN_MS for each kind, the consumer starts over on the
// numbering the stream carries now.
//
// Owner thread only (the media client's owner, inside its poll).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "source/RtpPacket.h"

namespace LunaLight {

class SenderWatch {
public:
    static constexpr int AHEAD_TAKEN = 64;
    static constexpr int CANDIDATE_RUNS = 4;
    static constexpr int CONFIRM_RUN = 4;
    static constexpr uint32_t JUMP_SPREAD_MS = 50;
    static constexpr uint32_t START_OVER_MIN_MS = 1000;
    // Numbers right after the old highest that show the sender followed
    // carries on behind a jump (a straggler of the burst is one at most).
    static constexpr int JUMP_CARRY_ON = 2;
    // Datagrams held for candidates at most (about 2 s of a 10 Mbit/s
    // stream). Past it, the oldest datagram of the run holding the most is
    // dropped (a run that cannot confirm first) and counted: a run that
    // never confirms cannot keep a real sender's run out.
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
    // A gap of MAX_GAP or more numbers is counted lost, not asked for.
    static constexpr int MAX_GAP = 50;
    // The window of numbers tracked behind the highest.
    static constexpr uint16_t WINDOW_ACTIVE = 2000;
    static constexpr uint16_t WINDOW_IDLE = 4000;

    // What a consumer of the stream is.
    enum Kind { KIND_VIDEO = 0, KIND_AUDIO = 1, KINDS = 2 };

    // How a datagram was taken: the first of a tracking, ahead of the
    // highest (`missing` numbers skipped), or late within the window.
    enum Take { TAKE_FIRST, TAKE_AHEAD, TAKE_LATE };

    // What the watch decides outside an answer goes to its owner here, on
    // the owner thread. None may call input or tick.
    struct Hooks {
        void* context = nullptr;
        // A datagram of the sender followed, to hand on.
        void (*taken)(void* context, std::unique_ptr<RtpPacket> packet, Take how, int missing) = nullptr;
        // A number of the sender followed to ask for again.
        void (*request)(void* context, uint16_t sn) = nullptr;
        // A new sender begins with the next datagram taken.
        void (*started_over)(void* context) = nullptr;
    };

    SenderWatch();
    SenderWatch(const SenderWatch&) = delete;
    SenderWatch& operator=(const SenderWatch&) = delete;

    void set_hooks(const Hooks& hooks) { _hooks = hooks; }
    // Forgets every sender and candidate; the window tracked behind the
    // highest number.
    void reset(uint16_t window, uint32_t now);
    // The counts (restarts, strays, jumps, undone, refusals granted) start
    // over.
    void clear_counts();
    // One media datagram, its RtpHeader parsed: taken (handed to `taken`),
    // held (the packet moves in) or dropped (left with the caller).
    void input(std::unique_ptr<RtpPacket>& packet, uint32_t now);
    // The host answered an announcement.
    void answered(uint32_t now);
    // After the waiting datagrams were read: true once when the sender
    // followed has just gone quiet (the client announces itself then); a
    // run whose evidence is time (a quiet met, a second since the last
    // start-over) confirms here without a datagram.
    bool tick(uint32_t now);
    // A consumer keeps refusing what the tracking hands on. True: it may
    // start over on the numbering the stream carries now (at most once per
    // START_OVER_MIN_MS for each kind).
    bool consumer_refuses(Kind kind, uint32_t now);

    uint64_t restarts() const { return _restarts; }
    uint64_t strays() const { return _strays; }
    size_t held() const { return _held_total; }
    uint32_t quiet_ms() const;
    uint64_t jumps() const { return _jumps; }
    uint64_t undone() const { return _undone; }
    uint64_t refusals_granted() const { return _granted_total; }
    uint16_t window() const { return _window; }
    uint16_t highest() const { return _highest; }
    bool session_new() const { return _session_new; }

private:
    // A datagram taken of a kind (the newest, the oldest, or the newest as
    // it stood before an advance): its number and the kind's counter.
    struct Anchor {
        uint16_t sn = 0;
        uint16_t seq = 0;
        bool valid = false;
    };
    // One tracked number. A taken datagram's kind, counter and time stamp
    // (which every copy of it carries: a re-sent datagram is the one kept)
    // tell a copy from another datagram (a restarted host's at the same
    // number, its counters the same); `advance`: it was taken ahead of the
    // highest.
    struct Track {
        uint16_t sn = 0;
        uint16_t seq = 0;
        uint8_t type = 0;
        uint32_t ts = 0;
        bool used = false;
        bool received = false;
        bool advance = false;
    };
    // Candidates: runs of near numbers (a number within AHEAD_TAKEN of the
    // ones a run holds joins it), with their datagrams in the order they
    // came; `size` counts the datagrams that widened it, the first
    // included; `stretch`: it holds CONFIRM_RUN consecutive numbers.
    struct Run {
        int size = 0;
        bool stretch = false;
        uint16_t low = 0, high = 0;
        uint32_t first_ms = 0, last_ms = 0;
        std::deque<std::unique_ptr<RtpPacket>> held;
    };
    // The earliest advance on probation (a jump, or a datagram taken ahead
    // over a gap): the highest before it and the number it took, the next
    // number the old sender would send, and the anchors before it.
    struct Probation {
        bool open = false;
        bool jump = false;
        uint16_t from = 0;
        uint16_t to = 0;
        uint32_t since = 0;
        uint16_t next = 0;
        std::array<Anchor, 256> before{};
    };
    // Datagrams of a kind whose counter does not fit, since when, in which
    // tracking; and when the kind's counter was last followed afresh.
    struct Misfit {
        bool active = false;
        uint32_t tracking = 0;
        uint32_t since = 0;
        int count = 0;
        bool dropped = false;
        uint32_t dropped_at = 0;
    };
    // Tracked numbers live for the window behind the highest one; the ring
    // holds every number of the largest window once.
    static constexpr int TRACK_RING = 4096;
    // An anchor further behind the highest than this says nothing (its
    // counter may have wrapped).
    static constexpr int ANCHOR_SPAN = 16384;

    static bool fits(const Anchor& anchor, uint16_t sn, uint16_t seq);
    // An anchor, or none where it lies too far from the highest to say
    // anything (see ANCHOR_SPAN).
    const Anchor& fresh(const Anchor& anchor) const;
    const Anchor& anchor(uint8_t type) const;
    // Whether a datagram's counter says anything (see the .cpp), and the
    // anchor it is judged by.
    static bool counted(const RtpPacket& packet);
    const Anchor& anchor_for(const RtpPacket& packet) const;
    // The oldest datagram taken of a type; whether a late datagram fits
    // both ends of its kind.
    const Anchor& oldest(uint8_t type) const;
    bool fits_late(const RtpPacket& packet) const;
    Track* find(uint16_t sn);
    // Records a taken datagram's kind, counter and time stamp; whether a
    // datagram is a copy of the one a track took.
    static Track& mark(Track& t, const RtpPacket& packet);
    static bool copy_of(const Track& t, const RtpPacket& packet);
    Track& track(uint16_t sn, bool received);
    void clear_tracks();
    void note_anchor(const RtpPacket& packet);

    void begin(std::unique_ptr<RtpPacket>& packet);
    void take_ahead(std::unique_ptr<RtpPacket>& packet, int d);
    void take_late(std::unique_ptr<RtpPacket>& packet, Track* t);
    void advance(uint16_t sn);
    void note_taken();
    void deliver(std::unique_ptr<RtpPacket>& packet, Take how, int missing);

    // Puts an advance from `from` to `to` on probation, unless one is.
    void open_probation(uint16_t from, uint16_t to, bool jump);
    // Whether the datagram shows, as the old sender's next number, that the
    // advance on probation was not the sender's; if so it is undone (true),
    // and the datagram is judged again.
    bool carries_on(const RtpPacket& packet);
    // Whether the kind's counter should be followed afresh: see the .cpp.
    bool counter_left_behind(const RtpPacket& packet);
    // Undoes the advance on probation and every one after it.
    void undo(const char* why);

    void hold(std::unique_ptr<RtpPacket>& packet);
    int run_of(uint16_t sn) const;
    bool stretch_around(const Run& run, uint16_t sn) const;
    int strongest_run() const;
    void make_room();
    void confirm_if_due();
    // Which of a confirmed run's datagrams (in the order they came) are the
    // sender's whose consecutive numbers confirmed it (see the .cpp).
    std::vector<bool> senders_own(const Run& run) const;
    std::vector<std::unique_ptr<RtpPacket>> take_run(int r);
    void start_over(int r, const char* why);
    void jump(int r);
    void drop_candidates(uint16_t sn);
    void clear_candidates();
    bool start_over_allowed() const;

    Hooks _hooks;
    uint32_t _now = 0;

    std::vector<Track> _tracks;          // TRACK_RING records, by sn modulo the ring
    std::array<Anchor, 256> _anchors{};  // by datagram type
    std::array<Anchor, 256> _oldest{};   // the oldest taken of each type
    std::array<Misfit, 256> _misfits{};
    uint16_t _highest = 0;
    uint16_t _window = WINDOW_IDLE;
    uint64_t _count = 0;
    // Which tracking this is (a start-over begins a new one).
    uint32_t _tracking = 0;

    // The sender followed's pace: when it last had a datagram taken, the
    // longest gaps of this PACE_WINDOW_MS and the one before, since when
    // this one runs, and whether its quiet was met (and announced).
    uint32_t _last_taken = 0;
    uint32_t _gap_now = 0;
    uint32_t _gap_before = 0;
    uint32_t _pace_since = 0;
    bool _quiet_said = false;
    // An announcement made for a quiet awaits its answer, and which
    // tracking went quiet (it clears when that tracking carries on).
    bool _quiet_announced = false;
    uint32_t _quiet_tracking = 0;
    // An answer came to it: a new media session, whose datagrams are
    // candidates until a run confirms.
    bool _session_new = false;

    Run _runs[CANDIDATE_RUNS];
    size_t _held_total = 0;
    bool _replaying = false;  // a confirmed run's datagrams go through input, none held
    Probation _probation;
    uint64_t _restarts = 0;
    uint64_t _jumps = 0;
    uint64_t _undone = 0;
    bool _started_over = false;  // a start-over or a jump since reset
    uint32_t _last_start_over = 0;
    uint64_t _strays = 0;
    // When each kind's consumer last started over on the owner's word.
    uint32_t _granted_at[KINDS] = {0, 0};
    bool _granted[KINDS] = {false, false};
    uint64_t _granted_total = 0;
};

}  // namespace LunaLight
