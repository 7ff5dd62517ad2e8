// Numbered millisecond timers over the timing wheel.
#include "network/KernelTimer.h"

#include "system/iassert.h"

// KTIMER_ASSERT reports a failed check through IASSERT_FAIL under this module's tag; it expands to
// nothing when the expression holds.
#define KTIMER_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/network/KernelTimer", #expr))

namespace AsyncNet {

namespace {
// Caps dynamic plus fixed ids together. With 16 fixed ids, create refuses once 2147483616 dynamic
// ids exist, which always leaves a free id in the range it cycles through.
const int32_t kIdLimit = 2147483632;  // dynamic ids plus fixed ids, at most
const int32_t kIdMax = 2147483647;
}  // namespace

// A negative fixed_count is clamped to 0. _next_id starts at the fixed count, so with 4 fixed ids
// the first create returns 5, not 4.
KernelTimer::KernelTimer(Callback callback, void* user, int32_t fixed_count)
    : _callback(callback), _user(user), _fixed_count(fixed_count > 0 ? fixed_count : 0), _next_id(_fixed_count)
{
    itimer_manager_init(&_wheel, 0, 1);
    _dynamic.max_load_factor(1.0f);
    _fixed.reserve(_fixed_count);
    // Fixed records carry data -1 and generation 0 until set_data, start or stop change them.
    for (int32_t i = 0; i < _fixed_count; i++) {
        Record* rec = new Record;
        itimer_event_init(&rec->event, &KernelTimer::on_event, rec, this);
        rec->id = i;
        rec->data = -1;
        rec->generation = 0;
        _fixed.push_back(rec);
    }
}

// Retired records only need freeing, because release already destroyed their wheel events. The
// wheel itself is torn down last, after every event is gone.
KernelTimer::~KernelTimer()
{
    for (auto& item : _dynamic) {
        itimer_event_destroy(&item.second->event);
        delete item.second;
    }
    _dynamic.clear();
    for (Record* rec : _fixed) {
        itimer_event_destroy(&rec->event);
        delete rec;
    }
    for (Record* rec : _retired) delete rec;
    itimer_manager_destroy(&_wheel);
}

// The wheel hands back the record and the timer registered in itimer_event_init. Id and data are
// read at firing time, so a set_data after start is seen.
void KernelTimer::on_event(void* data, void* user)
{
    Record* rec = static_cast<Record*>(data);
    KernelTimer* self = static_cast<KernelTimer*>(user);
    if (self->_callback) self->_callback(self->_user, rec->id, rec->data);
}

KernelTimer::Record* KernelTimer::find(int32_t id) const
{
    // Fixed ids are direct indexes, and every other id goes through the hash map. Negative and
    // unknown ids give null.
    if (id >= 0 && id < _fixed_count) return _fixed[id];
    auto it = _dynamic.find(id);
    return it == _dynamic.end() ? nullptr : it->second;
}

int32_t KernelTimer::create(int32_t data)
{
    // The count is compared in 64 bits, so subtracting the fixed count cannot overflow the int32
    // limit.
    if (static_cast<int64_t>(_dynamic.size()) >= kIdLimit - static_cast<int64_t>(_fixed_count)) return -1;
    int32_t id = _next_id;
    do {
        // Steps to the next id, skipping ids still in use. From kIdMax - 1 it wraps to the fixed
        // count itself: with 4 fixed ids, ids run 5 .. 2147483646 and then 4, 5, ...
        id = (id < _fixed_count || id >= kIdMax - 1) ? _fixed_count : id + 1;
    } while (_dynamic.count(id) != 0);
    _next_id = id;
    Record* rec = new Record;
    itimer_event_init(&rec->event, &KernelTimer::on_event, rec, this);
    rec->id = id;
    rec->data = data;
    rec->generation = next_generation();
    _dynamic[id] = rec;
    Record* node = find(id);
    KTIMER_ASSERT(node);
    return id;
}

// Every path bumps the generation, so an expiry remembered before the release no longer matches. A
// fixed record stays and keeps its data.
int KernelTimer::release(int32_t id)
{
    Record* rec = find(id);
    if (rec == nullptr) return -1;
    itimer_event_stop(&_wheel, &rec->event);
    rec->generation = next_generation();
    if (id >= 0 && id < _fixed_count) return 0;
    _dynamic.erase(id);
    itimer_event_destroy(&rec->event);
    // inside update() the wheel may still be in this record's firing
    // handler: free it once the wheel is done
    if (_updating) _retired.push_back(rec);
    else delete rec;
    return 0;
}

int KernelTimer::start(int32_t id, uint32_t period, int32_t repeat)
{
    Record* rec = find(id);
    if (rec == nullptr) return -1;
    // Any repeat of 0 or less reaches the wheel as 0.
    itimer_event_start(&_wheel, &rec->event, period, repeat > 0 ? repeat : 0);
    rec->generation = next_generation();
    return 0;
}

int KernelTimer::stop(int32_t id)
{
    Record* rec = find(id);
    if (rec == nullptr) return -1;
    itimer_event_stop(&_wheel, &rec->event);
    rec->generation = next_generation();
    return 0;
}

int KernelTimer::set_data(int32_t id, int32_t data)
{
    Record* rec = find(id);
    if (rec == nullptr) return -1;
    rec->data = data;
    return 0;
}

bool KernelTimer::exists(int32_t id) const { return find(id) != nullptr; }

bool KernelTimer::is_running(int32_t id) const
{
    Record* rec = find(id);
    // Running is read from the wheel's own link in the event: its manager field is set while the
    // event is scheduled.
    return rec != nullptr && rec->event.manager != nullptr;
}

uint32_t KernelTimer::next_generation()
{
    // 0 stays the answer for an unknown id
    if (++_generation == 0) _generation = 1;
    return _generation;
}

uint32_t KernelTimer::generation(int32_t id) const
{
    Record* rec = find(id);
    return rec == nullptr ? 0 : rec->generation;
}

void KernelTimer::update(uint32_t now)
{
    // While _updating is set, release parks freed dynamic records in _retired instead of deleting
    // them. They are freed only after itimer_manager_run returns.
    _updating = true;
    itimer_manager_run(&_wheel, now);
    _updating = false;
    for (Record* rec : _retired) delete rec;
    _retired.clear();
}

}  // namespace AsyncNet
