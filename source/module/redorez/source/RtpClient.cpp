#include "source/RtpClient.h"
#include "source/MediaTrace.h"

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

}  // namespace

RtpClient::RtpClient() : _trace(&AsyncNet::Trace::Global)
{
    iposix_addr_init(&_remote, AF_INET);
    _tracks.max_load_factor(1.0f);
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
    _refused = 0;
    _restarts = 0;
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
    _tracks.clear();
    _keepalive.stop();
    _responded = false;
    _count = 0;
    _refused = 0;
    _highest = 0;
    _window = WINDOW_ACTIVE;
    _active = false;
}

void RtpClient::poll(int wait_ms)
{
    size_t waiting = queued();
    if (!_active) return;
    if (waiting == 0 && wait_ms != 0) _socket.wait(wait_ms);
    _now = clock_ms();
    {
        Guard guard(_recv_lock);
        iposix_addr from;
        for (int budget = POLL_BUDGET; budget > 0 && _socket.recv(_recv_array, from) >= 0; budget--) {
            // only the host we announced ourselves to may feed the stream
            if (iposix_addr_compare(&from, &_remote) != 0) continue;
            _recv_array.seek(0);
            _recv_array.set_big_endian(false);
            if (_recv_array.size() < 4) continue;
            try {
                process(_recv_array);
            } catch (const System::ByteError&) {
                // a malformed datagram is dropped; the stream goes on
            }
        }
    }
    on_timer();
}

void RtpClient::process(System::ByteArray& datagram)
{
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
        auto packet = std::make_unique<RtpPacket>(datagram.size());
        memcpy(packet->data.data(), bytes, (size_t)datagram.size());
        packet->parse();
        input(std::move(packet));
    }
}

void RtpClient::track(uint16_t sn, uint32_t requested, uint32_t received)
{
    Track& t = _tracks[sn];
    t.sn = sn;
    t.time = _now;
    t.requested = requested;
    t.received = received;
}

void RtpClient::input(std::unique_ptr<RtpPacket> packet)
{
    uint16_t sn = packet->rtp.sn;
    int d = (int16_t)(uint16_t)(sn - _highest);
    _trace->out(TRACE_CLIENT_INPUT, "[rtp] input packet sn=%u", (unsigned)sn);

    int span = 2 * (int)_window;
    if (span > 16384) span = 16384;
    if (_count > 0 && (d < -span || d > span)) {
        _tracks.clear();
        _count = 0;
    }

    // Too old, or a copy of one already taken.
    bool refused = false;
    auto it = _tracks.end();
    if (_count > 0 && d <= 0) {
        it = _tracks.find(sn);
        refused = d + (int)_window < 0 || (it != _tracks.end() && it->second.received);
    }
    if (!refused) {
        _refused = 0;
    } else if (++_refused >= RESTART_AFTER_REFUSED) {
        // Otherwise nothing would be taken until the new numbers passed the
        // old highest one.
        CXLogWarn("[rtp] %d datagrams in a row behind sn=%u: the sender started over at sn=%u, tracking restarts\n",
                  _refused, (unsigned)_highest, (unsigned)sn);
        _tracks.clear();
        _count = 0;
        _refused = 0;
        _restarts++;
        refused = false;
    }

    if (_count == 0) {
        _highest = sn;
        track(sn, 0, 1);
        _count++;
        output(std::move(packet));
        return;
    }

    _count++;
    if (d <= 0) {
        if (refused) return;  // the packet is freed here
        // remember it even without a record, so a second copy is a duplicate
        if (it != _tracks.end()) {
            it->second.received = 1;
        } else {
            track(sn, 0, 1);
        }
        output(std::move(packet));
        _stats.saved++;
        return;
    }

    int missing = d - 1;
    if (missing > 0 && missing < _max_gap) {
        for (uint16_t n = (uint16_t)(_highest + 1); n != sn; n++) {
            track(n, 1, 0);
            request_packet(n);
        }
    }
    advance(sn);
    track(sn, 0, 1);
    output(std::move(packet));
    _stats.lost += (uint64_t)missing;
    _stats.received++;
}

void RtpClient::advance(uint16_t sn)
{
    while ((int16_t)(uint16_t)(sn - _highest) > 0) {
        _tracks.erase((uint16_t)(_highest - _window));
        _highest++;
    }
}

void RtpClient::output(std::unique_ptr<RtpPacket> packet)
{
    uint16_t sn = packet->rtp.sn;
    if (_sink) {
        // the user takes it here, on this thread: no queue in between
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
