// The pause between a control transport's connection attempts. A host (or
// whoever forges its datagrams) that drops every connection as soon as it
// stands would otherwise have the client reconnect as fast as the loopback
// answers, thousands of times a second, losing input all the while. The
// pause starts at kCtrlReconnectFirstPauseMs after the first attempt that
// ends badly and doubles with each further one up to
// kCtrlReconnectLongestPauseMs; a connection that stood at least
// kCtrlGoodConnectionMs starts the schedule over, so a single loss is
// answered at once.
//
// Threads: a schedule belongs to one control thread at a time (a QuickNet
// thread hands it to its successor). The clock is process-wide; tests set
// it while no control thread runs.
#pragma once

#include <cstdint>

// Milliseconds and sleeping, replaceable so that tests script the time.
class CtrlBackoffClock {
public:
    virtual ~CtrlBackoffClock() = default;
    virtual int64_t NowMs() = 0;
    virtual void SleepMs(int ms) = 0;
};

// The clock the control threads use; null puts the steady clock back.
void ctrl_client_set_backoff_clock(CtrlBackoffClock* clock);
CtrlBackoffClock* ctrl_client_backoff_clock();

// The first pause: long enough that a host refusing at once costs the
// client ten attempts a second at most, short enough not to be felt after
// a one-off drop.
constexpr int kCtrlReconnectFirstPauseMs = 100;
// The longest pause: a host that keeps refusing is tried every 2 s, so a
// host that comes back is found again within that.
constexpr int kCtrlReconnectLongestPauseMs = 2000;
// A connection that stood this long was a good one: as long as the longest
// pause, so a host that drops each connection after this is still met by
// at most one attempt per longest pause.
constexpr int kCtrlGoodConnectionMs = kCtrlReconnectLongestPauseMs;

class CtrlReconnectBackoff {
public:
    explicit CtrlReconnectBackoff(CtrlBackoffClock* clock) : clock_(clock) {}

    // An attempt to connect starts now.
    void Attempting();
    // The attempt made a connection now.
    void Connected();
    // The attempt failed, or its connection went away, now. Only the first
    // report after an attempt counts.
    void Ended();
    // Milliseconds before the next attempt may start (0: at once): the
    // current pause counted from the start of the last attempt.
    int WaitMs() const;
    // The current pause (0 after a good connection or before any attempt).
    int PauseMs() const;
    // An attempt has started and not ended (its connection may stand).
    bool Open() const { return open_; }

private:
    CtrlBackoffClock* clock_;
    bool open_ = false;         // an attempt started and has not ended
    int64_t attemptAt_ = 0;     // start of the last attempt
    int64_t connectedAt_ = -1;  // when its connection stood, or -1
    int badEnds_ = 0;           // attempts that ended badly since the last good connection
};
