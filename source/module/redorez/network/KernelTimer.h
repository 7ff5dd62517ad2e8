// Numbered millisecond timers over the timing wheel. Ids 0 .. fixed count
// - 1 exist from construction; further ids are created on demand. Every
// expiry calls one owner callback with the timer's id and data value.
//
// Threads: the class takes no lock. All calls, including update() and the
// callbacks it makes, must come from one thread at a time; the owner
// serialises them (the event layer holds its timer lock around each call).
#ifndef REDOREZ_NETWORK_KERNELTIMER_H
#define REDOREZ_NETWORK_KERNELTIMER_H

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "system/itimer.h"

namespace AsyncNet {

class KernelTimer {
public:
    typedef void (*Callback)(void* user, int32_t id, int32_t data);

    KernelTimer(Callback callback, void* user, int32_t fixed_count);
    virtual ~KernelTimer();
    KernelTimer(const KernelTimer&) = delete;
    KernelTimer& operator=(const KernelTimer&) = delete;

    // A new dynamic id (data stored with it), or -1 when none is left.
    int32_t create(int32_t data);
    // A fixed id is only stopped; a dynamic one is stopped and forgotten.
    // 0, or -1 for an unknown id.
    int release(int32_t id);
    // (Re)starts the timer: a call every `period` ms, `repeat` times (0 or
    // less: without end). 0, or -1 for an unknown id.
    int start(int32_t id, uint32_t period, int32_t repeat);
    int stop(int32_t id);
    int set_data(int32_t id, int32_t data);
    bool exists(int32_t id) const;
    // Started, and neither stopped nor used up.
    bool is_running(int32_t id) const;
    // Changes with every start, stop and release of the id, so an expiry
    // remembered with it can be told from one of a later start; 0 for an
    // unknown id.
    uint32_t generation(int32_t id) const;
    // Runs the wheel to `now` (any 32-bit millisecond clock); expiries call
    // the callback in the wheel's order.
    void update(uint32_t now);

protected:
    struct Record {
        itimer_event event;
        int32_t id;
        int32_t data;
        uint32_t generation;
    };

    Record* find(int32_t id) const;
    static void on_event(void* data, void* user);
    uint32_t next_generation();

    Callback _callback;
    void* _user;
    itimer_manager _wheel;
    int32_t _fixed_count;
    int32_t _next_id;          // last dynamic id handed out
    uint32_t _generation = 0;  // last generation handed out
    std::vector<Record*> _fixed;
    std::unordered_map<int32_t, Record*> _dynamic;
    // dynamic records released from inside their own callback; freed once
    // the wheel has finished with them
    std::vector<Record*> _retired;
    bool _updating = false;
};

}  // namespace AsyncNet

#endif
