// The watchdog: a detached thread that logs its start, one line at its
// first look while no picture has been shown yet, then one line when no new
// picture has been shown for kWatchdogStallMs and one when pictures come
// back; nothing while they flow. It never ends the program: a stream
// whose frames stop (a minimised window whose host stopped encoding) keeps
// running.
//
// Threads: WatchdogFrameShown is called by the thread that shows pictures
// (the main thread: the program installs WatchdogPictureShown as the media
// player's pictureShown hook, as the player sits below) and bumps an atomic
// counter; a WatchdogState belongs to the one thread that calls its look()
// (the watchdog thread, or a test), which only reads that counter.
#pragma once

#include <cstdint>

// Time without a new picture after which the stream counts as stalled.
constexpr int64_t kWatchdogStallMs = 5000;
// How often the watchdog thread looks.
constexpr int kWatchdogPeriodMs = 1000;

// One more picture shown; any thread.
void WatchdogFrameShown();
// The same, in the form of MediaPlayerHooks::pictureShown (the times are
// not needed: the watchdog only counts).
void WatchdogPictureShown(int64_t unitInUs, int64_t shownUs);
// Pictures shown since the process started; any thread.
uint64_t WatchdogFramesShown();

// What the watchdog remembers between two looks.
class WatchdogState {
public:
    // nowMs: a monotonic clock in milliseconds, the same for every look.
    explicit WatchdogState(int64_t nowMs);

    // Logs "initialized, but no frames received" at the first look that
    // sees no picture since this state was made (once), "stalled" once the
    // counter has not moved for kWatchdogStallMs, and "back" at the first
    // look that sees it move again.
    void look(int64_t nowMs);
    bool stalled() const { return stalled_; }

private:
    uint64_t lastCount_;
    int64_t lastChangeMs_;
    bool stalled_ = false;
    bool sawFrame_ = false;     // a picture since this state was made
    bool toldWaiting_ = false;  // the "no frames received" line is written
};

// Thread body: logs its start, then looks every kWatchdogPeriodMs; never
// returns.
void watchdog();
