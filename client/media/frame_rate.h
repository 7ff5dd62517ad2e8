// The frame rate the player asks of the host, and the stream's own rate.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// Frame-rate adaptation: lowers the rate asked of the host when decoding
// falls behind, raises it slowly while decoding keeps up.
class FrameRateAdapter {
public:
    int step(int64_t nowMs, int frameRate, int queuedUnits, int decodeMsPerPicture, bool hevc);
    int ceiling() const { return ceiling_; }

private:
    bool started_ = false;
    int64_t checkTime_ = 0;
    int64_t raiseTime_ = 0;
    int ceiling_ = 0;
};

// The stream's frame rate from its base rate; 0 when the rate is unknown.
int FrameRateOf(AVRational rate);
