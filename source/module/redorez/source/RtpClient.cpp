#include "source/RtpClient.h"
#include "source/MediaTrace.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "system/cxlog.h"
#include "system/inetbase.h"

namespace LunaLight {

namespace {

constexpr uint32_t KEEPALIVE_FIRST_MS = 250;
constexpr uint32_t KEEPALIVE_MS = 2500;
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
    _foreign = 0;
    _held.clear();
    _restarts = 0;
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
    _held.clear();
    _keepalive.stop();
    _responded = false;
    _count = 0;
    _foreign = 0;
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
    if (waiting == 0 && wait_ms != 0) _socket.wait(wait_ms);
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
        if (!_responded) {
            _keepalive.start(KEEPALIVE_MS);
            _keepalive.check(_now);
            _responded = true;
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

void RtpClient::restart(uint16_t sn, bool far)
{
    // Counted, so that the user starts over too: a new sender's frames must
    // not be taken for the old one's. A host that jumps its numbers to and
    // fro starts over at each datagram: its lines are held to the bound.
    _restarts++;
    if (far)
        CXLogLimited(CXLOG_WARN,
                     "[rtp] sn=%u lies beyond the window tracked from sn=%u: a new sender, tracking restarts\n",
                     (unsigned)sn, (unsigned)_highest);
    else
        CXLogLimited(CXLOG_WARN,
                     "[rtp] %d datagrams behind sn=%u not from the sender tracked: it started over at sn=%u, tracking "
                     "restarts\n",
                     _foreign, (unsigned)_highest, (unsigned)sn);
    // Otherwise nothing would be taken until the new numbers passed the
    // old highest one.
    clear_tracks();
    _count = 0;
    _foreign = 0;
}

void RtpClient::input(std::unique_ptr<RtpPacket>& packet)
{
    const uint16_t sn = packet->rtp.sn;
    int d = (int16_t)(uint16_t)(sn - _highest);
    // per datagram: the format is only worked when the trace is on
    if (_trace->available(TRACE_CLIENT_INPUT))
        _trace->out(TRACE_CLIENT_INPUT, "[rtp] input packet sn=%u", (unsigned)sn);

    int span = 2 * (int)_window;
    if (span > 16384) span = 16384;
    if (_count > 0 && (d < -span || d > span)) restart(sn, true);

    if (_count > 0 && d <= 0) {
        // Late: a gap filled, a copy of one taken, or a datagram that the
        // sender tracked cannot have sent (see RESTART_AFTER_FOREIGN).
        const bool too_old = d + (int)_window < 0;
        Track* t = too_old ? nullptr : find(sn);
        const bool taken = t != nullptr && t->received;
        // Before the first number tracked (while it is in the window): the
        // sender tracked sent that before it began, which only a datagram
        // overtaken at the start would show; a restarted host whose counter
        // is behind the old one's lands there, on numbers without records.
        const bool before_first = (uint16_t)(_highest - _first) < _window && (int16_t)(uint16_t)(sn - _first) < 0;
        const bool foreign =
            too_old || before_first || (taken && (t->type != packet->rtp.type || t->seq != packet->rtp.seq));
        _count++;
        if (!foreign) {
            if (taken) return;                              // a copy: the slot is used again
            if (t == nullptr) t = &track(sn, false, true);  // a second copy is a copy
            t->received = true;
            t->type = packet->rtp.type;
            t->seq = packet->rtp.seq;
            output(std::move(packet));
            _stats.saved++;
            return;
        }
        if (++_foreign < RESTART_AFTER_FOREIGN) {
            _held.push_back(std::move(packet));
            return;
        }
        restart(sn, false);
        // The new sender's first datagrams, its key frame among them, in
        // the order they came: the first starts the tracking.
        std::vector<std::unique_ptr<RtpPacket>> held;
        held.swap(_held);
        for (std::unique_ptr<RtpPacket>& p : held) input(p);
        input(packet);
        return;
    }

    if (_count == 0) {
        _highest = sn;
        _first = sn;
        _foreign = 0;
        // after a start-over for numbers far off: those were numbered near
        // the old sender, not this one
        _held.clear();
        Track& t = track(sn, false, true);
        t.type = packet->rtp.type;
        t.seq = packet->rtp.seq;
        _count++;
        output(std::move(packet));
        return;
    }

    // ahead: the sender tracked goes on
    _count++;
    _foreign = 0;
    if (!_held.empty()) _held.clear();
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
    if (_keepalive.check(_now)) request_active();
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
