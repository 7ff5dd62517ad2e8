// Which of the queued video units the player decodes. A game picture stays
// live, yet the units that queue behind one slow decode (a 1080p key unit
// on a busy machine takes several frame intervals) are a backlog to catch
// up with, not stale pictures: shedding them costs every picture up to the
// next key unit, and the key unit asked for is slow again.
//
// Decoding is behind the stream while a unit taken has kBehindMs of stream
// or more queued behind it (two units at least). A backlog is decoded as
// long as it shrinks: measured over kCatchUpUnits units at a time (the
// least backlog they left, which bursts of arrivals do not raise), a window
// that reached no new low tells the frame-rate adapter (a decoder slower
// than the stream gets a lower rate asked of the host), and a second one
// sheds the undecoded units up to the next key unit (a window lower than
// the one before does not count; two such in a row clear the count, as a
// new low does, since a backlog that grew behind a few slow units, the
// decoder's first pictures say, shrinks without a new low at first). A
// backlog of kBacklogLimitMs of stream (twice the behind mark at least) is
// shed at once: its pictures would be too old to show. A shed that finds
// no key unit queued drops all it found, and the host is asked for one.
//
// Plain logic: the player's video thread alone keeps a TakePolicy and
// feeds it what it sees; the rest are pure functions.
#pragma once

#include <cstdint>
#include <limits>

// The backlogs, in units of one stream, at which decoding is behind and at
// which a backlog is shed at once.
struct TakeLimits {
    int behindUnits = 3;
    int backlogLimitUnits = 30;
};

// What a shed up to the next key unit did: the units it dropped, and
// whether it ended at a key unit (decoded next) or ran out of units.
struct TakeShed {
    uint64_t dropped = 0;
    bool keyUnit = false;
    // No key unit was queued: decoding waits for one, and the host is asked.
    bool asksKeyFrame() const { return !keyUnit; }
};

class TakePolicy {
public:
    static constexpr int kBehindMs = 50;
    static constexpr int kCatchUpUnits = 8;
    static constexpr int kBacklogLimitMs = 500;

    // The limits for a stream of `fps` pictures a second; those of 60 fps
    // (the default TakeLimits) while the rate is not known (0 or less) and
    // for a rate past kMaxStreamFps (media/frame_rate.h), which no display
    // shows (whoever reads the stream's claim says so).
    static TakeLimits limitsFor(int fps);

    enum Decision {
        kDecode,        // decode the unit taken
        kDecodeBehind,  // decode it, and have the frame-rate adapter lower the rate
        kShed,          // shed it and what follows up to the next key unit
    };
    // A unit was taken with `backlog` units queued behind it. A shed starts
    // the account over.
    Decision take(int backlog, const TakeLimits& limits);
    // Decoding starts over at a key unit (after a decoder error or while
    // units are refused): the account is cleared.
    void restart() { account_ = Account(); }

    // Drops `unit` and what follows it up to the next key unit, which
    // becomes `unit`: `next(unit)` takes the next queued unit into it
    // (false when none is queued), `isKey(unit)` says whether it is a key
    // unit. A unit that is a key unit already is kept, nothing dropped.
    template <class Unit, class Next, class IsKey>
    static TakeShed shedUpToKeyUnit(Unit& unit, Next&& next, IsKey&& isKey)
    {
        TakeShed shed;
        while (!isKey(unit)) {
            ++shed.dropped;
            unit = Unit();
            if (!next(unit)) return shed;
        }
        shed.keyUnit = true;
        return shed;
    }

private:
    static constexpr int kNoFloor = std::numeric_limits<int>::max();
    // The account of a backlog being caught up with: whether the last unit
    // taken was behind, the units taken in the current window and the least
    // backlog they left (its floor), the lowest floor since decoding fell
    // behind and the last window's floor (both at first the backlog it fell
    // behind with), the windows that were neither a new low nor lower than
    // the one before, and the windows in a row lower than the one before.
    struct Account {
        bool behind = false;
        int units = 0;
        int floor = kNoFloor;
        int lowest = 0;
        int last = 0;
        int misses = 0;
        int shrinks = 0;
    };
    Account account_;
};
