// Holds the media player's video thread while it opens its decoder
// (MediaPlayerHooks::decoderOpening, called with the decoder's lock held),
// as a slow open would (a hardware device, the codec module loaded at the
// first use): from the `from`th open on, the thread waits there until the
// test lets it go. The wait is bounded, so that a failed test ends rather
// than hangs: a thread let go by the bound is no longer held. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/wait_until.h"

class DecoderOpenGate {
public:
    explicit DecoderOpenGate(int from = 1) : from_(from) { current = this; }
    ~DecoderOpenGate()
    {
        release();
        current = nullptr;
    }
    DecoderOpenGate(const DecoderOpenGate&) = delete;
    DecoderOpenGate& operator=(const DecoderOpenGate&) = delete;

    // The hook.
    static void opening()
    {
        DecoderOpenGate& gate = *current;
        std::unique_lock<std::mutex> lock(gate.mutex_);
        if (++gate.opens_ < gate.from_ || gate.released_) return;
        gate.held_ = true;
        gate.changed_.notify_all();
        gate.changed_.wait_for(lock, kWaitBound, [&] { return gate.released_; });
        gate.held_ = false;
    }
    // Whether the video thread waits at the gate now.
    bool holding()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    // Whether it came to wait there, within the bound.
    bool waitHeld()
    {
        return wait_until([&] { return holding(); });
    }
    int opens()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    // Lets the thread go, and every open after.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    static inline DecoderOpenGate* current = nullptr;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int from_;
    int opens_ = 0;
    bool held_ = false;
    bool released_ = false;
};
