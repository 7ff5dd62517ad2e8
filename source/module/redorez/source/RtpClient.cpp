#include "source/RtpClient.h"
#include "source/MediaTrace.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "system/cxlog.h"
#include "system/inetbase.h"

namespace LunaLight {

namespace {

constexpr uint16_t WINDOW_ACTIVE = 2000;

using Guard = std::lock_guard<System::CriticalSection>;
constexpr uint16_t WINDOW_IDLE = 4000;

}  // namespace

RtpClient::RtpClient() : _trace(&AsyncNet::Trace::Global), _tracks(TRACK_RING)
{
    static_assert(WINDOW_ACTIVE < TRACK_RING && WINDOW_IDLE < TRACK_RING, "the ring holds every number of a window");
    iposix_addr_init(&_remote, AF_INET);
    _window = WINDOW_IDLE;
}

RtpClient::~RtpClient() { close(); }

uint32_t RtpClient::clock_ms() const { return iclock(); }

void RtpClient::set_trace(AsyncNet::Trace* trace) { _trace = trace ? trace : &AsyncNet::Trace::Global; }

void RtpClient::set_sink(Sink sink, void* context)
{
    _sink = sink;
    _sink_context = context;
}

void RtpClient::set_start_over(StartOver hook, void* context)
{
    _start_over = hook;
    _start_over_context = context;
}

void RtpClient::set_wake(AsyncNet::WakeSignal* wake) { _wake = wake; }

bool RtpClient::connect(const char* host, uint16_t port, const std::string& key)
{
    close();
    if (!_socket.open(0, "0.0.0.0")) return false;
    // an unknown host must not turn into a send to 0.0.0.0 (this machine)
    if (host == nullptr || iposix_addr_make(&_remote, AF_INET, host, port) != 0) {
        _socket.close();
        return false;
    }
    _active = true;
    _now = clock_ms();
    _count = 0;
    clear_candidates();
    _session_new = false;
    _awaiting_answer = false;
    _quiet_said = false;
    _restarts = 0;
    _strays = 0;
    _oversized = 0;
    _highest = 0;
    _window = WINDOW_ACTIVE;
    _responded = false;
    _stats = Stats();
    _previous = Stats();
    _current = Stats();
    _sign = make_key_sign(key);

    MsgRtpActive active;
    send_signed(active, 2);

    _keepalive.start(KEEPALIVE_FIRST_MS);
    _keepalive.check(_now);
    if (_report_interval < 10) _report_interval = 10;
    _stats.interval = (uint32_t)_report_interval;
    _report_timer.start((uint32_t)_report_interval);
    _report_timer.check(_now);

    _quality.reset();
    _trace->out(TRACE_CLIENT_SESSION, "[rtp] connect to %s:%d", host, port);
    return true;
}

void RtpClient::send_signed(MsgRtpSigned& message, int copies)
{
    message.sign = _sign;
    message.passwd = _passwd;
    message.ts = _now;
    for (int i = 0; i < copies; i++) send_command(message);
}

void RtpClient::request_finish()
{
    MsgRtpFinish finish;
    send_signed(finish, 2);
    _trace->out(TRACE_CLIENT_SESSION, "[rtp] request finish");
}

void RtpClient::close()
{
    if (_responded) request_finish();
    _socket.close();
    {
        Guard guard(_queue_lock);
        _queue.clear();
        _queue_full = false;
    }
    clear_tracks();
    clear_candidates();
    _session_new = false;
    _awaiting_answer = false;
    _quiet_said = false;
    _keepalive.stop();
    _responded = false;
    _count = 0;
    _highest = 0;
    _window = WINDOW_ACTIVE;
    _active = false;
}

void RtpClient::refill(int slots)
{
    if ((int)_slots.size() < slots) _slots.resize((size_t)slots);
    // slots whose datagram was delivered get a new packet around a kept
    // buffer, all under one lock; the others are used again as they are
    std::unique_ptr<RtpPacket> fresh[RECV_BATCH];
    int empty = 0;
    for (int i = 0; i < slots; i++)
        if (!_slots[(size_t)i]) empty++;
    if (empty > 0) RtpPacket::make_received(fresh, empty);
    for (int i = 0; i < slots; i++) {
        std::unique_ptr<RtpPacket>& p = _slots[(size_t)i];
        if (!p) p = std::move(fresh[--empty]);
        p->data.resize(DATAGRAM_MAX);
        AsyncNet::SocketUdp::Datagram& d = _batch[i];
        d.data = p->data.data();
        d.capacity = DATAGRAM_MAX;
    }
}

void RtpClient::poll(int wait_ms)
{
    size_t waiting = queued();
    if (!_active) return;
    if (waiting == 0 && wait_ms != 0) {
        if (_wake != nullptr && _wake->fd() >= 0) {
            pollfd fds[2] = {{_socket.fd(), POLLIN, 0}, {_wake->fd(), POLLIN, 0}};
            if (::poll(fds, 2, wait_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
                _wake->Clear();
                _wakes++;
            }
        } else {
            _socket.wait(wait_ms);
        }
    }
    _now = clock_ms();
    {
        Guard guard(_recv_lock);
        for (int budget = POLL_BUDGET; budget > 0;) {
            int want = budget < RECV_BATCH ? budget : RECV_BATCH;
            refill(want);
            int n = _socket.recv_many(_batch, want);
            if (n <= 0) break;
            budget -= n;
            for (int i = 0; i < n; i++) {
                const AsyncNet::SocketUdp::Datagram& d = _batch[i];
                // only the host we announced ourselves to may feed the stream
                if (iposix_addr_compare(&d.from, &_remote) != 0) continue;
                if (d.truncated) {
                    // longer than any datagram a host sends: never taken in part
                    if (_oversized++ == 0)
                        CXLogWarn(
                            "[rtp] dropped a %d-byte datagram: longer than the %d bytes a host sends "
                            "(the next ones are counted, not logged)\n",
                            d.size, DATAGRAM_MAX);
                    continue;
                }
                if (d.size < 4) continue;
                std::unique_ptr<RtpPacket>& slot = _slots[(size_t)i];
                slot->data.resize(d.size);
                slot->data.seek(0);
                slot->data.set_big_endian(false);
                try {
                    process(slot);
                } catch (const System::ByteError&) {
                    // a malformed datagram is dropped; the stream goes on
                }
            }
            if (n < want) break;  // nothing more is waiting
        }
    }
    on_timer();
}

void RtpClient::process(std::unique_ptr<RtpPacket>& slot)
{
    System::ByteArray& datagram = slot->data;
    const unsigned char* bytes = datagram.data();
    if (bytes[0] == RTP_KIND_COMMAND) {
        if (bytes[1] != 0) return;
        if (command_type(datagram) != MSG_RTP_ACTIVE_RESP) return;
        MsgRtpActiveResp resp;
        resp.unmarshal(datagram);
        _rtt.update((int32_t)(_now - resp.ts));
        _stats.rtt = (uint32_t)_rtt.srtt();
        if (!_responded || _awaiting_answer) {
            _keepalive.start(KEEPALIVE_MS);
            _keepalive.check(_now);
            _responded = true;
            _awaiting_answer = false;
        }
        // The host admitted the client while the stream had stopped: what
        // comes next is a new media session, whatever its numbers. The quiet
        // counts once a poll found it, after it had read what was waiting:
        // an answer read first after a stall of this thread is no sign.
        if (_count > 0 && !_session_new && _quiet_said) {
            _session_new = true;
            CXLogLimited(CXLOG_INFO, "[rtp] the host answered after %u ms without a datagram: a new media session\n",
                         (unsigned)(_now - _last_taken));
        }
        _trace->out(TRACE_CLIENT_RTT, "[rtp] rtt update: %d/%d ms", _rtt.srtt(), _rtt.rto());
    } else if (bytes[0] == RTP_KIND_MEDIA) {
        // shorter than its header: nothing to track or deliver
        if (datagram.size() < RTP_HEADER_SIZE) return;
        slot->parse();
        if (slot->parsed != RtpPacket::PARSED_VIDEO) {
            // the slot may have held a video datagram before
            slot->video = VideoHeader();
            slot->index = slot->percent = slot->count = 0;
        }
        input(slot);
    }
}

RtpClient::Track* RtpClient::find(uint16_t sn)
{
    Track& t = _tracks[sn & (TRACK_RING - 1)];
    return t.used && t.sn == sn ? &t : nullptr;
}

void RtpClient::clear_tracks() { std::fill(_tracks.begin(), _tracks.end(), Track()); }

RtpClient::Track& RtpClient::track(uint16_t sn, bool requested, bool received)
{
    Track& t = _tracks[sn & (TRACK_RING - 1)];
    t = Track();
    t.sn = sn;
    t.used = true;
    t.time = _now;
    t.requested = requested;
    t.received = received;
    return t;
}

uint32_t RtpClient::quiet_ms() const
{
    const uint32_t gap = std::max(_gap_now, _gap_before) * QUIET_GAP_FACTOR;
    return std::min(std::max(gap, QUIET_MIN_MS), QUIET_MAX_MS);
}

void RtpClient::note_taken()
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
}

void RtpClient::input(std::unique_ptr<RtpPacket>& packet)
{
    const uint16_t sn = packet->rtp.sn;
    // per datagram: the format is only worked when the trace is on
    if (_trace->available(TRACE_CLIENT_INPUT))
        _trace->out(TRACE_CLIENT_INPUT, "[rtp] input packet sn=%u", (unsigned)sn);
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
    const int d = (int16_t)(uint16_t)(sn - _highest);
    if (d > 0 && d <= AHEAD_TAKEN) {
        take_ahead(packet, d);
        return;
    }
    if (d <= 0 && d + (int)_window >= 0) {
        Track* t = find(sn);
        if (t == nullptr || !t->received) {
            take_late(packet, t);
            return;
        }
        // a copy of one taken: the slot is used again
        if (t->type == packet->rtp.type && t->seq == packet->rtp.seq) return;
    }
    hold(packet);
}

void RtpClient::begin(std::unique_ptr<RtpPacket>& packet)
{
    _highest = packet->rtp.sn;
    Track& t = track(_highest, false, true);
    t.type = packet->rtp.type;
    t.seq = packet->rtp.seq;
    _count = 1;
    // the pace is not known yet: quiet only after the most
    _gap_before = QUIET_MAX_MS / QUIET_GAP_FACTOR;
    _gap_now = 0;
    _pace_since = _now;
    _last_taken = _now;
    _quiet_said = false;
    output(std::move(packet));
}

void RtpClient::take_ahead(std::unique_ptr<RtpPacket>& packet, int d)
{
    const uint16_t sn = packet->rtp.sn;
    _count++;
    note_taken();
    // the sender tracked goes on: no candidate took its place
    if (!_held.empty() && !_replaying) drop_candidates(sn);
    int missing = d - 1;
    if (missing > 0 && missing < _max_gap) {
        for (uint16_t n = (uint16_t)(_highest + 1); n != sn; n++) {
            track(n, true, false);
            request_packet(n);
        }
    }
    advance(sn);
    Track& t = track(sn, false, true);
    t.type = packet->rtp.type;
    t.seq = packet->rtp.seq;
    output(std::move(packet));
    _stats.lost += (uint64_t)missing;
    _stats.received++;
}

void RtpClient::take_late(std::unique_ptr<RtpPacket>& packet, Track* t)
{
    _count++;
    note_taken();
    if (t == nullptr) t = &track(packet->rtp.sn, false, true);  // a second copy is a copy
    t->received = true;
    t->type = packet->rtp.type;
    t->seq = packet->rtp.seq;
    output(std::move(packet));
    _stats.saved++;
}

int RtpClient::run_of(uint16_t sn) const
{
    int best = -1;
    for (int r = 0; r < CANDIDATE_RUNS; r++) {
        const Run& run = _runs[r];
        if (run.size == 0) continue;
        if ((int16_t)(uint16_t)(sn - run.low) < -AHEAD_TAKEN) continue;
        if ((int16_t)(uint16_t)(sn - run.high) > AHEAD_TAKEN) continue;
        if (best < 0 || run.size > _runs[best].size) best = r;
    }
    return best;
}

bool RtpClient::stretch_around(uint32_t id, uint16_t sn) const
{
    // bit k: number sn - (CONFIRM_RUN - 1) + k is held in the run
    uint32_t seen = 0;
    for (const Held& h : _held) {
        if (h.run != id) continue;
        const int k = (int16_t)(uint16_t)(h.packet->rtp.sn - sn) + (CONFIRM_RUN - 1);
        if (k >= 0 && k < 2 * CONFIRM_RUN - 1) seen |= 1u << k;
    }
    const uint32_t all = (1u << CONFIRM_RUN) - 1;
    for (int k = 0; k < CONFIRM_RUN; k++)
        if (((seen >> k) & all) == all) return true;
    return false;
}

int RtpClient::strongest_run() const
{
    int best = -1;
    for (int r = 0; r < CANDIDATE_RUNS; r++)
        if (_runs[r].size > 0 && _runs[r].stretch && (best < 0 || _runs[r].size > _runs[best].size)) best = r;
    return best;
}

void RtpClient::hold(std::unique_ptr<RtpPacket>& packet)
{
    const uint16_t sn = packet->rtp.sn;
    int r = run_of(sn);
    if (r < 0) {
        // a run of its own, in a free slot or in place of the smallest
        r = 0;
        for (int i = 1; i < CANDIDATE_RUNS && _runs[r].size > 0; i++)
            if (_runs[i].size < _runs[r].size) r = i;
        Run& run = _runs[r];
        run = Run();
        run.id = ++_run_ids;
        run.low = run.high = sn;
        run.first_ms = _now;
        run.size = 1;
    } else {
        Run& run = _runs[r];
        if ((int16_t)(uint16_t)(sn - run.high) > 0) {
            run.high = sn;
            run.size++;
        } else if ((int16_t)(uint16_t)(sn - run.low) < 0) {
            run.low = sn;
            run.size++;
        }
    }
    _runs[r].last_ms = _now;
    if (_held.size() >= HELD_MAX) {
        // what dropped runs left first; then the newest datagram goes
        _held.erase(std::remove_if(_held.begin(), _held.end(),
                                   [&](const Held& h) {
                                       for (const Run& run : _runs)
                                           if (run.size > 0 && run.id == h.run) return false;
                                       _strays++;
                                       return true;
                                   }),
                    _held.end());
    }
    if (_held.size() >= HELD_MAX) {
        _strays++;
        return;
    }
    _held.push_back(Held{std::move(packet), _runs[r].id});
    if (!_runs[r].stretch) _runs[r].stretch = stretch_around(_runs[r].id, sn);
    confirm_if_due();
}

void RtpClient::confirm_if_due()
{
    if (_replaying) return;
    const int r = strongest_run();
    if (r < 0) return;
    const Run& run = _runs[r];
    if (_session_new || _quiet_said) {
        if (_restarts > 0 && (int32_t)(_now - _last_start_over) < (int32_t)START_OVER_MIN_MS) return;
        start_over(r, _session_new ? "the host admitted the client anew" : "the sender tracked went quiet");
        return;
    }
    int span = 2 * (int)_window;
    if (span > 16384) span = 16384;
    const int d = (int16_t)(uint16_t)(run.low - _highest);
    if (d > AHEAD_TAKEN && d <= span && (int32_t)(run.last_ms - run.first_ms) >= (int32_t)JUMP_SPREAD_MS) jump(r);
}

std::vector<std::unique_ptr<RtpPacket>> RtpClient::take_run(int r)
{
    const uint32_t id = _runs[r].id;
    std::vector<std::unique_ptr<RtpPacket>> run;
    run.reserve(_held.size());
    for (Held& h : _held) {
        if (h.run == id) run.push_back(std::move(h.packet));
        else _strays++;
    }
    clear_candidates();
    return run;
}

void RtpClient::start_over(int r, const char* why)
{
    const uint16_t from = _runs[r].low;
    const uint64_t strays = _strays;
    std::vector<std::unique_ptr<RtpPacket>> run = take_run(r);
    _restarts++;
    _last_start_over = _now;
    _session_new = false;
    CXLogLimited(CXLOG_WARN,
                 "[rtp] a new sender from sn=%u (%s; the last tracked was sn=%u): tracking starts over with its %zu "
                 "datagrams held, %llu of none dropped\n",
                 (unsigned)from, why, (unsigned)_highest, run.size(), (unsigned long long)(_strays - strays));
    clear_tracks();
    _count = 0;
    // Told before its first datagram is delivered.
    if (_start_over) _start_over(_start_over_context);
    _replaying = true;
    for (std::unique_ptr<RtpPacket>& p : run) input(p);
    _replaying = false;
}

void RtpClient::jump(int r)
{
    const uint16_t from = _highest;
    std::vector<std::unique_ptr<RtpPacket>> run = take_run(r);
    if (run.empty()) return;  // all past HELD_MAX
    CXLogLimited(CXLOG_INFO, "[rtp] the sender tracked jumped from sn=%u to sn=%u\n", (unsigned)from,
                 (unsigned)run.front()->rtp.sn);
    _replaying = true;
    take_ahead(run.front(), (int16_t)(uint16_t)(run.front()->rtp.sn - _highest));
    for (size_t i = 1; i < run.size(); i++) input(run[i]);
    _replaying = false;
}

void RtpClient::drop_candidates(uint16_t sn)
{
    const size_t dropped = _held.size();
    const uint16_t from = _held.front().packet->rtp.sn;
    _strays += dropped;
    clear_candidates();
    CXLogLimited(CXLOG_INFO,
                 "[rtp] %zu datagrams from sn=%u not from the sender tracked dropped: it goes on at sn=%u\n", dropped,
                 (unsigned)from, (unsigned)sn);
}

void RtpClient::clear_candidates()
{
    _held.clear();
    for (Run& run : _runs) run = Run();
}

void RtpClient::advance(uint16_t sn)
{
    while ((int16_t)(uint16_t)(sn - _highest) > 0) {
        Track* old = find((uint16_t)(_highest - _window));
        if (old != nullptr) old->used = false;
        _highest++;
    }
}

void RtpClient::output(std::unique_ptr<RtpPacket> packet)
{
    uint16_t sn = packet->rtp.sn;
    if (_sink) {
        // the user takes it here, on this thread: no queue in between
        if (_trace->available(TRACE_CLIENT_OUTPUT))
            _trace->out(TRACE_CLIENT_OUTPUT, "[rtp] output packet sn=%u", (unsigned)sn);
        _sink(_sink_context, std::move(packet));
        return;
    }
    bool dropped = false;
    bool first_drop = false;
    {
        Guard guard(_queue_lock);
        if (_queue.size() >= QUEUE_LIMIT) {
            _queue_dropped++;
            dropped = true;
            first_drop = !_queue_full;
            _queue_full = true;
        } else {
            _queue_full = false;
            _queue.push_back(std::move(packet));
        }
    }
    if (first_drop) {
        // one line per overflow, not one per datagram
        CXLogWarn("[rtp] delivery queue full (%zu datagrams): dropping until the reader catches up\n", QUEUE_LIMIT);
    }
    if (dropped) return;  // the packet is freed here
    if (_trace->available(TRACE_CLIENT_OUTPUT))
        _trace->out(TRACE_CLIENT_OUTPUT, "[rtp] output packet sn=%u", (unsigned)sn);
}

void RtpClient::request_packet(uint16_t sn)
{
    if (!_requests) return;
    MsgRtpRequestPacket request;
    request.sn = sn;
    for (int i = 0; i < _repeat; i++) send_command(request);
    _trace->out(TRACE_CLIENT_REQUEST, "[rtp] request packet sn=%u", (unsigned)sn);
}

void RtpClient::request_active()
{
    MsgRtpActive active;
    send_signed(active, 1);
    _trace->out(TRACE_CLIENT_ACTIVE, "[rtp] request active command");
}

void RtpClient::send_command(const System::Marshallable& message)
{
    Guard guard(_send_lock);
    write_command(_send_array, message);
    _socket.send(_send_array, _remote);
}

void RtpClient::on_timer()
{
    _now = clock_ms();
    if (!_active) return;
    if (_count > 0 && !_quiet_said && (int32_t)(_now - _last_taken) >= (int32_t)quiet_ms()) {
        // The stream stopped: a host that restarted waits to be announced
        // to, so the announcement goes now and then at the pace of the
        // start until answered.
        _quiet_said = true;
        _awaiting_answer = true;
        request_active();
        _keepalive.start(KEEPALIVE_FIRST_MS);
        _keepalive.check(_now);
    }
    if (_keepalive.check(_now)) request_active();
    {
        // a run whose evidence is time (a quiet met, a second since the
        // last start-over) may confirm without a datagram
        Guard guard(_recv_lock);
        confirm_if_due();
    }
    AsyncNet::SocketUdp::Stats socket;
    _socket.stats(socket);
    _stats.socket_packets = socket.recv_packets;
    _stats.socket_bytes = socket.recv_bytes;
    _stats.socket_wire_bytes = socket.recv_wire_bytes;
    _stats.interval = (uint32_t)_report_interval;
    if (_report_timer.check(_now)) report();
}

void RtpClient::report()
{
    uint32_t interval = _report_interval > 0 ? (uint32_t)_report_interval : 1;
    _stats.interval = interval;
    _current = _stats;
    uint64_t lost = _stats.lost - _previous.lost;
    uint64_t received = _stats.received - _previous.received;
    uint64_t saved = _stats.saved - _previous.saved;
    uint64_t packets = _stats.socket_packets - _previous.socket_packets;
    uint64_t bytes = _stats.socket_bytes - _previous.socket_bytes;
    uint64_t wire = _stats.socket_wire_bytes - _previous.socket_wire_bytes;
    _previous = _stats;

    _stats.bandwidth = (uint32_t)((double)wire * 1000.0 / interval);
    _stats.lost_rate = packets ? (uint32_t)((double)lost * 10000.0 / (double)packets) : 0;
    _stats.save_rate = packets ? (uint32_t)((double)saved * 10000.0 / (double)packets) : 0;
    _current.bandwidth = _stats.bandwidth;
    _current.lost_rate = _stats.lost_rate;
    _current.save_rate = _stats.save_rate;

    _report.interval = interval;
    _report.pkt_recv = (uint32_t)received;
    _report.pkt_lost = (uint32_t)lost;
    _report.pkt_saved = (uint32_t)saved;
    _report.recv_size = (uint32_t)bytes;
    _report.recv_data = (uint32_t)wire;
    _report.rtt = _stats.rtt;
    _report.lost_rate = _stats.lost_rate;
    _report.save_rate = _stats.save_rate;
    _report.bandwidth = _stats.bandwidth;
    _quality.update(_report);
    send_command(_report);
}

size_t RtpClient::queued() const
{
    Guard guard(_queue_lock);
    return _queue.size();
}

uint64_t RtpClient::queue_dropped() const
{
    Guard guard(_queue_lock);
    return _queue_dropped;
}

int RtpClient::receive(void* buffer, int capacity)
{
    std::unique_ptr<RtpPacket> dropped;
    int size;
    {
        Guard guard(_queue_lock);
        if (_queue.empty()) return -1;
        size = _queue.front()->data.size();
        if (buffer == nullptr) return size;
        if (capacity < size) {
            dropped = std::move(_queue.front());
            _queue.pop_front();
        } else {
            memcpy(buffer, _queue.front()->data.data(), (size_t)size);
            _queue.pop_front();
            return size;
        }
    }
    CXLogWarn("[rtp] dropped a %d-byte datagram (sn=%u): the receive buffer holds %d\n", size,
              (unsigned)dropped->rtp.sn, capacity);
    return -2;
}

std::unique_ptr<RtpPacket> RtpClient::receive_packet()
{
    Guard guard(_queue_lock);
    if (_queue.empty()) return nullptr;
    std::unique_ptr<RtpPacket> p = std::move(_queue.front());
    _queue.pop_front();
    return p;
}

int RtpClient::receive_array(System::ByteArray& out)
{
    std::unique_ptr<RtpPacket> p = receive_packet();
    if (!p) return -1;
    out = std::move(p->data);
    out.seek(0);
    return out.size();
}

int RtpClient::receive_string(std::string& out)
{
    std::unique_ptr<RtpPacket> p = receive_packet();
    if (!p) return -1;
    out.assign((const char*)p->data.data(), (size_t)p->data.size());
    return (int)out.size();
}

int RtpClient::option(int id, int value)
{
    switch (id) {
    case OPTION_REQUESTS:
        _requests = value != 0;
        break;
    case OPTION_REPEAT:
        _repeat = value;
        break;
    case OPTION_REPORT_INTERVAL:
        _report_interval = value > 0 ? value : 1;
        _previous = Stats();
        _report_timer.start((uint32_t)_report_interval);
        _report_timer.check(clock_ms());
        break;
    default:
        break;
    }
    return 0;
}

void RtpClient::quality(QualitySummary& out) const { _quality.summary(out); }

}  // namespace LunaLight
