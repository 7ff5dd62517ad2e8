// Sessions, filters and the stream splitter of the event layer.
#include "network/AsyncKit.h"

#include <string.h>

#include <stdexcept>

#include "system/iassert.h"
#include "system/inetbase.h"

// Reports a failed expression through IASSERT_FAIL with this module's tag and the expression's
// text; the expression is evaluated once.
#define ASYNCKIT_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/network/AsyncKit", #expr))

namespace AsyncNet {

namespace {
// Idle time-out in ms that every session takes at construction and again in init; the timer only
// runs once set_timeout starts it.
const int64_t kDefaultTimeout = 10000;
// Tick of the session timer wheel in ms, so idle expiries are seen at this granularity.
const uint32_t kWheelInterval = 25;
}  // namespace

//---------------------------------------------------------------------
// AsyncSession
//---------------------------------------------------------------------
AsyncSession::AsyncSession() : _hid(-1), kind(-1), user(-1), header(0), timeout(kDefaultTimeout), closing(false)
{
    // No callback yet: session_new re-initialises the timer with on_expire when the slot is bound.
    itimer_event_init(&timer, nullptr, nullptr, nullptr);
}

AsyncSession::~AsyncSession()
{
    itimer_event_destroy(&timer);
    _hid = -1;
}

void AsyncSession::init(int32_t hid, int32_t kind_)
{
    // session_new unbinds an occupied slot before calling this, so the assertion holds on that
    // path.
    ASYNCKIT_ASSERT(_hid < 0);
    _hid = hid;
    kind = kind_;
    user = -1;
    closing = false;
    timeout = kDefaultTimeout;
}

//---------------------------------------------------------------------
// SessionManager
//---------------------------------------------------------------------
SessionManager::SessionManager()
{
    // All 65536 sessions are allocated up front and never moved, so a pointer from find stays
    // valid while the manager lives.
    _sessions.reserve(SLOTS);
    for (int i = 0; i < SLOTS; i++) _sessions.emplace_back(new AsyncSession());
    itimer_manager_init(&_wheel, iclock(), kWheelInterval);
}

SessionManager::~SessionManager()
{
    for (auto& s : _sessions) {
        // Bound sessions may have running timers; they are stopped while the wheel still exists.
        if (s->hid() >= 0) itimer_event_stop(&_wheel, &s->timer);
    }
    // Each session's destructor destroys its timer here, before the wheel itself is torn down.
    _sessions.clear();
    itimer_manager_destroy(&_wheel);
}

void SessionManager::on_expire(void* data, void* user)
{
    SessionManager* self = static_cast<SessionManager*>(data);
    AsyncSession* s = static_cast<AsyncSession*>(user);
    // Called from inside itimer_manager_run; the hid is only collected, and update hands the list
    // to the caller.
    if (s->hid() >= 0) self->_expired.push_back(s->hid());
}

void SessionManager::unbind(AsyncSession& s)
{
    // The timer is stopped, destroyed and re-initialised without a callback, so a freed slot can
    // no longer reach on_expire; header is left as it is and the callers in AsyncNet rewrite it
    // after session_new.
    itimer_event_stop(&_wheel, &s.timer);
    itimer_event_destroy(&s.timer);
    itimer_event_init(&s.timer, nullptr, nullptr, nullptr);
    s._hid = -1;
    s.kind = -1;
    s.user = -1;
    s.closing = false;
    _count--;
}

void SessionManager::session_new(int32_t hid, int32_t kind)
{
    // The slot is the low 16 bits of the hid: hid 0x00030005 uses slot 5, the same slot as
    // 0x00020005.
    AsyncSession& s = *_sessions[(uint32_t)hid & 0xFFFF];
    if (s.hid() >= 0) {
        // the slot's earlier node has left the core (or, after the salt
        // went round, is this very hid left over); keep what its remaining
        // events need to know
        if (s.closing) _departed_closing.insert(s.hid());
        unbind(s);
    }
    // A hid being bound is live again, so a stale departed entry must not mark it closing.
    _departed_closing.erase(hid);
    s.init(hid, kind);
    itimer_event_destroy(&s.timer);
    // The callback gets this manager as data and the session as user, which is how on_expire finds
    // both.
    itimer_event_init(&s.timer, &SessionManager::on_expire, this, &s);
    // unbind already decremented for any taken-over node, so the count equals the bound slots.
    _count++;
}

void SessionManager::session_delete(int32_t hid)
{
    size_t index = (uint32_t)hid & 0xFFFF;
    if (_sessions[index]->hid() != hid) IASSERT_FAIL("redorez/network/AsyncKit", "_sessions[index].hid() == hid");
    unbind(*_sessions[index]);
}

AsyncSession* SessionManager::find(int32_t hid)
{
    // The full hid is compared: with slot 5 bound to 0x00030005, find(0x00020005) returns null.
    if (hid < 0) return nullptr;
    AsyncSession* s = _sessions[(uint32_t)hid & 0xFFFF].get();
    return s->hid() == hid ? s : nullptr;
}

bool SessionManager::is_closing(int32_t hid)
{
    AsyncSession* s = find(hid);
    if (s != nullptr) return s->closing;
    // A hid no longer bound still counts as closing when it was taken over while closing and its
    // LEAVE is pending.
    return _departed_closing.count(hid) != 0;
}

void SessionManager::session_leave(int32_t hid)
{
    // When the slot was taken over, only the departed record is dropped; the new node's session is
    // kept.
    if (find(hid) != nullptr) session_delete(hid);
    else _departed_closing.erase(hid);
}

void SessionManager::set_timeout(int32_t hid, int64_t ms)
{
    AsyncSession* s = find(hid);
    if (s == nullptr) return;
    s->timeout = ms;
    if (ms > 0) {
        // The wheel takes a 32-bit period, so ms is clamped: 5000000000 becomes 2147483647; repeat
        // 1 makes it fire once.
        uint32_t period = ms > 0x7fffffff ? 0x7fffffffu : (uint32_t)ms;
        itimer_event_start(&_wheel, &s->timer, period, 1);
    } else {
        itimer_event_stop(&_wheel, &s->timer);
    }
}

void SessionManager::touch(int32_t hid)
{
    AsyncSession* s = find(hid);
    // A closing session is not refreshed, so the deadline set by close_later stands even if
    // activity continues.
    if (s == nullptr || s->closing) return;
    if (s->timeout < 1) {
        itimer_event_stop(&_wheel, &s->timer);
    } else if (s->timer.manager != nullptr) {
        uint32_t period = s->timeout > 0x7fffffff ? 0x7fffffffu : (uint32_t)s->timeout;
        itimer_event_start(&_wheel, &s->timer, period, 1);
    }
}

void SessionManager::update(uint32_t now, std::vector<int32_t>& out)
{
    out.clear();
    _expired.clear();
    // on_expire fills _expired during this run, which is then copied out.
    itimer_manager_run(&_wheel, now);
    out = _expired;
}

//---------------------------------------------------------------------
// AsyncFilter
//---------------------------------------------------------------------
async_core_filter_fn AsyncFilter::init(Callback callback, void* user, long hid_)
{
    _callback = callback;
    _user = user;
    hid = hid_;
    return &AsyncFilter::entry;
}

long AsyncFilter::call(int action, const void* data, long size)
{
    // After release _user is cleared, so any later call returns -1 instead of reaching the
    // callback.
    if (_user == nullptr || _callback == nullptr) return -1;
    return _callback(_user, hid, action, data, size);
}

// Actions 0, 1 and 2 match what AsyncNet::on_filter forwards; it rejects any other value.
long AsyncFilter::deliver(const void* data, long size) { return call(0, data, size); }
long AsyncFilter::send_raw(const void* data, long size) { return call(1, data, size); }
long AsyncFilter::close(int code) { return call(2, nullptr, code); }

long AsyncFilter::entry(async_core* core, void* user, long hid, int action, const void* data, long size)
{
    (void)core;
    (void)hid;
    // The user pointer is the filter object passed to async_core_set_filter alongside this entry.
    AsyncFilter* self = static_cast<AsyncFilter*>(user);
    switch (action) {
    case ASYNC_CORE_FILTER_INIT:
        return self->on_install();
    case ASYNC_CORE_FILTER_RELEASE:
        // on_release runs first, then the object deletes itself; no pointer to it may be used
        // afterwards.
        self->on_release();
        self->_user = nullptr;
        self->hid = -1;
        delete self;
        return 0;
    case ASYNC_CORE_FILTER_WRITE:
        return self->on_send(data, size);
    case ASYNC_CORE_FILTER_INPUT:
        return self->on_recv(data, size);
    default:
        return 0;
    }
}

//---------------------------------------------------------------------
// ByteBuffer
//---------------------------------------------------------------------
ByteBuffer::ByteBuffer(size_t capacity) : _block(capacity ? new unsigned char[capacity] : nullptr), _capacity(capacity)
{
}

void ByteBuffer::reset(size_t head_offset, size_t tail_offset)
{
    // Both offsets are checked before either is changed, so a throw leaves the buffer untouched.
    if (head_offset > _capacity || tail_offset > _capacity)
        throw std::length_error("ByteBuffer: head exceeds capacity");
    _head = head_offset;
    // The tail is raised to the head when smaller: reset(8, 3) gives head 8, tail 8, size 0.
    _tail = tail_offset > head_offset ? tail_offset : head_offset;
}

void ByteBuffer::grow(size_t capacity)
{
    // Never shrinks; a smaller or equal request keeps the block.
    if (capacity <= _capacity) return;
    std::unique_ptr<unsigned char[]> block(new unsigned char[capacity]);
    // The whole old block is copied, so content and both offsets stay valid.
    if (_capacity) memcpy(block.get(), _block.get(), _capacity);
    _block = std::move(block);
    _capacity = capacity;
}

void ByteBuffer::advance_tail(size_t n)
{
    // Written as n > capacity - tail so that tail + n cannot overflow.
    if (n > _capacity - _tail) throw std::out_of_range("ByteBuffer: tail out of range");
    _tail += n;
}

//---------------------------------------------------------------------
// AsyncReader
//---------------------------------------------------------------------
AsyncReader::AsyncReader(imnode_pool* pool) : _reader(async_reader_new(pool))
{
    if (_reader == nullptr) throw std::bad_alloc();
}

AsyncReader::~AsyncReader() { async_reader_delete(_reader); }

void AsyncReader::mode(int mode, long value) { async_reader_mode(_reader, mode, value); }

void AsyncReader::feed(const void* bytes, long length)
{
    // Null data or a non-positive length is ignored.
    if (bytes != nullptr && length > 0) async_reader_feed(_reader, bytes, length);
}

long AsyncReader::read(void* buffer, long capacity) { return async_reader_read(_reader, buffer, capacity); }

long AsyncReader::read(ByteBuffer& buffer, bool reset)
{
    if (reset) buffer.reset(0, 0);
    // A null buffer asks only for the next item's length.
    long n = async_reader_read(_reader, nullptr, 0);
    if (n < 0) return n;
    // Grows even on equality: capacity 16, tail 10, item 6 gives tail room 6, so the block grows
    // to 22.
    if ((size_t)n >= buffer.tail_size()) buffer.grow(buffer.capacity() + (size_t)n);
    ASYNCKIT_ASSERT((size_t)n <= buffer.tail_size());
    long hr = async_reader_read(_reader, buffer.tail(), (long)buffer.tail_size());
    if (hr < 0) return hr;
    buffer.advance_tail((size_t)hr);
    return hr;
}

long AsyncReader::read(std::string& text)
{
    long n = async_reader_read(_reader, nullptr, 0);
    if (n < 0) return n;
    text.assign((size_t)n, '\0');
    // n of zero passes a null buffer, since &text[0] on an empty string is not used.
    long hr = async_reader_read(_reader, n ? &text[0] : nullptr, n);
    // The length asked for and the length read must match, as nothing else reads the reader in
    // between.
    ASYNCKIT_ASSERT(hr == (long)text.size());
    return hr;
}

void AsyncReader::clear() { async_reader_clear(_reader); }

}  // namespace AsyncNet
