/*
 * Runs the broadcast service for a host program. start finds a port, opens one datagram node per
 * local address, hands their descriptors to the LunaVideo, and starts the main thread, which
 * drives the AsyncService loop. Video and audio pushed from host threads are posted to that loop,
 * and on_message feeds them to the LunaVideo under _video_lock. The stats timer traces UDP
 * counters, and the idle callback queues quality summaries as host events. Control packets become
 * HostEvents in _events for read_event. stop_locked undoes start in an order that keeps the loop
 * away from the LunaVideo while it shuts down.
 */
#include "source/LunaLime.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "network/trace.h"
#include "source/EncoderControl.h"
#include "system/inetsock.h"
#include "system/ipoll.h"
#include "system/inetbase.h"
#include "system/system_file.h"

namespace LunaLight {

namespace {

// One guard type serves both _service_lock and _video_lock.
typedef std::lock_guard<System::CriticalSection> Guard;

// async_core_option ids of a datagram node
enum { NODE_DESCRIPTOR = 9, NODE_POLL_MASK = 13 };
// bits 8-15 of a datagram node's mode are its socket flags: options given,
// no address reuse, so that a port another socket holds is seen as taken
const int kDgramMode = 0x80 << 8;

// Writes little-endian whatever the host byte order: 0x01020304 becomes the bytes 04 03 02 01.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Works for any record that has print(std::ostream&); the result is used only as trace text.
template <typename T>
std::string printed(const T& record)
{
    std::ostringstream os;
    record.print(os);
    return os.str();
}

}  // namespace

// Connection and data callbacks are set to empty lambdas. Posted messages, timers and idle passes
// are routed to this object. The stats timer is created here but started only by start.
LunaLime::LunaLime()
    : _main_thread(&LunaLime::main_loop, this, "main"), _enet_thread(&LunaLime::enet_loop, this, "enet")
{
    AsyncNet::AsyncService::Callables& c = _service.callbacks;
    c.on_new = [](int64_t, int64_t, System::ByteArray&) {};
    c.on_leave = [](int64_t, int64_t, System::ByteArray&) {};
    c.on_data = [](int64_t, int64_t, System::ByteArray&) {};
    c.on_dgram = [](int64_t, int64_t, System::ByteArray&) {};
    c.on_message = [this](int64_t w, int64_t l, System::ByteArray& d) { on_message(w, l, d); };
    c.on_timer = [this](int64_t, int64_t data, System::ByteArray&) { on_timer(data); };
    c.on_idle = [this](int64_t, int64_t, System::ByteArray&) { on_idle(); };
    _stats_timer = _service.net().timer_create(STATS_TIMER);
    _main_thread.set_signal(0);
    _enet_thread.set_signal(0);
}

LunaLime::~LunaLime()
{
    // stop runs before the timer is released, because stop_locked stops that same timer.
    stop();
    if (_stats_timer >= 0) _service.net().timer_release(_stats_timer);
}

// One round of the service loop on the main thread: it ends with 0 once stop_locked has set the
// signal, and otherwise runs one process pass and returns 1.
int LunaLime::main_loop(void* self)
{
    LunaLime* lime = static_cast<LunaLime*>(self);
    if (lime->_main_thread.get_signal() != 0) return 0;
    lime->_service.process(20);
    return 1;
}

int LunaLime::enet_loop(void* self)
{
    LunaLime* lime = static_cast<LunaLime*>(self);
    if (lime->_enet_thread.get_signal() != 0) return 0;
    uint32_t peer = 0;
    int channel = -1;
    std::string data;
    // A zero code means no event arrived. A negative channel marks a connect or disconnect, which
    // carries no data to dispatch.
    int code = lime->_control.service(peer, channel, data, 20);
    if (code == 0) {
        usleep(1);
        return 1;
    }
    if (channel < 0) return 1;  // a connect or a disconnect
    lime->_control_buffer.clear();
    lime->_control_buffer.push_bytes(data.data(), data.size());
    // Rewinding makes dispatch read the record from its first byte. Packets shorter than 2 bytes
    // are not dispatched, but every channel packet is still answered.
    lime->_control_buffer.seek(0);
    if (lime->_control_buffer.size() >= 2) lime->dispatch(lime->_control_buffer);
    lime->_control.send(peer, channel, "HELLO", 5);
    return 1;
}

bool LunaLime::control_event(System::ByteArray& packet, HostEvent& out)
{
    EncoderControl control;
    if (read_encoder_control(packet, control) != 1) return false;
    out = HostEvent();
    switch (control.type) {
    case ENC_LOSS_STATS: {
        out.kind = EVENT_LOSS_REPORT;
        // The 40-byte payload starts zeroed, so the bytes between the written fields (4 to 7 after
        // the first two, 8 to 11, 16 to 35) stay zero.
        out.payload.assign(LOSS_PAYLOAD, 0);
        put32(&out.payload[0], control.loss.loss);
        put32(&out.payload[4], control.loss.interval);
        put32(&out.payload[12], control.loss.received);
        put32(&out.payload[36], (uint32_t)control.loss.good_frame);
        out.text = printed(control.loss);
        return true;
    }
    case ENC_INVALID_FRAME:
        out.kind = EVENT_INVALID_FRAMES;
        out.wparam = (uint32_t)control.invalid.start;
        out.lparam = (uint32_t)control.invalid.end;
        out.text = printed(control.invalid);
        return true;
    case ENC_REQUEST_IDR:
        out.kind = EVENT_REQUEST_IDR;
        out.text = "request idr frame";
        return true;
    case ENC_SET_BITRATE:
        out.kind = EVENT_BITRATE;
        out.wparam = control.bitrate.bitrateKbps;
        out.text = printed(control.bitrate);
        return true;
    default:
        return false;
    }
}

void LunaLime::dispatch(System::ByteArray& packet)
{
    HostEvent event;
    // A short or mismatched record throws while it is read. It is caught here so the control
    // thread keeps running.
    try {
        if (!control_event(packet, event)) return;
    } catch (const System::ByteError& e) {
        trace_out(2, "message unpack error: %s", e.what());
        return;
    }
    // Loss reports are queued without this trace line.
    if (event.kind != EVENT_LOSS_REPORT) trace_out(2048, "enet: %s", event.text.c_str());
    push_event(event.kind, event.wparam, event.lparam, event.payload.data(), (int)event.payload.size());
}

// The fields are copied in host byte order to offsets 0, 8, 12, 16, 20 and 24, and bytes 28 to 31
// stay zero.
void LunaLime::quality_payload(const QualitySummary& s, uint8_t out[QUALITY_PAYLOAD])
{
    // the record as it lies in memory, padding zeroed
    memset(out, 0, QUALITY_PAYLOAD);
    memcpy(out, &s.loss, 8);
    memcpy(out + 8, &s.rtt, 4);
    memcpy(out + 12, &s.bandwidth, 4);
    memcpy(out + 16, &s.bitrate_percent, 4);
    memcpy(out + 20, &s.parity_percent, 4);
    memcpy(out + 24, &s.state, 4);
}

int LunaLime::push_event(int kind, int64_t wparam, int64_t lparam, const void* bytes, int length)
{
    int64_t waiting = _events.size();
    if (waiting > EVENTS_HELD) return (int)waiting;
    if (length > EVENT_PAYLOAD_MAX) length = EVENT_PAYLOAD_MAX;
    // The count is checked before pushing, so up to EVENTS_HELD + 1 events can wait. wparam and
    // lparam are narrowed to int when queued.
    _events.push(kind, (int)wparam, (int)lparam, bytes, length);
    return 0;
}

int LunaLime::read_event(int* kind, int64_t* wparam, int64_t* lparam, void* buffer)
{
    return _events.pop(kind, wparam, lparam, buffer, EVENT_PAYLOAD_MAX);
}

void LunaLime::close_nodes(int code)
{
    // _fds is cleared along with the nodes, because its descriptors belong to those nodes.
    for (long hid : _nodes) _service.net().close(hid, code);
    _nodes.clear();
    _fds.clear();
}

bool LunaLime::bind(int port)
{
    // All of this port's nodes are opened, or none are. If any address fails, those already opened
    // are closed, so a port search moves on to the next port.
    close_nodes(CLOSE_STOP);
    std::vector<long> nodes;
    for (const std::string& address : _addresses) {
        long hid = _service.net().new_dgram(address.c_str(), port, kDgramMode);
        if (hid < 0) {
            for (long h : nodes) _service.net().close(h, CLOSE_STOP);
            return false;
        }
        nodes.push_back(hid);
    }
    if (nodes.empty()) return false;
    for (long hid : nodes) {
        // Descriptors are collected only after every node has opened, in node order.
        _service.net().option(hid, NODE_POLL_MASK, IPOLL_IN);
        _fds.push_back((int)_service.net().option(hid, NODE_DESCRIPTOR, 0));
    }
    _nodes = nodes;
    return true;
}

int LunaLime::start(int port, int value)
{
    Guard guard(_service_lock);
    // Stopping first lets start be called again on a running service.
    stop_locked();
    if (!has_key()) {
        trace_out(8, "[lime] no key set: service not started");
        return START_NO_KEY;
    }
    std::vector<std::string> found;
    System::get_local_ips(found, true);
    // the host name may resolve to loopback again: one node per address
    _addresses.clear();
    for (const std::string& a : found) {
        if (std::find(_addresses.begin(), _addresses.end(), a) == _addresses.end()) _addresses.push_back(a);
    }

    bool bound = false;
    if (port > 0) {
        bound = bind(port);
    } else {
        // The search starts at the base port, treats an out-of-range start as 1024, and wraps from
        // 65534 back to 1024. A base of 65534 tries 65534, then 1024, 1025, and so on.
        int candidate = _base_port.load();
        for (int attempt = 0; attempt < 65536 && !bound; attempt++) {
            if (candidate < 1 || candidate > 65534) candidate = 1024;
            if (bind(candidate)) {
                bound = true;
                port = candidate;
            }
            candidate = candidate >= 65534 ? 1024 : candidate + 1;
        }
    }
    if (!bound) {
        _service.process(0);
        return START_NO_PORT;
    }
    _bound_port = port;
    _start_value = value;

    int rc;
    {
        Guard video(_video_lock);
        // The LunaVideo takes the descriptors of every bound node.
        rc = _video.start(-1, _fds.data(), (int)_fds.size());
    }
    if (rc != 0) {
        close_nodes(CLOSE_VIDEO_FAILED);
        _service.process(0);
        return START_NO_VIDEO;
    }
    // Signals are cleared and _running is set before the thread starts, because on_message,
    // on_timer and on_idle ignore everything while _running is false.
    _main_thread.set_signal(0);
    _enet_thread.set_signal(0);
    _events.clear();
    _running = true;
    _main_thread.start();
    _service.net().timer_start(_stats_timer, STATS_PERIOD, 0);

    trace_out(8, "[lime] service startup");
    for (const std::string& address : _addresses) {
        iposix_addr a;
        char text[128];
        // An address containing ':' is read as IPv6 text and traced as an IPv6 address.
        int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        if (iposix_addr_make(&a, family, address.c_str(), port) == 0)
            trace_out(8, "[lime] bind to %s", iposix_addr_str(&a, text));
    }
    return START_OK;
}

void LunaLime::stop()
{
    Guard guard(_service_lock);
    stop_locked();
}

void LunaLime::stop_locked()
{
    // Order matters here. The threads are signalled and the service is notified before the main
    // thread is joined, so the loop leaves its wait. The LunaVideo is stopped only after that
    // join, so no loop call is using it.
    if (!_running) return;
    _main_thread.stop();
    _enet_thread.stop();
    _main_thread.set_signal(1);
    _enet_thread.set_signal(1);
    _service.net().notify();
    _main_thread.join();
    if (_enet_started) _enet_thread.join();
    {
        Guard video(_video_lock);
        _video.stop();
    }
    close_nodes(CLOSE_STOP);
    _running = false;
    _service.process(0);
    _service.process(0);
    // Signals go back to 0 so that a later start finds the threads clear.
    _main_thread.set_signal(0);
    _enet_thread.set_signal(0);
    _service.net().timer_stop(_stats_timer);
    trace_out(8, "[lime] service shutdown");
}

int LunaLime::push_video(const void* frame, int size, int info, int extra)
{
    if (LunaVideo::check_frame(frame, size) < 0) return -1;
    if (!_running) return -1;
    // info goes into bits 8-15 and extra into bits 0-7: info 3 and extra 1 give 0x0301. on_message
    // unpacks them the same way.
    int64_t wparam = ((int64_t)(info & 0xFF) << 8) | (extra & 0xFF);
    return _service.net().post(wparam, POST_VIDEO, frame, size) == 0 ? 0 : -1;
}

int LunaLime::push_audio(const void* bytes, int length)
{
    if (!_running) return -1;
    // The post's own result is ignored, so 0 is returned whenever the service is running.
    _service.net().post(0, POST_AUDIO, bytes, length);
    return 0;
}

void LunaLime::on_message(int64_t wparam, int64_t lparam, System::ByteArray& data)
{
    if (!_running) return;
    // Runs on the main thread. Each push first updates the LunaVideo's time under the same lock
    // hold.
    if (lparam == POST_VIDEO) {
        int64_t begin = iclock64();
        int rc;
        {
            Guard video(_video_lock);
            _video.update_time();
            rc = _video.push_video(data.data(), (int)data.size(), (int)((wparam >> 8) & 0xFF), (int)(wparam & 0xFF));
        }
        if (rc != 0) trace_out(1, "[error] frame error: %d", rc);
        else trace_out(256, "[video] broadcasted in %d ms", (int)(iclock64() - begin));
    } else if (lparam == POST_AUDIO) {
        int rc;
        {
            Guard video(_video_lock);
            _video.update_time();
            rc = _video.push_audio(data.data(), (int)data.size());
        }
        trace_out(1024, "[audio] broadcasted %d bytes hr=%d", (int)data.size(), rc);
    }
}

void LunaLime::on_timer(int64_t data)
{
    // Only the stats timer is handled. The counters are read under the lock and formatted outside
    // it, and only when trace level 512 is on.
    if (!_running || data != STATS_TIMER) return;
    AsyncNet::SocketUdp::Stats stats;
    int dropped;
    {
        Guard video(_video_lock);
        _video.get_stats(stats);
        dropped = _video.option(RtpServer::OPTION_DROPPED, 0);
    }
    if (trace_enabled(512)) {
        std::ostringstream os;
        os << "send=" << stats.sent_packets << " recv=" << stats.recv_packets << " discard=" << stats.failed_packets
           << " drop=" << dropped;
        trace_out(512, "[stats] udp stats: %s", os.str().c_str());
    }
}

void LunaLime::on_idle()
{
    if (!_running) return;
    bool updated;
    QualitySummary summary;
    {
        Guard video(_video_lock);
        _video.poll();
        // The flag is read and cleared in the same lock hold, so each update is queued once. The
        // event is pushed after the lock is released.
        updated = _video.quality_updated();
        if (updated) {
            _video.quality_summary(summary);
            _video.set_quality_updated(false);
        }
    }
    if (updated) {
        uint8_t payload[QUALITY_PAYLOAD];
        quality_payload(summary, payload);
        push_event(EVENT_QUALITY, 0, 0, payload, QUALITY_PAYLOAD);
    }
}

uint32_t LunaLime::frame_index()
{
    Guard video(_video_lock);
    return _video.frame_index();
}

int LunaLime::client_count()
{
    Guard video(_video_lock);
    return _video.client_count();
}

int LunaLime::option(int id, int value)
{
    // Ids carrying either of these bits go to the LunaVideo, and its result is returned.
    if (id & (LunaVideo::OPTION_SERVER | 0x2000)) {
        // block size, parity, history and loss change only between frames
        Guard video(_video_lock);
        return _video.option(id, value);
    }
    switch (id) {
    case OPTION_BASE_PORT:
        _base_port = value;
        return 0;
    case OPTION_RESERVED:
        _reserved = value;
        return 0;
    case OPTION_BOUND_PORT:
        return _bound_port.load();
    case OPTION_START_VALUE:
        return _start_value.load();
    default:
        break;
    }
    // Other ids from 0 to 4095 still reach the LunaVideo, but the caller gets -1 whatever it
    // returns. Any id outside that range gets 0.
    if (id >= 0 && id <= 4095) {
        Guard video(_video_lock);
        _video.option(id, value);
        return -1;
    }
    return 0;
}

void LunaLime::set_key(const std::string& key)
{
    Guard video(_video_lock);
    _video.set_key(key);
    // The key and the flag change within one hold of _video_lock, so has_key sees both together.
    _has_key = !key.empty();
}

void LunaLime::set_password(const std::string& password)
{
    Guard video(_video_lock);
    _video.set_password(password);
}

bool LunaLime::has_key()
{
    Guard video(_video_lock);
    return _has_key;
}

void LunaLime::quality_summary(QualitySummary& out)
{
    Guard video(_video_lock);
    _video.quality_summary(out);
}

void LunaLime::get_stats(AsyncNet::SocketUdp::Stats& out)
{
    Guard video(_video_lock);
    _video.get_stats(out);
}

}  // namespace LunaLight
