// How long a consumer of the media stream (the video demuxer, the sound)
// has refused what the media client hands on, with nothing taken in
// between. A stray refused now and then is nothing; refusals that go on for
// kRefusedForMs, kRefusedAtLeast of them, while the stream keeps flowing
// say that the numbering the consumer follows is not the stream's any more
// (a forged frame it opened on, a host restarted on numbers behind, a
// counter left behind): the consumer then asks the media client, which
// decides who sends, whether it may start over on the stream as it is now.
// Used on the media receive thread only.
#pragma once

#include <cstdint>

class RefusalWatch {
public:
    static constexpr uint64_t kRefusedForMs = 250;
    static constexpr uint32_t kRefusedAtLeast = 8;

    // A datagram taken: the numbering holds.
    void taken() { refusing_ = false; }
    // A datagram refused at nowMs. True once the refusals passed both
    // bounds; the count starts again from the next one.
    bool refused(uint64_t nowMs)
    {
        if (!refusing_) {
            refusing_ = true;
            sinceMs_ = nowMs;
            count_ = 0;
        }
        if (++count_ < kRefusedAtLeast || nowMs - sinceMs_ < kRefusedForMs) return false;
        refusing_ = false;
        return true;
    }

private:
    bool refusing_ = false;
    uint64_t sinceMs_ = 0;
    uint32_t count_ = 0;
};
