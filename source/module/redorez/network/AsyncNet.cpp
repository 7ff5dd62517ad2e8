// The event layer over the asynchronous socket core, and its event loop.
#include "network/AsyncNet.h"

#include <string.h>

#include <mutex>

#include "system/iassert.h"
#include "system/inetbase.h"
#include "system/inetsock.h"

namespace AsyncNet {

namespace {

// Scoped hold of a System::CriticalSection: _session_lock guards sessions and scratch, _timer_lock
// the timer table.
typedef std::lock_guard<System::CriticalSection> Lock;

// Timer slot count given to the timer table, whose expiries call on_timer.
const int kFixedTimers = 1024;
const int kPageSize = 4096;
const int kPageGrowth = 1024;
// Option numbers passed to async_core_option: 18 reads a node's header kind, 17 asks the core to
// close only once the send queue has drained.
const int kOptionHeaderKind = 18;
const int kOptionCloseDrained = 17;

bool make_address(iposix_addr* a, const char* ip, int port)
{
    if (ip == nullptr) return false;
    int family = strchr(ip, ':') != nullptr ? AF_INET6 : AF_INET;
    return iposix_addr_make(a, family, ip, port) == 0;
}

}  // namespace

//---------------------------------------------------------------------
// AsyncNet
//---------------------------------------------------------------------
AsyncNet::AsyncNet()
    : _timers(&AsyncNet::on_timer, this, kFixedTimers), _core(0), _pages(kPageSize, kPageGrowth), _messages(_pages)
{
    _current = iclock();
    // gives the timer wheel its base, so timers started before the first
    // round count from now
    _timers.update(_current);
}

AsyncNet::~AsyncNet() = default;

void AsyncNet::on_timer(void* user, int32_t id, int32_t data)
{
    AsyncNet* self = static_cast<AsyncNet*>(user);
    // the start the expiry belongs to, so that a stop or restart made
    // after it was queued drops it, and a timer's last expiry does not
    uint32_t generation = self->_timers.generation(id);
    // The generation travels as the event payload; take_into compares it with the current one and
    // drops stale expiries.
    async_core_push_event(self->_core.get(), ASYNC_EVT_TIMER, id, data, &generation, sizeof(generation));
}

long AsyncNet::on_filter(void* user, long hid, int action, const void* data, long size)
{
    AsyncNet* self = static_cast<AsyncNet*>(user);
    // Only deliver, send raw and close (0..2) reach the core; anything else returns -1.
    if (action < 0 || action > 2) return -1;
    return async_core_filter_action(self->_core.get(), hid, action, data, size);
}

void AsyncNet::process(int ms)
{
    // Posted messages already waiting make this poll without blocking, so they are read promptly.
    async_core_process_events(_core.get(), _messages.size() > 0 ? 0 : ms);
    _current = iclock();
    {
        // Timer expiries run on_timer inside update, which reads generations under this same lock.
        Lock lock(_timer_lock);
        _timers.update(_current);
    }
    Lock lock(_session_lock);
    _sessions.update(_current, _expired);
    // Each expired session is marked closing before the core close, so its DATA still queued is
    // dropped.
    for (int32_t hid : _expired) {
        AsyncSession* s = _sessions.find(hid);
        if (s != nullptr) s->closing = true;
        async_core_close(_core.get(), hid, ASYNC_CLOSE_SESSION_TIMEOUT);
    }
    _expired.clear();
}

void AsyncNet::notify() { async_core_wake(_core.get()); }

void AsyncNet::bind_session(long hid)
{
    int kind = async_core_node_kind(_core.get(), hid);
    _sessions.session_new((int32_t)hid, kind);
    AsyncSession* s = _sessions.find((int32_t)hid);
    // The header kind is read from the core because NEW events carry only the hid.
    s->header = (int32_t)async_core_option(_core.get(), hid, kOptionHeaderKind, 0);
}

// Takes the next event into the scratch buffer and applies the sessions
// to it; the delivered payload length, -1 when nothing is queued.
long AsyncNet::take_into(int& kind, int64_t& wparam, int64_t& lparam)
{
    // Messages from post and push_message are served before any core event.
    int n = _messages.pop(nullptr, nullptr, nullptr, nullptr, 0);
    if (n >= 0) {
        // only this lock's holder pops, so the head is still this message
        if (_scratch.size() < (size_t)n + 1) _scratch.resize((size_t)n + 1);
        int64_t w = 0, l = 0;
        int t = 0;
        int hr = _messages.pop(&t, &w, &l, _scratch.data(), n);
        kind = t;
        wparam = w;
        lparam = l;
        return hr;
    }
    async_core* core = _core.get();
    long m = async_core_next_event(core, nullptr, nullptr, nullptr, nullptr, 0);
    if (m < 0) return -1;
    if (_scratch.size() < (size_t)m + 1) _scratch.resize((size_t)m + 1);
    int k = -1;
    long w = 0, l = 0;
    long hr = async_core_next_event(core, &k, &w, &l, _scratch.data(), m);
    if (hr < 0) return -1;
    kind = k;
    wparam = w;
    lparam = l;
    int32_t hid = (int32_t)w;
    bool dropped = false;
    switch (k) {
    case ASYNC_CORE_EVT_NEW:
        // a node that already left gets no session: its slot may be
        // another node's by now
        if (_sessions.find(hid) == nullptr && async_core_node_kind(core, hid) >= 0) bind_session(hid);
        break;
    case ASYNC_CORE_EVT_DATA:
        // DATA of a closing node, live or taken over, becomes a dropped event; other DATA restarts
        // the idle timer.
        if (_sessions.is_closing(hid)) dropped = true;
        else _sessions.touch(hid);
        break;
    case ASYNC_EVT_TIMER: {
        uint32_t generation = 0;
        // A payload of the wrong size leaves generation 0, which always drops the event.
        if (hr == (long)sizeof(generation)) memcpy(&generation, _scratch.data(), sizeof(generation));
        Lock lock(_timer_lock);
        if (generation == 0 || _timers.generation((int32_t)w) != generation) dropped = true;
        // The generation is internal, so the timer event is returned with no payload.
        hr = 0;
        break;
    }
    case ASYNC_CORE_EVT_LEAVE:
        _sessions.session_leave(hid);
        break;
    default:
        break;
    }
    if (dropped) {
        // A dropped event keeps its wparam and lparam but reports kind DROPPED and length 0.
        kind = ASYNC_EVT_DROPPED;
        return 0;
    }
    return hr;
}

long AsyncNet::core_read(int& kind, int64_t& wparam, int64_t& lparam, void* buffer, long size)
{
    Lock lock(_session_lock);
    long n = _messages.pop(nullptr, nullptr, nullptr, nullptr, 0);
    // With no queued message the core's next event is measured instead.
    if (n < 0) n = async_core_next_event(_core.get(), nullptr, nullptr, nullptr, nullptr, 0);
    if (n < 0) return -1;
    // A null buffer only asks for the next event's length; nothing is consumed.
    if (buffer == nullptr) return n;
    // Too small a buffer returns -2 and leaves the event queued for a larger read.
    if (n > size) return -2;
    long hr = take_into(kind, wparam, lparam);
    if (hr > 0) memcpy(buffer, _scratch.data(), (size_t)hr);
    return hr;
}

long AsyncNet::read(int& kind, int64_t& wparam, int64_t& lparam, System::ByteArray& data, int offset, bool exact)
{
    if (offset < 0) offset = 0;
    Lock lock(_session_lock);
    long hr = take_into(kind, wparam, lparam);
    if (hr < 0) return -1;
    int end = offset + (int)hr;
    // Example: offset 4 and 10 bytes give end 14; exact resizes to 14 even when the array is
    // larger, otherwise it only grows.
    if (exact || data.size() < end) data.resize(end);
    if (hr > 0) memcpy(data.data() + offset, _scratch.data(), (size_t)hr);
    return hr;
}

long AsyncNet::read(int& kind, int64_t& wparam, int64_t& lparam, std::string& data)
{
    Lock lock(_session_lock);
    long hr = take_into(kind, wparam, lparam);
    if (hr < 0) return -1;
    data.assign(reinterpret_cast<const char*>(_scratch.data()), (size_t)hr);
    return hr;
}

long AsyncNet::send(int64_t hid, const void* data, long size)
{
    return async_core_send(_core.get(), (long)hid, data, size);
}

long AsyncNet::send(int64_t hid, const System::ByteArray& data, int offset, int count)
{
    if (offset < 0 || offset > data.size()) return -1;
    // An out-of-range count means the rest: size 10, offset 4, count 20 sends 6 bytes; an empty
    // range returns -1.
    if (count < 0 || count > data.size() - offset) count = data.size() - offset;
    if (count <= 0) return -1;
    return send(hid, data.data() + offset, count);
}

long AsyncNet::send(int64_t hid, const std::string& data) { return send(hid, data.data(), (long)data.size()); }

long AsyncNet::send_vector(int64_t hid, const void* const pieces[], const long lengths[], int count, int mask)
{
    return async_core_send_vector(_core.get(), (long)hid, pieces, lengths, count, mask);
}

int AsyncNet::close(int64_t hid, int code)
{
    Lock lock(_session_lock);
    AsyncSession* s = _sessions.find((int32_t)hid);
    // Marking closing first makes later DATA from this node dropped; shutdown skips this, so its
    // DATA still arrives.
    if (s != nullptr) s->closing = true;
    return async_core_close(_core.get(), (long)hid, code);
}

int AsyncNet::shutdown(int64_t hid, int code) { return async_core_close(_core.get(), (long)hid, code); }

long AsyncNet::new_connect(const struct sockaddr* addr, int addrlen, int header)
{
    Lock lock(_session_lock);
    // The session is bound under the lock at once, so take_into finds it when this node's NEW
    // arrives and does not rebind it.
    long hid = async_core_new_connect(_core.get(), addr, addrlen, header);
    if (hid >= 0) {
        _sessions.session_new((int32_t)hid, ASYNC_CORE_NODE_OUT);
        _sessions.find((int32_t)hid)->header = header;
    }
    return hid;
}

long AsyncNet::new_connect(const char* ip, int port, int header)
{
    iposix_addr a;
    // An unusable address returns -2 without reaching the core.
    if (!make_address(&a, ip, port)) return -2;
    return new_connect(&a.sa, iposix_addr_size(&a), header);
}

long AsyncNet::new_listen(const struct sockaddr* addr, int addrlen, int flags)
{
    Lock lock(_session_lock);
    long hid = async_core_new_listen(_core.get(), addr, addrlen, flags);
    if (hid >= 0) {
        _sessions.session_new((int32_t)hid, async_core_node_kind(_core.get(), hid));
        // For a listener the header field holds its flags.
        _sessions.find((int32_t)hid)->header = flags;
    }
    return hid;
}

long AsyncNet::new_listen(const char* ip, int port, int flags)
{
    iposix_addr a;
    if (!make_address(&a, ip, port)) return -2;
    return new_listen(&a.sa, iposix_addr_size(&a), flags);
}

long AsyncNet::new_assign(int fd, int header, bool check)
{
    Lock lock(_session_lock);
    long hid = async_core_new_assign(_core.get(), fd, header, check ? 1 : 0);
    if (hid >= 0) {
        _sessions.session_new((int32_t)hid, ASYNC_CORE_NODE_ASSIGN);
        _sessions.find((int32_t)hid)->header = header;
    }
    return hid;
}

long AsyncNet::new_dgram(const struct sockaddr* addr, int addrlen, int mode)
{
    Lock lock(_session_lock);
    long hid = async_core_new_dgram(_core.get(), addr, addrlen, mode);
    if (hid >= 0) {
        _sessions.session_new((int32_t)hid, ASYNC_CORE_NODE_DGRAM);
        _sessions.find((int32_t)hid)->header = 0;
    }
    return hid;
}

long AsyncNet::new_dgram(const char* ip, int port, int mode)
{
    iposix_addr a;
    // Unlike connect and listen, a bad address here returns -1.
    if (!make_address(&a, ip, port)) return -1;
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in, chosen by the same colon test as
    // make_address.
    int length = strchr(ip, ':') != nullptr ? 28 : 16;
    return new_dgram(&a.sa, length, mode);
}

long AsyncNet::option(int64_t hid, int option, int64_t value)
{
    return async_core_option(_core.get(), (long)hid, option, value);
}

bool AsyncNet::set_filter(int64_t hid, AsyncFilter* filter)
{
    // A null filter returns false; any other filter is owned from here, deleted at once when the
    // hid has no session.
    if (filter == nullptr) return false;
    Lock lock(_session_lock);
    if (_sessions.find((int32_t)hid) == nullptr) {
        delete filter;
        return false;
    }
    // on_filter receives this AsyncNet as user, so the filter's actions go back through this core.
    async_core_filter_fn entry = filter->init(&AsyncNet::on_filter, this, (long)hid);
    // from here the core owns it (a node already gone releases it at once)
    async_core_set_filter(_core.get(), (long)hid, entry, filter);
    return true;
}

void AsyncNet::set_session_timeout(int64_t hid, int64_t ms)
{
    Lock lock(_session_lock);
    AsyncSession* s = _sessions.find((int32_t)hid);
    if (s == nullptr) return;
    // Only stream nodes (in, out, assigned) get idle time-outs; listeners and datagram nodes are
    // ignored.
    if (s->kind != ASYNC_CORE_NODE_IN && s->kind != ASYNC_CORE_NODE_OUT && s->kind != ASYNC_CORE_NODE_ASSIGN) return;
    _sessions.set_timeout((int32_t)hid, ms);
}

void AsyncNet::close_later(int64_t hid, int64_t ms, bool drain)
{
    Lock lock(_session_lock);
    AsyncSession* s = _sessions.find((int32_t)hid);
    if (s == nullptr) return;
    s->closing = true;
    // At least 50 ms: ms 0 closes after about 50 ms; when the timer fires, process closes the node
    // with the time-out code.
    _sessions.set_timeout((int32_t)hid, ms > 50 ? ms : 50);
    if (drain) async_core_option(_core.get(), (long)hid, kOptionCloseDrained, 1);
}

int AsyncNet::post(int64_t wparam, int64_t lparam, const void* data, long size)
{
    _messages.push(ASYNC_EVT_MESSAGE, (int)wparam, (int)lparam, data, (int)size);
    // The wake lets a process call blocked in the core return and serve the message.
    async_core_wake(_core.get());
    return 0;
}

int AsyncNet::push_event(int kind, int64_t wparam, int64_t lparam, const void* data, long size)
{
    async_core_push_event(_core.get(), kind, (long)wparam, (long)lparam, data, size);
    return 0;
}

int AsyncNet::push_message(int kind, int64_t wparam, int64_t lparam, const void* data, long size)
{
    // Unlike post, nothing wakes the core; the message is seen on the next process round.
    _messages.push(kind, (int)wparam, (int)lparam, data, (int)size);
    return 0;
}

int32_t AsyncNet::timer_create(int32_t data)
{
    // Timer calls share _timer_lock with process and take_into, so generations change atomically
    // with starts and stops.
    Lock lock(_timer_lock);
    return _timers.create(data);
}

int AsyncNet::timer_release(int32_t id)
{
    Lock lock(_timer_lock);
    return _timers.release(id);
}

int AsyncNet::timer_start(int32_t id, uint32_t period, int32_t repeat)
{
    Lock lock(_timer_lock);
    return _timers.start(id, period, repeat);
}

int AsyncNet::timer_stop(int32_t id)
{
    Lock lock(_timer_lock);
    return _timers.stop(id);
}

int AsyncNet::timer_set_data(int32_t id, int32_t data)
{
    Lock lock(_timer_lock);
    return _timers.set_data(id, data);
}

int AsyncNet::node_kind(int64_t hid) { return async_core_node_kind(_core.get(), (long)hid); }
int64_t AsyncNet::get_tag(int64_t hid) { return async_core_get_tag(_core.get(), (long)hid); }
void AsyncNet::set_tag(int64_t hid, int64_t tag) { async_core_set_tag(_core.get(), (long)hid, tag); }
long AsyncNet::pending(int64_t hid) { return async_core_pending(_core.get(), (long)hid); }
void AsyncNet::set_limits(long send_limit, long max_message)
{
    async_core_set_limits(_core.get(), send_limit, max_message);
}
long AsyncNet::node_head() { return async_core_node_head(_core.get()); }
long AsyncNet::node_next(int64_t hid) { return async_core_node_next(_core.get(), (long)hid); }
long AsyncNet::node_prev(int64_t hid) { return async_core_node_prev(_core.get(), (long)hid); }
void AsyncNet::set_core_timeout(long seconds) { async_core_set_timeout(_core.get(), seconds); }
int AsyncNet::pause_read(int64_t hid, bool pause)
{
    return async_core_pause_read(_core.get(), (long)hid, pause ? 1 : 0);
}
int AsyncNet::local_address(int64_t hid, struct sockaddr* addr, int* addrlen)
{
    return async_core_local_address(_core.get(), (long)hid, addr, addrlen);
}
int AsyncNet::peer_address(int64_t hid, struct sockaddr* addr, int* addrlen)
{
    return async_core_peer_address(_core.get(), (long)hid, addr, addrlen);
}
int AsyncNet::set_send_key(int64_t hid, const void* key, int length)
{
    return async_core_set_send_key(_core.get(), (long)hid, key, length);
}
int AsyncNet::set_recv_key(int64_t hid, const void* key, int length)
{
    return async_core_set_recv_key(_core.get(), (long)hid, key, length);
}
long AsyncNet::node_count() { return async_core_node_count(_core.get()); }
int AsyncNet::post_event(int64_t wparam, int64_t lparam, const void* data, long size)
{
    return async_core_post_event(_core.get(), (long)wparam, (long)lparam, data, size);
}

bool AsyncNet::has_session(int64_t hid)
{
    Lock lock(_session_lock);
    return _sessions.find((int32_t)hid) != nullptr;
}

//---------------------------------------------------------------------
// AsyncService
//---------------------------------------------------------------------
AsyncService::AsyncService() : running(true), started(false) {}

// A destroyed service skips on_stop even when it was started.
AsyncService::~AsyncService() { started = false; }

void AsyncService::start_hook()
{
    // start_hook and process both check started, so on_start runs at most once until stop_hook
    // resets it.
    if (!started) {
        started = true;
        on_start(0);
    }
}

void AsyncService::stop_hook()
{
    if (started) {
        started = false;
        on_stop();
    }
}

bool AsyncService::run(int ms)
{
    running = true;
    while (running) process(ms);
    return true;
}

bool AsyncService::process(int ms)
{
    if (!running) return false;
    if (!started) {
        started = true;
        // The first round calls on_start with the wait in ms it was given.
        on_start(ms);
    }
    _net.process(ms);
    while (running) {
        // The buffer is rewound each event; exact reading then resizes it to the payload length.
        _buffer.seek(0);
        int kind = -1;
        int64_t wparam = 0, lparam = 0;
        // A negative result means nothing is queued, which ends this round.
        if (_net.read(kind, wparam, lparam, _buffer, 0, true) < 0) break;
        const Callable* callable = nullptr;
        switch (kind) {
        case ASYNC_CORE_EVT_NEW:
            on_new(wparam, lparam, _buffer);
            callable = &callbacks.on_new;
            break;
        case ASYNC_CORE_EVT_LEAVE:
            on_leave(wparam, lparam, _buffer);
            callable = &callbacks.on_leave;
            break;
        case ASYNC_CORE_EVT_ESTAB:
            on_estab(wparam, lparam);
            callable = &callbacks.on_estab;
            break;
        case ASYNC_CORE_EVT_DATA:
            on_data(wparam, lparam, _buffer);
            callable = &callbacks.on_data;
            break;
        case ASYNC_CORE_EVT_DGRAM:
            on_dgram(wparam, lparam, _buffer);
            callable = &callbacks.on_dgram;
            break;
        case ASYNC_CORE_EVT_PUT:
            on_put(wparam, lparam, _buffer);
            callable = &callbacks.on_put;
            break;
        case ASYNC_EVT_TIMER:
            on_timer((int32_t)wparam, (int32_t)lparam);
            // Timer events carry no payload, so the buffer is emptied before the callback sees it.
            _buffer.clear();
            callable = &callbacks.on_timer;
            break;
        case ASYNC_EVT_MESSAGE:
            on_message(wparam, lparam, _buffer);
            callable = &callbacks.on_message;
            break;
        case ASYNC_EVT_DROPPED:
            // Dropped events reach only on_dropped; no callback is chosen for them.
            on_dropped();
            break;
        default:
            break;
        }
        // The assigned callback, if set, runs after the virtual handler with the same arguments
        // and buffer.
        if (callable != nullptr && *callable) (*callable)(wparam, lparam, _buffer);
    }
    // The idle hooks run once per round, after the queue is empty or running was cleared.
    on_idle();
    if (callbacks.on_idle) callbacks.on_idle(0, 0, _buffer);
    return true;
}

}  // namespace AsyncNet
