/*
 * Paces reconnects of a control channel. A connection that ends before lasting
 * kCtrlGoodConnectionMs raises a count of bad ends, and the pause before the next attempt doubles
 * with that count up to a longest pause. Callers report Attempting, Connected and Ended; the last
 * two do nothing unless an attempt is open. WaitMs gives what remains of the pause since the last
 * attempt began. ctrl_client_backoff_clock supplies the installed clock, else the steady clock.
 */
#include "control/channel/ctrl_backoff.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

class SteadyClock : public CtrlBackoffClock {
public:
    int64_t NowMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

SteadyClock g_steady;
std::atomic<CtrlBackoffClock*> g_backoffClock{nullptr};

// Doublings from the first pause to the longest (100 ms to 2 s: five).
constexpr int kMostDoublings = 5;

}  // namespace

void ctrl_client_set_backoff_clock(CtrlBackoffClock* clock) { g_backoffClock = clock; }

CtrlBackoffClock* ctrl_client_backoff_clock()
{
    CtrlBackoffClock* clock = g_backoffClock.load();
    return clock ? clock : &g_steady;
}

void CtrlReconnectBackoff::Attempting()
{
    open_ = true;
    attemptAt_ = clock_->NowMs();
    connectedAt_ = -1;
}

void CtrlReconnectBackoff::Connected()
{
    if (open_) connectedAt_ = clock_->NowMs();
}

void CtrlReconnectBackoff::Ended()
{
    if (!open_) return;
    open_ = false;
    if (connectedAt_ >= 0 && clock_->NowMs() - connectedAt_ >= kCtrlGoodConnectionMs) badEnds_ = 0;
    else badEnds_ = std::min(badEnds_ + 1, kMostDoublings + 1);
    connectedAt_ = -1;
}

int CtrlReconnectBackoff::PauseMs() const
{
    if (badEnds_ == 0) return 0;
    // With a 100 ms first pause, 1 bad end gives 100 and 3 give 400; 6 give 3200, cut to the
    // longest pause.
    return std::min(kCtrlReconnectFirstPauseMs << (badEnds_ - 1), kCtrlReconnectLongestPauseMs);
}

int CtrlReconnectBackoff::WaitMs() const
{
    const int pause = PauseMs();
    if (pause == 0) return 0;
    const int64_t left = attemptAt_ + pause - clock_->NowMs();
    // Never more than the pause, even if NowMs goes backwards.
    return left > 0 ? int(std::min<int64_t>(left, pause)) : 0;
}
