// The player's rates over each second, for the frame-rate adapter and the
// statistics: the pictures decoded and the time their decoding took (the
// video thread adds them) and the pictures rendered (the main thread),
// turned into figures once a second by the render step.
//
// Threads: the video thread calls pictureDecoded, decodeTook and
// decodedThisSecond; the main thread pictureRendered and turn; the figures
// are read from any thread. The counters and figures are atomics (the
// video thread adds while the main thread turns them over); `turnedMs_` is
// the main thread's alone.
#pragma once

#include <atomic>
#include <cstdint>

class PlayerRates {
public:
    void pictureDecoded() { ++decoded_; }
    void decodeTook(int64_t us) { decodeMs_ += static_cast<int>(us / 1000) + 1; }
    int decodedThisSecond() const { return decoded_.load(); }
    void pictureRendered() { ++rendered_; }

    // At each render step: once a second the counts become the figures.
    // The first step only starts the first second: what came before is the
    // decoder's start (its first unit alone may take a tenth of a second),
    // which would read as a decoder far slower than the stream and have the
    // frame-rate adapter ask the host for a tenth of it.
    void turn(int64_t nowMs)
    {
        if (turnedMs_ == 0) {
            decoded_ = 0;
            decodeMs_ = 0;
            rendered_ = 0;
            turnedMs_ = nowMs;
        } else if (nowMs - turnedMs_ >= 1000) {
            const int decoded = decoded_.exchange(0);
            decodeMsPerPicture_ = decodeMs_.exchange(0) / (decoded == 0 ? 1 : decoded);
            renderingFps_ = rendered_.exchange(0);
            decodingFps_ = decoded;
            turnedMs_ = nowMs;
        }
    }

    int decodeMsPerPicture() const { return decodeMsPerPicture_.load(); }
    int decodingFps() const { return decodingFps_.load(); }
    int renderingFps() const { return renderingFps_.load(); }

private:
    std::atomic<int> decoded_{0};
    std::atomic<int> decodeMs_{0};
    std::atomic<int> rendered_{0};
    std::atomic<int> decodeMsPerPicture_{1};
    std::atomic<int> decodingFps_{0};
    std::atomic<int> renderingFps_{0};
    int64_t turnedMs_ = 0;
};
