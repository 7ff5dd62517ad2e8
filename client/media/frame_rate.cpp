/*
 * Adjusts the frame rate asked of the host from decode time and queue depth, and turns FFmpeg's
 * base rate into a whole frame rate.
 */
#include "media/frame_rate.h"

#include <algorithm>

#include "system/cxlog.h"

int FrameRateAdapter::step(int64_t nowMs, int frameRate, int queuedUnits, int decodeMsPerPicture, bool hevc,
                           bool cannotCatchUp)
{
    cannotCatchUp_ = cannotCatchUp_ || cannotCatchUp;
    if (!started_) {
        started_ = true;
        // The first call takes the caller's rate as the ceiling that later raises may not pass.
        checkTime_ = raiseTime_ = nowMs;
        ceiling_ = frameRate;
    }
    if (nowMs - checkTime_ >= 100) {
        checkTime_ = nowMs;
        const bool behind = queuedUnits >= 3 || cannotCatchUp_;
        cannotCatchUp_ = false;
        if (behind && frameRate >= 10 && decodeMsPerPicture > 1000 / frameRate) {
            raiseTime_ = nowMs;
            // Below 30 the rate drops by 2; otherwise it becomes what decoding manages. For
            // example, 60 fps at 20 ms a picture gives 51, and the ceiling rounds up to 55.
            frameRate = frameRate < 30 ? frameRate - 2 : 1000 / std::max(decodeMsPerPicture, 1) + 1;
            ceiling_ = (frameRate + 4) / 5 * 5;
        }
    }
    if (nowMs - raiseTime_ >= 30000) {
        raiseTime_ = nowMs;
        // At most one step up every 30 s, and only while a picture decodes within its frame time
        // plus 1 ms.
        if (frameRate > 0 && frameRate < ceiling_ && decodeMsPerPicture <= 1000 / frameRate + 1) ++frameRate;
    }
    // The HEVC cap applies only to the returned rate; the ceiling is left as it was.
    if (hevc && frameRate > 25) frameRate = 25;
    return frameRate;
}

int FrameRateOf(AVRational rate)
{
    // A stream without timing information may carry a zero denominator.
    if (rate.num <= 0 || rate.den <= 0) return 0;
    // Truncates: 30000/1001 gives 29, and a 90000/1 time base gives 90000, which is refused below.
    const int fps = rate.num / rate.den;
    if (fps > kMaxStreamFps) {
        CXLogWarn("[MediaPlayer] The stream claims %d/%d frames a second, past the %d a display shows: rate unknown.\n",
                  rate.num, rate.den, kMaxStreamFps);
        return 0;
    }
    return fps;
}
