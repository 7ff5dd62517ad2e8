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

// The stream's frame rate from its base rate; 0 when the rate is unknown.
int FrameRateOf(AVRational rate);
