// The frame rate the player asks of the host, and the stream's own rate.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// Frame-rate adaptation: lowers the rate asked of the host when decoding
// falls behind, raises it slowly while decoding keeps up. Decoding falls
// behind when units queue up (three or more at a check) or when the player
// found that it could not catch up with a backlog since the last check
// (`cannotCatchUp`, kept until that check): by then the backlog may have
// been shed, and the rate is what spares the next one.
class FrameRateAdapter {
public:
    int step(int64_t nowMs, int frameRate, int queuedUnits, int decodeMsPerPicture, bool hevc,
             bool cannotCatchUp = false);
    int ceiling() const { return ceiling_; }

private:
    bool started_ = false;
    int64_t checkTime_ = 0;
    int64_t raiseTime_ = 0;
    int ceiling_ = 0;
    bool cannotCatchUp_ = false;
};

// The most pictures a second a stream is taken to carry: what the fastest
// displays show (240 Hz gaming monitors; a Mac's own display shows 120).
// A higher claim is no picture rate but a clock: FFmpeg gives a stream
// whose units carry no timing its 90 kHz time base (90000/1), and the
// backlog marks of such a rate would never shed a backlog in the ring.
constexpr int kMaxStreamFps = 240;

// The stream's frame rate from its base rate; 0 when the rate is unknown:
// no timing (a zero denominator), or a claim past kMaxStreamFps (said in
// one log line).
int FrameRateOf(AVRational rate);
