#include "media/take_policy.h"

#include <algorithm>

#include "media/frame_rate.h"

TakeLimits TakePolicy::limitsFor(int fps)
{
    TakeLimits limits;
    if (fps <= 0 || fps > kMaxStreamFps) return limits;
    // In 64 bits, so that no rate overflows the marks whatever its bound.
    const int64_t rate = fps;
    limits.behindUnits = static_cast<int>(std::max<int64_t>(2, kBehindMs * rate / 1000));
    limits.backlogLimitUnits =
        static_cast<int>(std::max<int64_t>(2 * limits.behindUnits, kBacklogLimitMs * rate / 1000));
    return limits;
}

TakePolicy::Decision TakePolicy::take(int backlog, const TakeLimits& limits)
{
    Account& a = account_;
    if (backlog < limits.behindUnits) {
        a = Account();
        return kDecode;
    }
    // Too old to be worth catching up with (a backlog that queued while
    // nothing was decoded says nothing of the decoder's speed).
    if (backlog >= limits.backlogLimitUnits) {
        a = Account();
        return kShed;
    }
    if (!a.behind) {
        a = Account();
        a.behind = true;
        a.lowest = backlog;
        a.last = backlog;
        return kDecode;
    }
    // A window's floor, the least backlog left in it, is what bursts of
    // arrivals do not raise: the backlog shrinks while the floors reach new
    // lows, or fall window after window once it grew behind a few slow
    // units (the decoder's first pictures, a key unit).
    a.floor = std::min(a.floor, backlog);
    if (++a.units < kCatchUpUnits) return kDecode;
    const bool newLow = a.floor < a.lowest;
    const bool lower = a.floor < a.last;
    a.lowest = std::min(a.lowest, a.floor);
    a.last = a.floor;
    a.floor = kNoFloor;
    a.units = 0;
    a.shrinks = lower ? a.shrinks + 1 : 0;
    if (newLow || a.shrinks >= 2) {
        a.misses = 0;
        return kDecode;
    }
    // Lower than the window before, once: neither caught up nor behind.
    if (lower) return kDecode;
    // The decoder is slower than the stream: a lower frame rate first, a
    // key frame only when that did not help within the next window.
    if (++a.misses < 2) return kDecodeBehind;
    a = Account();
    return kShed;
}
