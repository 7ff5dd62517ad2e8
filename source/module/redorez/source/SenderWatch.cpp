#include "source/SenderWatch.h"

#include <algorithm>
#include <cstdlib>

#include "system/cxlog.h"

namespace LunaLight {

namespace {

int16_t diff(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }

const char* kind_name(SenderWatch::Kind kind) { return kind == SenderWatch::KIND_VIDEO ? "video" : "sound"; }

}  // namespace

SenderWatch::SenderWatch() : _tracks(TRACK_RING)
{
    static_assert(WINDOW_ACTIVE < TRACK_RING && WINDOW_IDLE < TRACK_RING, "the ring holds every number of a window");
    static_assert(2 * WINDOW_IDLE <= ANCHOR_SPAN, "an anchor within the span of a jump says something");
}

void SenderWatch::reset(uint16_t window, uint32_t now)
{
    _now = now;
    clear_tracks();
    clear_candidates();
    _window = window;
    _highest = 0;
    _count = 0;
    _tracking++;
    _quiet_said = false;
    _quiet_announced = false;
    _session_new = false;
    _started_over = false;
    for (int k = 0; k < KINDS; k++) _granted[k] = false;
}

void SenderWatch::clear_counts()
{
    _restarts = 0;
    _jumps = 0;
    _undone = 0;
    _strays = 0;
    _granted_total = 0;
}

// ---- the sender followed ---------------------------------------------------------

bool SenderWatch::fits(const Anchor& anchor, uint16_t sn, uint16_t seq)
{
    if (!anchor.valid) return true;
    // One counter per kind, one transport number per datagram: between two
    // datagrams of a kind the counter moves the same way as the number,
    // and by no more.
    const int numbers = diff(sn, anchor.sn);
    const int counts = diff(seq, anchor.seq);
    if (numbers == 0) return counts == 0;
    if (numbers > 0) return counts >= 1 && counts <= numbers;
    return counts <= -1 && counts >= numbers;
}

const SenderWatch::Anchor& SenderWatch::fresh(const Anchor& a) const
{
    static const Anchor none;
    if (!a.valid) return none;
    const int behind = diff(_highest, a.sn);
    return behind > ANCHOR_SPAN || behind < -ANCHOR_SPAN ? none : a;
}

const SenderWatch::Anchor& SenderWatch::anchor(uint8_t type) const { return fresh(_anchors[type]); }

const SenderWatch::Anchor& SenderWatch::oldest(uint8_t type) const { return fresh(_oldest[type]); }

bool SenderWatch::counted(const RtpPacket& packet)
{
    // A video datagram cut inside its video header is nobody's evidence.
    return packet.rtp.type != RTP_TYPE_VIDEO || packet.parsed == RtpPacket::PARSED_VIDEO;
}

const SenderWatch::Anchor& SenderWatch::anchor_for(const RtpPacket& packet) const
{
    static const Anchor none;
    return counted(packet) ? anchor(packet.rtp.type) : none;
}

void SenderWatch::note_anchor(const RtpPacket& packet)
{
    if (!counted(packet)) return;
    _misfits[packet.rtp.type].active = false;
    const Anchor taken{packet.rtp.sn, packet.rtp.seq, true};
    if (!anchor(packet.rtp.type).valid || diff(taken.sn, _anchors[packet.rtp.type].sn) > 0)
        _anchors[packet.rtp.type] = taken;
    if (!oldest(packet.rtp.type).valid || diff(taken.sn, _oldest[packet.rtp.type].sn) < 0)
        _oldest[packet.rtp.type] = taken;
}

bool SenderWatch::fits_late(const RtpPacket& packet) const
{
    // Between the newest and the oldest of its kind taken: a copy of a
    // recent datagram put at a number before the stream's first would fit
    // the newest alone.
    return fits(anchor_for(packet), packet.rtp.sn, packet.rtp.seq) &&
           (!counted(packet) || fits(oldest(packet.rtp.type), packet.rtp.sn, packet.rtp.seq));
}

SenderWatch::Track* SenderWatch::find(uint16_t sn)
{
    Track& t = _tracks[sn & (TRACK_RING - 1)];
    return t.used && t.sn == sn ? &t : nullptr;
}

void SenderWatch::clear_tracks()
{
    std::fill(_tracks.begin(), _tracks.end(), Track());
    _anchors.fill(Anchor());
    _oldest.fill(Anchor());
    _misfits.fill(Misfit());
    _probation = Probation();
}

SenderWatch::Track& SenderWatch::mark(Track& t, const RtpPacket& packet)
{
    t.type = packet.rtp.type;
    t.seq = packet.rtp.seq;
    t.ts = packet.rtp.ts;
    return t;
}

bool SenderWatch::copy_of(const Track& t, const RtpPacket& packet)
{
    return t.type == packet.rtp.type && t.seq == packet.rtp.seq && t.ts == packet.rtp.ts;
}

SenderWatch::Track& SenderWatch::track(uint16_t sn, bool received)
{
    Track& t = _tracks[sn & (TRACK_RING - 1)];
    t = Track();
    t.sn = sn;
    t.used = true;
    t.received = received;
    return t;
}

uint32_t SenderWatch::quiet_ms() const
{
    const uint32_t gap = std::max(_gap_now, _gap_before) * QUIET_GAP_FACTOR;
    return std::min(std::max(gap, QUIET_MIN_MS), QUIET_MAX_MS);
}

void SenderWatch::note_taken()
{
    if ((int32_t)(_now - _pace_since) >= (int32_t)PACE_WINDOW_MS) {
        _gap_before = _gap_now;
        _gap_now = 0;
        _pace_since = _now;
    }
    // A gap the quiet met is no measure of the pace: a pause, or a new host.
    const uint32_t gap = _now - _last_taken;
    if (gap < quiet_ms()) _gap_now = std::max(_gap_now, gap);
    _last_taken = _now;
    _quiet_said = false;
    // The sender that went quiet carries on: an answer now is a keep-alive's.
    if (_quiet_announced && _tracking == _quiet_tracking) _quiet_announced = false;
}

void SenderWatch::deliver(std::unique_ptr<RtpPacket>& packet, Take how, int missing)
{
    if (_hooks.taken) _hooks.taken(_hooks.context, std::move(packet), how, missing);
}

void SenderWatch::input(std::unique_ptr<RtpPacket>& packet, uint32_t now)
{
    _now = now;
    if (_count == 0) {
        begin(packet);
        return;
    }
    // Deliberately not the plain rule (a number beyond twice the window
    // restarts the tracking at once): such a datagram is a candidate, and
    // only its run, with the session's or the sender's evidence, confirms.
    if (_session_new) {
        hold(packet);
        return;
    }
    const RtpPacket& p = *packet;
    const uint16_t sn = p.rtp.sn;
    const int d = diff(sn, _highest);
    if (d > 0) {
        if (d > AHEAD_TAKEN) hold(packet);
        else if (fits(anchor_for(p), sn, p.rtp.seq)) take_ahead(packet, d);
        else if (counter_left_behind(p)) input(packet, now);
        else hold(packet);
        return;
    }
    if (d + (int)_window < 0) {
        hold(packet);
        return;
    }
    if (carries_on(p)) {
        input(packet, now);
        return;
    }
    Track* t = find(sn);
    const bool taken = t != nullptr && t->received;
    // a copy of one taken: the slot is used again
    if (taken && copy_of(*t, p)) return;
    if (!taken && fits_late(p)) {
        // Once the sender followed is quiet, a late datagram is a
        // candidate's: a host restarted behind its numbers sends only such,
        // also at numbers of the old sender's gaps. A re-send that comes
        // after a pause costs a start-over on the same numbers at most.
        if (_quiet_said) hold(packet);
        else take_late(packet, t);
        return;
    }
    if (!taken && counter_left_behind(p)) {
        input(packet, now);
        return;
    }
    hold(packet);
}

void SenderWatch::begin(std::unique_ptr<RtpPacket>& packet)
{
    // The tracks, the anchors and the probation were cleared when the count
    // went to 0.
    _highest = packet->rtp.sn;
    mark(track(_highest, true), *packet);
    note_anchor(*packet);
    _count = 1;
    // the pace is not known yet: quiet only after the most
    _gap_before = QUIET_MAX_MS / QUIET_GAP_FACTOR;
    _gap_now = 0;
    _pace_since = _now;
    _last_taken = _now;
    _quiet_said = false;
    deliver(packet, TAKE_FIRST, 0);
}

void SenderWatch::take_ahead(std::unique_ptr<RtpPacket>& packet, int d)
{
    const uint16_t sn = packet->rtp.sn;
    _count++;
    note_taken();
    // the sender followed goes on: no candidate took its place
    if (_held_total > 0 && !_replaying) drop_candidates(sn);
    const int missing = d - 1;
    const uint16_t from = _highest;
    if (missing > 0 && missing < MAX_GAP) {
        for (uint16_t n = (uint16_t)(_highest + 1); n != sn; n++) {
            track(n, false);
            if (_hooks.request) _hooks.request(_hooks.context, n);
        }
    }
    if (missing > 0) open_probation(from, sn, false);
    advance(sn);
    mark(track(sn, true), *packet).advance = true;
    note_anchor(*packet);
    deliver(packet, TAKE_AHEAD, missing);
}

void SenderWatch::take_late(std::unique_ptr<RtpPacket>& packet, Track* t)
{
    _count++;
    // Only new numbers show the sender followed going on: late ones (a gap
    // filled, numbers before its first) say nothing of it.
    if (t == nullptr) t = &track(packet->rtp.sn, true);  // a second copy is a copy
    t->received = true;
    mark(*t, *packet);
    note_anchor(*packet);
    deliver(packet, TAKE_LATE, 0);
}

void SenderWatch::advance(uint16_t sn)
{
    while (diff(sn, _highest) > 0) {
        Track* old = find((uint16_t)(_highest - _window));
        if (old != nullptr) old->used = false;
        _highest++;
    }
}

// ---- probation ---------------------------------------------------------------------

void SenderWatch::open_probation(uint16_t from, uint16_t to, bool jump)
{
    // The earliest advance on probation is the one to watch: those after it
    // came on it, and go with it.
    if (_probation.open) return;
    _probation.open = true;
    _probation.jump = jump;
    _probation.from = from;
    _probation.to = to;
    _probation.since = _now;
    _probation.next = (uint16_t)(from + 1);
    _probation.before = _anchors;
}

bool SenderWatch::carries_on(const RtpPacket& p)
{
    Probation& pr = _probation;
    if (!pr.open || p.rtp.sn != pr.next || !counted(p)) return false;
    // The old sender's numbers, one after another from its highest, its
    // counters as they stood before the advance.
    if (!fits(fresh(pr.before[p.rtp.type]), p.rtp.sn, p.rtp.seq)) return false;
    if (pr.jump) {
        // A burst's straggler is one at most; the old sender carries on.
        pr.next++;
        if (diff(pr.next, (uint16_t)(pr.from + 1)) < JUMP_CARRY_ON) return false;
        undo("the numbers before the jump carry on");
        return true;
    }
    // A late datagram that fills the gap is as the old sender's going on
    // would be; only another datagram at the advanced number itself,
    // after the whole gap came in order, tells them apart.
    if (p.rtp.sn != pr.to) {
        pr.next++;
        return false;
    }
    const Track* t = find(pr.to);
    if (t != nullptr && copy_of(*t, p)) return false;
    undo("the numbers before it carry on to its own number");
    return true;
}

bool SenderWatch::counter_left_behind(const RtpPacket& p)
{
    // Datagrams of one kind that the tracking would take by their numbers
    // but whose counter does not fit the kind's newest: strays, or the
    // newest was not the sender's and its probation ran out. Once they
    // keep coming, for the quiet time and with no datagram of the kind
    // taken in between while the stream flows (other kinds taken), the
    // kind's counter is followed afresh (at most once per
    // START_OVER_MIN_MS).
    Misfit& m = _misfits[p.rtp.type];
    if (!m.active || m.tracking != _tracking) {
        m.active = true;
        m.tracking = _tracking;
        m.since = _now;
        m.count = 0;
    }
    m.count++;
    if (m.count < CONFIRM_RUN || (int32_t)(_now - m.since) < (int32_t)quiet_ms()) return false;
    // Nothing taken since: the sender followed is quiet, which is the
    // quiet's to settle.
    if ((int32_t)(_last_taken - m.since) <= 0) return false;
    if (m.dropped && (int32_t)(_now - m.dropped_at) < (int32_t)START_OVER_MIN_MS) return false;
    m.active = false;
    m.dropped = true;
    m.dropped_at = _now;
    _anchors[p.rtp.type] = Anchor();
    _oldest[p.rtp.type] = Anchor();
    CXLogLimited(CXLOG_WARN,
                 "[rtp] datagrams of kind %u kept a counter the sender followed left for %u ms: its counter is "
                 "followed afresh from sn=%u\n",
                 (unsigned)p.rtp.type, (unsigned)(_now - m.since), (unsigned)p.rtp.sn);
    return true;
}

void SenderWatch::undo(const char* why)
{
    Probation pr = _probation;
    _probation = Probation();
    const uint16_t from = pr.from;
    const uint16_t old_highest = _highest;
    if (diff(old_highest, pr.to) < 0) return;
    // What came on the advance and after it is forgotten; late datagrams
    // that filled its gap were the sender's own and stay.
    int undone = 0;
    for (uint16_t n = old_highest;; n--) {
        Track* t = find(n);
        if (t != nullptr && t->advance) {
            t->used = false;
            undone++;
        }
        if (n == pr.to) break;
    }
    // The highest is the newest number the sender followed still has.
    _highest = from;
    for (uint16_t n = old_highest; diff(n, from) > 0; n--) {
        Track* t = find(n);
        if (t != nullptr && t->received) {
            _highest = n;
            break;
        }
    }
    for (uint16_t n = old_highest; diff(n, _highest) > 0; n--) {
        Track* t = find(n);
        if (t != nullptr) t->used = false;
    }
    // The anchors as they stood before, moved on by what the sender sent
    // since (the newest of each kind it still has).
    _anchors = pr.before;
    for (uint16_t n = _highest; diff(n, from) > 0; n--) {
        Track* t = find(n);
        if (t == nullptr || !t->received) continue;
        Anchor& a = _anchors[t->type];
        if (!a.valid || diff(n, a.sn) > 0) a = Anchor{n, t->seq, true};
    }
    // An oldest that came on the advance was forgotten with it: the kind's
    // oldest is then the newest it still has (or none, as before the
    // advance), not a number the sender followed never sent.
    for (size_t type = 0; type < _oldest.size(); type++)
        if (_oldest[type].valid && diff(_oldest[type].sn, _highest) > 0) _oldest[type] = _anchors[type];
    _undone++;
    CXLogLimited(CXLOG_WARN,
                 "[rtp] the %s to sn=%u was not the sender's (%s): %d datagrams taken on it forgotten, the "
                 "tracking goes back from sn=%u to sn=%u\n",
                 pr.jump ? "jump" : "advance", (unsigned)pr.to, why, undone, (unsigned)old_highest, (unsigned)_highest);
}

// ---- candidates --------------------------------------------------------------------

int SenderWatch::run_of(uint16_t sn) const
{
    int best = -1;
    for (int r = 0; r < CANDIDATE_RUNS; r++) {
        const Run& run = _runs[r];
        if (run.size == 0) continue;
        if (diff(sn, run.low) < -AHEAD_TAKEN) continue;
        if (diff(sn, run.high) > AHEAD_TAKEN) continue;
        if (best < 0 || run.size > _runs[best].size) best = r;
    }
    return best;
}

bool SenderWatch::stretch_around(const Run& run, uint16_t sn) const
{
    // bit k: number sn - (CONFIRM_RUN - 1) + k is held in the run
    uint32_t seen = 0;
    for (const std::unique_ptr<RtpPacket>& h : run.held) {
        const int k = diff(h->rtp.sn, sn) + (CONFIRM_RUN - 1);
        if (k >= 0 && k < 2 * CONFIRM_RUN - 1) seen |= 1u << k;
    }
    const uint32_t all = (1u << CONFIRM_RUN) - 1;
    for (int k = 0; k < CONFIRM_RUN; k++)
        if (((seen >> k) & all) == all) return true;
    return false;
}

int SenderWatch::strongest_run() const
{
    int best = -1;
    for (int r = 0; r < CANDIDATE_RUNS; r++)
        if (_runs[r].size > 0 && _runs[r].stretch && (best < 0 || _runs[r].size > _runs[best].size)) best = r;
    return best;
}

void SenderWatch::make_room()
{
    // The oldest datagram of the run holding the most, one that cannot
    // confirm before one that can.
    int victim = -1;
    for (int r = 0; r < CANDIDATE_RUNS; r++) {
        const Run& run = _runs[r];
        if (run.held.empty()) continue;
        if (victim < 0) {
            victim = r;
            continue;
        }
        const Run& v = _runs[victim];
        if (run.stretch != v.stretch ? !run.stretch : run.held.size() > v.held.size()) victim = r;
    }
    if (victim < 0) return;
    _runs[victim].held.pop_front();
    _held_total--;
    _strays++;
}

void SenderWatch::hold(std::unique_ptr<RtpPacket>& packet)
{
    // What a confirmed run held besides the sender's own belongs to
    // neither: held again, it would confirm a run of its own in turn.
    if (_replaying) {
        _strays++;
        return;
    }
    const uint16_t sn = packet->rtp.sn;
    int r = run_of(sn);
    if (r < 0) {
        // a run of its own, in a free slot or in place of the smallest
        r = 0;
        for (int i = 1; i < CANDIDATE_RUNS && _runs[r].size > 0; i++)
            if (_runs[i].size < _runs[r].size) r = i;
        Run& run = _runs[r];
        _strays += run.held.size();
        _held_total -= run.held.size();
        run = Run();
        run.low = run.high = sn;
        run.first_ms = _now;
        run.size = 1;
    } else {
        Run& run = _runs[r];
        if (diff(sn, run.high) > 0) {
            run.high = sn;
            run.size++;
        } else if (diff(sn, run.low) < 0) {
            run.low = sn;
            run.size++;
        }
    }
    _runs[r].last_ms = _now;
    if (_held_total >= HELD_MAX) make_room();
    _runs[r].held.push_back(std::move(packet));
    _held_total++;
    if (!_runs[r].stretch) _runs[r].stretch = stretch_around(_runs[r], sn);
    confirm_if_due();
}

bool SenderWatch::start_over_allowed() const
{
    return !_started_over || (int32_t)(_now - _last_start_over) >= (int32_t)START_OVER_MIN_MS;
}

void SenderWatch::confirm_if_due()
{
    if (_replaying) return;
    const int r = strongest_run();
    if (r < 0) return;
    if (!start_over_allowed()) return;
    const Run& run = _runs[r];
    if (_session_new || _quiet_said) {
        start_over(r, _session_new ? "the host admitted the client anew" : "the sender followed went quiet");
        return;
    }
    int span = 2 * (int)_window;
    if (span > 16384) span = 16384;
    const int d = diff(run.low, _highest);
    if (d <= AHEAD_TAKEN || d > span || (int32_t)(run.last_ms - run.first_ms) < (int32_t)JUMP_SPREAD_MS) return;
    // The same sender after a burst loss: its counters moved on with its
    // numbers.
    for (const std::unique_ptr<RtpPacket>& h : run.held)
        if (fits(anchor_for(*h), h->rtp.sn, h->rtp.seq)) {
            jump(r);
            return;
        }
}

std::vector<std::unique_ptr<RtpPacket>> SenderWatch::take_run(int r)
{
    std::vector<std::unique_ptr<RtpPacket>> run;
    run.reserve(_runs[r].held.size());
    for (std::unique_ptr<RtpPacket>& h : _runs[r].held) run.push_back(std::move(h));
    _runs[r].held.clear();
    _held_total -= run.size();
    _strays += _held_total;
    clear_candidates();
    return run;
}

std::vector<bool> SenderWatch::senders_own(const Run& run) const
{
    std::vector<bool> own(run.held.size(), false);
    // The sender now: the newest datagram among CONFIRM_RUN consecutive
    // numbers.
    size_t newest = run.held.size();
    for (size_t i = run.held.size(); i-- > 0;)
        if (stretch_around(run, run.held[i]->rtp.sn)) {
            newest = i;
            break;
        }
    if (newest == run.held.size()) {
        own.assign(run.held.size(), true);
        return own;
    }
    const uint16_t at = run.held[newest]->rtp.sn;
    own[newest] = true;
    // Its numbers, traced down from it, then up from it: each within
    // AHEAD_TAKEN of the last one reached, its kind's counter fitting the
    // last reached of its kind, from each kind's counter as the sender now
    // carries it (that of the newest datagram of the kind within
    // AHEAD_TAKEN, up also from the carried reached below).
    std::vector<size_t> below, above;
    for (size_t i = 0; i < run.held.size(); i++)
        if (i != newest) (diff(run.held[i]->rtp.sn, at) <= 0 ? below : above).push_back(i);
    const auto distance = [&](size_t i) { return std::abs((int)diff(run.held[i]->rtp.sn, at)); };
    const auto nearer = [&](size_t a, size_t b) { return distance(a) < distance(b); };
    std::stable_sort(below.begin(), below.end(), nearer);
    std::stable_sort(above.begin(), above.end(), nearer);
    std::array<Anchor, 256> carried{};
    const auto trace = [&](const std::vector<size_t>& side, std::array<Anchor, 256> reached) {
        uint16_t edge = at;
        for (size_t i : side) {
            const RtpPacket& p = *run.held[i];
            if (std::abs((int)diff(p.rtp.sn, edge)) > AHEAD_TAKEN) break;
            if (counted(p) && !fits(reached[p.rtp.type], p.rtp.sn, p.rtp.seq)) continue;
            if (counted(p)) {
                reached[p.rtp.type] = Anchor{p.rtp.sn, p.rtp.seq, true};
                if (!carried[p.rtp.type].valid) carried[p.rtp.type] = reached[p.rtp.type];
            }
            edge = p.rtp.sn;
            own[i] = true;
        }
    };
    const RtpPacket& n = *run.held[newest];
    if (counted(n)) carried[n.rtp.type] = Anchor{n.rtp.sn, n.rtp.seq, true};
    for (size_t i = run.held.size(); i-- > 0;) {
        const RtpPacket& p = *run.held[i];
        if (!counted(p) || carried[p.rtp.type].valid || std::abs((int)diff(p.rtp.sn, at)) > AHEAD_TAKEN) continue;
        carried[p.rtp.type] = Anchor{p.rtp.sn, p.rtp.seq, true};
        own[i] = true;
    }
    trace(below, carried);
    trace(above, carried);
    return own;
}

void SenderWatch::start_over(int r, const char* why)
{
    // Begun on a datagram that merely came near the new sender's numbers (a
    // forger's, around them), the tracking would hold the sender's own
    // further ahead than it takes, and each start-over would do the same;
    // judged before them, such a datagram would set its kind's counter.
    const std::vector<bool> own = senders_own(_runs[r]);
    const uint64_t strays = _strays;
    std::vector<std::unique_ptr<RtpPacket>> run = take_run(r);
    const uint16_t from = run[std::find(own.begin(), own.end(), true) - own.begin()]->rtp.sn;
    _restarts++;
    _started_over = true;
    _last_start_over = _now;
    _session_new = false;
    CXLogLimited(CXLOG_WARN,
                 "[rtp] a new sender from sn=%u (%s; the last followed was sn=%u): tracking starts over with its "
                 "%zu datagrams held, %llu of none dropped\n",
                 (unsigned)from, why, (unsigned)_highest, run.size(), (unsigned long long)(_strays - strays));
    clear_tracks();
    _count = 0;
    _tracking++;
    // Told before its first datagram is handed on.
    if (_hooks.started_over) _hooks.started_over(_hooks.context);
    _replaying = true;
    for (bool senders : {true, false})
        for (size_t i = 0; i < run.size(); i++)
            if (own[i] == senders) input(run[i], _now);
    _replaying = false;
}

void SenderWatch::jump(int r)
{
    const uint16_t from = _highest;
    std::vector<std::unique_ptr<RtpPacket>> run = take_run(r);
    size_t first = run.size();
    for (size_t i = 0; i < run.size() && first == run.size(); i++)
        if (fits(anchor_for(*run[i]), run[i]->rtp.sn, run[i]->rtp.seq)) first = i;
    if (first == run.size()) return;
    _jumps++;
    _started_over = true;
    _last_start_over = _now;
    CXLogLimited(CXLOG_INFO, "[rtp] the sender followed jumped from sn=%u to sn=%u\n", (unsigned)from,
                 (unsigned)run[first]->rtp.sn);
    _probation = Probation();
    open_probation(from, run[first]->rtp.sn, true);
    _replaying = true;
    take_ahead(run[first], diff(run[first]->rtp.sn, _highest));
    for (size_t i = 0; i < run.size(); i++)
        if (i != first) input(run[i], _now);
    _replaying = false;
}

void SenderWatch::drop_candidates(uint16_t sn)
{
    const size_t dropped = _held_total;
    uint16_t from = sn;
    for (const Run& run : _runs)
        if (!run.held.empty()) {
            from = run.held.front()->rtp.sn;
            break;
        }
    _strays += dropped;
    clear_candidates();
    CXLogLimited(CXLOG_INFO,
                 "[rtp] %zu datagrams from sn=%u not from the sender followed dropped: it goes on at sn=%u\n", dropped,
                 (unsigned)from, (unsigned)sn);
}

void SenderWatch::clear_candidates()
{
    for (Run& run : _runs) run = Run();
    _held_total = 0;
}

// ---- answers, time and consumers ---------------------------------------------------

void SenderWatch::answered(uint32_t now)
{
    _now = now;
    // The host admitted the client after the stream had stopped: what comes
    // next is a new media session, whatever its numbers. The quiet counts
    // once a tick found it, after what was waiting was read: an answer read
    // first after a stall of this thread is no sign.
    if (_count > 0 && !_session_new && _quiet_announced) {
        _session_new = true;
        CXLogLimited(CXLOG_INFO, "[rtp] the host answered after %u ms without a datagram: a new media session\n",
                     (unsigned)(_now - _last_taken));
    }
    _quiet_announced = false;
}

bool SenderWatch::tick(uint32_t now)
{
    _now = now;
    if (_probation.open && (int32_t)(_now - _probation.since) >= (int32_t)quiet_ms()) _probation = Probation();
    bool quiet = false;
    if (_count > 0 && !_quiet_said && (int32_t)(_now - _last_taken) >= (int32_t)quiet_ms()) {
        _quiet_said = true;
        _quiet_announced = true;
        _quiet_tracking = _tracking;
        quiet = true;
    }
    // a run whose evidence is time (a quiet met, a second since the last
    // start-over) may confirm without a datagram
    confirm_if_due();
    return quiet;
}

bool SenderWatch::consumer_refuses(Kind kind, uint32_t now)
{
    _now = now;
    if (_granted[kind] && (int32_t)(_now - _granted_at[kind]) < (int32_t)START_OVER_MIN_MS) return false;
    _granted[kind] = true;
    _granted_at[kind] = _now;
    _granted_total++;
    CXLogLimited(CXLOG_WARN,
                 "[rtp] the %s refuses what the sender followed sends (at sn=%u): it starts over on the numbering "
                 "the stream carries now\n",
                 kind_name(kind), (unsigned)_highest);
    return true;
}

}  // namespace LunaLight
