/*
 * UDP receiver of one host's media stream. connect opens a socket and announces itself with signed
 * active messages. poll receives batches into reusable packet slots and feeds media datagrams to a
 * SenderWatch, which calls back taken, requested and started_over. taken counts each packet and
 * hands it to output, which passes it to a sink on this thread or to a bounded queue drained by
 * the receive calls. on_timer drives keep-alive announcements, re-announcement after silence, and
 * periodic quality reports that go both to the local QualityAnalyzer and to the host. _recv_lock
 * guards the slots and the watch, _queue_lock the queue, and _send_lock the shared send buffer.
 */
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

using Guard = std::lock_guard<System::CriticalSection>;

}  // namespace

// The watch's hooks are plain functions; context carries this object, and each hook casts it back.
RtpClient::RtpClient() : _trace(&AsyncNet::Trace::Global)
{
    iposix_addr_init(&_remote, AF_INET);
    SenderWatch::Hooks hooks;
    hooks.context = this;
    hooks.taken = taken;
    hooks.request = requested;
    hooks.started_over = started_over;
    _watch.set_hooks(hooks);
}

RtpClient::~RtpClient() { close(); }

uint32_t RtpClient::clock_ms() const { return iclock(); }

// Null restores the global trace, so _trace is never null.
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
    // Closing first sends a finish to a previous host that had answered and discards its queued
    // packets.
    close();
    if (!_socket.open(0, "0.0.0.0")) return false;
    // an unknown host must not turn into a send to 0.0.0.0 (this machine)
    if (host == nullptr || iposix_addr_make(&_remote, AF_INET, host, port) != 0) {
        _socket.close();
        return false;
    }
    _active = true;
    _now = clock_ms();
    _watch.reset(SenderWatch::WINDOW_ACTIVE, _now);
    _watch.clear_counts();
    _awaiting_answer = false;
    _oversized = 0;
    _responded = false;
    _stats = Stats();
    _previous = Stats();
    _current = Stats();
    _sign = make_key_sign(key);

    MsgRtpActive active;
    // The announcement is sent twice, so losing one datagram does not stall the start.
    send_signed(active, 2);

    // Announcements repeat at the start pace until the first answer; process then switches to
    // KEEPALIVE_MS.
    _keepalive.start(KEEPALIVE_FIRST_MS);
    _keepalive.check(_now);
    // connect raises the interval to at least 10 ms; option alone can set it as low as 1.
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
    // A finish goes only to a host that answered at least once.
    if (_responded) request_finish();
    _socket.close();
    {
        Guard guard(_queue_lock);
        _queue.clear();
        _queue_full = false;
    }
    _watch.reset(SenderWatch::WINDOW_ACTIVE, _now);
    _awaiting_answer = false;
    _keepalive.stop();
    _responded = false;
    _active = false;
}

