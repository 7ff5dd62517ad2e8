// Timing helpers of the class layers over the millisecond clock: the
// periodic deadline and the round-trip estimator.
#ifndef REDOREZ_SYSTEM_SYSTEM_TIMING_H
#define REDOREZ_SYSTEM_SYSTEM_TIMING_H

#include <stdint.h>

#include <limits>

namespace System {

//---------------------------------------------------------------------
// IntervalCheck: true once per period of the millisecond clock. Times are
// compared by signed 32-bit difference, so the clock may wrap.
//---------------------------------------------------------------------
class IntervalCheck {
public:
    enum { IDLE = 0, ARMED = 1, RUNNING = 2 };

    virtual ~IntervalCheck() = default;

    void start(uint32_t period)
    {
        state = ARMED;
        interval = period;
    }

    void stop() { state = IDLE; }

    bool check(uint32_t t)
    {
        now = t;
        if (state == IDLE || interval == 0) return false;
        if (state == ARMED) {
            next = t + interval;
            state = RUNNING;
        }
        int32_t late = (int32_t)(t - next);
        if (late < 0) return false;
        // catch up in one step, staying on the grid of the first arming
        uint32_t missed = (uint32_t)late / interval + 1;
        next += missed * interval;
        return true;
    }

    int state = IDLE;
    uint32_t now = 0;
    uint32_t next = 0;
    uint32_t interval = 0;
};

//---------------------------------------------------------------------
// TimeRTO: smoothed round-trip time and retransmission timeout (ms).
//---------------------------------------------------------------------
class TimeRTO {
public:
    virtual ~TimeRTO() = default;

    void reset() { _srtt = _rttvar = _rto = 0; }

    void update(int32_t rtt)
    {
        if (rtt <= 0) rtt = 1;
        if (_srtt <= 0) {
            _srtt = rtt;
            _rttvar = rtt / 2;
        } else {
            int64_t delta = (int64_t)rtt - _srtt;
            if (delta < 0) delta = -delta;
            _rttvar = (int32_t)((delta + 3 * (int64_t)_rttvar) / 4);
            _srtt = (int32_t)((7 * (int64_t)_srtt + rtt) / 8);
            if (_srtt < 1) _srtt = 1;
        }
        int64_t rto = (int64_t)_srtt + (_rttvar > 0 ? 4 * (int64_t)_rttvar : 2);
        _rto = rto > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : (int32_t)rto;
    }

    int32_t srtt() const { return _srtt; }
    int32_t rttvar() const { return _rttvar; }
    int32_t rto() const { return _rto; }

private:
    int32_t _srtt = 0;
    int32_t _rttvar = 0;
    int32_t _rto = 0;
};

}  // namespace System

#endif