// Slots whose packet was moved out by the watch are empty. For example, with 8 slots and 3 empty,
// make_received fills fresh[0..2], and --empty hands them out as fresh[2], fresh[1], fresh[0].
// slots must not exceed RECV_BATCH, the size of fresh; poll never asks for more.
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
        // Each buffer is widened to DATAGRAM_MAX so recv_many can write a full datagram, and the
        // batch entry points into it.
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
    // A caller with packets still queued is not made to wait.
    if (waiting == 0 && wait_ms != 0) {
        if (_wake != nullptr && _wake->fd() >= 0) {
            pollfd fds[2] = {{_socket.fd(), POLLIN, 0}, {_wake->fd(), POLLIN, 0}};
            // A readable wake descriptor ends the wait early; it is cleared and counted.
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
        // POLL_BUDGET caps the datagrams taken per call, so on_timer still runs under a steady
        // stream.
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
                // process reads the leading bytes without a size check, so datagrams under 4 bytes
                // are skipped.
                if (d.size < 4) continue;
                std::unique_ptr<RtpPacket>& slot = _slots[(size_t)i];
                // The slot shrinks to the received length and is rewound little-endian for
                // unmarshalling.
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
    // The timer work runs after every poll, even when nothing arrived.
    on_timer();
}

void RtpClient::process(std::unique_ptr<RtpPacket>& slot)
{
    System::ByteArray& datagram = slot->data;
    const unsigned char* bytes = datagram.data();
    if (bytes[0] == RTP_KIND_COMMAND) {
        // Only an active response with a zero second byte is taken from the command kind.
        if (bytes[1] != 0) return;
        if (command_type(datagram) != MSG_RTP_ACTIVE_RESP) return;
        MsgRtpActiveResp resp;
        resp.unmarshal(datagram);
        // The host echoes the ts that send_signed stamped; the unsigned difference stays right
        // across a clock wrap.
        _rtt.update((int32_t)(_now - resp.ts));
        _stats.rtt = (uint32_t)_rtt.srtt();
        // The first answer, or the first after a silence, moves keep-alives to the steady pace.
        if (!_responded || _awaiting_answer) {
            _keepalive.start(KEEPALIVE_MS);
            _keepalive.check(_now);
            _responded = true;
            _awaiting_answer = false;
        }
        _watch.answered(_now);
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

void RtpClient::input(std::unique_ptr<RtpPacket>& packet)
{
    // per datagram: the format is only worked when the trace is on
    if (_trace->available(TRACE_CLIENT_INPUT))
        _trace->out(TRACE_CLIENT_INPUT, "[rtp] input packet sn=%u", (unsigned)packet->rtp.sn);
    _watch.input(packet, _now);
}

// With TAKE_AHEAD the gap counts as lost: after sn 10, a TAKE_AHEAD of sn 13 with missing 2 adds 2
// lost and 1 received. With TAKE_LATE a packet arrives that was earlier counted as lost, so it
// counts as saved.
void RtpClient::taken(void* self, std::unique_ptr<RtpPacket> packet, SenderWatch::Take how, int missing)
{
    RtpClient& client = *static_cast<RtpClient*>(self);
    // the first datagram of a tracking counts nothing
    if (how == SenderWatch::TAKE_AHEAD) {
        client._stats.lost += (uint64_t)missing;
        client._stats.received++;
    } else if (how == SenderWatch::TAKE_LATE) {
        client._stats.saved++;
    }
    client.output(std::move(packet));
}

void RtpClient::requested(void* self, uint16_t sn) { static_cast<RtpClient*>(self)->request_packet(sn); }

void RtpClient::started_over(void* self)
{
    RtpClient& client = *static_cast<RtpClient*>(self);
    if (client._start_over) client._start_over(client._start_over_context);
}

// Uses the current clock rather than the _now of the last poll.
bool RtpClient::stream_refused(SenderWatch::Kind kind) { return _watch.consumer_refuses(kind, clock_ms()); }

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
        // Past QUEUE_LIMIT packets are dropped and counted. _queue_full keeps the warning to the
        // first drop of a run and is cleared by the next accepted packet.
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
    // With requests off nothing is sent; otherwise the request goes out _repeat times, and none
    // when _repeat is 0 or less.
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
    // _send_array is one buffer reused by every command, so marshalling and sending share one
    // lock.
    Guard guard(_send_lock);
    write_command(_send_array, message);
    _socket.send(_send_array, _remote);
}

void RtpClient::on_timer()
{
    _now = clock_ms();
    if (!_active) return;
    bool quiet;
    {
        // a run whose evidence is time may confirm here, delivering as poll does
        Guard guard(_recv_lock);
        // tick may confirm and deliver packets as poll does, so it runs under the same lock.
        quiet = _watch.tick(_now);
    }
    // After silence the client announces itself at once and returns to the start pace until
    // answered.
    if (quiet) {
        // The stream stopped: a host that restarted waits to be announced
        // to, so the announcement goes now and then at the pace of the
        // start until answered.
        _awaiting_answer = true;
        request_active();
        _keepalive.start(KEEPALIVE_FIRST_MS);
        _keepalive.check(_now);
    }
    if (_keepalive.check(_now)) request_active();
    // Socket totals are copied on every tick so report computes its deltas from current values.
    AsyncNet::SocketUdp::Stats socket;
    _socket.stats(socket);
    _stats.socket_packets = socket.recv_packets;
    _stats.socket_bytes = socket.recv_bytes;
    _stats.socket_wire_bytes = socket.recv_wire_bytes;
    _stats.interval = (uint32_t)_report_interval;
    if (_report_timer.check(_now)) report();
}

// Counts are deltas since the previous report. Rates are in ten-thousandths of the socket packets:
// 5 lost of 1000 gives 50. Bandwidth is bytes per second: 50000 wire bytes over 1000 ms gives
// 50000.
void RtpClient::report()
{
    // An interval of 0 or less is taken as 1, so the division never divides by zero.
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
    // The analyzer sees the same report that goes to the host.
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

// -1 when empty. A null buffer returns the front packet's size without removing it. A buffer too
// small loses that packet and returns -2.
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
    // The warning is written after the lock is released; dropped still holds the packet for its
    // sn.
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
    // The packet's bytes move into out, which is rewound for reading.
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
        // Zeroing _previous makes the next report's deltas span all counts since connect.
        _previous = Stats();
        _report_timer.start((uint32_t)_report_interval);
        _report_timer.check(clock_ms());
        break;
    default:
        break;
    }
    // Every id, known or not, returns 0.
    return 0;
}

// Reflects the reports sent so far; reset on each connect clears the history.
void RtpClient::quality(QualitySummary& out) const { _quality.summary(out); }

}  // namespace LunaLight
