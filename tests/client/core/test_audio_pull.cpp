// The audio callback's pull through a resampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/audio_pull.h"

namespace {

// A device at another rate or channel count pulls its own buffer size while
// the audio thread adds 20 ms packets of 48 kHz stereo: every buffer after
// the start is full of sound, and the queue does not grow.
TEST(PullResampledAudio, DeviceAtAnotherRateNeitherStarvesNorPilesUp)
{
    const struct {
        int rate;
        int channels;
        int frames;  // per device buffer
    } devices[] = {{44100, 2, 1024}, {44100, 1, 1024}, {96000, 2, 2048}, {48000, 1, 960}};
    for (const auto& d : devices) {
        PcmBuffer pcm;
        AudioResampler resampler;
        ASSERT_EQ(resampler.init({AV_SAMPLE_FMT_S16, 48000, 2, 16}, {AV_SAMPLE_FMT_S16, d.rate, d.channels, 16}), 0);
        std::vector<uint8_t> scratch(10000);
        std::vector<int16_t> packet(960 * 2);
        long long sample = 0;
        const int request = d.frames * d.channels * 2;
        std::vector<int16_t> out(request / 2);
        // Ten simulated seconds: a packet every 20 ms, a pull every frames/rate s.
        const double pullPeriod = static_cast<double>(d.frames) / d.rate;
        double nextPull = 0.05;  // the device starts once some sound is queued
        int pulls = 0;
        size_t maxQueued = 0;
        for (int p = 0; p < 500; ++p) {
            for (auto& s : packet) s = 0;
            for (int i = 0; i < 960; ++i, ++sample) {
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * sample / 48000.0));
                packet[2 * i] = packet[2 * i + 1] = v;
            }
            ASSERT_GT(pcm.append(reinterpret_cast<const uint8_t*>(packet.data()), packet.size() * 2), 0);
            const double now = (p + 1) * 0.02;
            while (nextPull <= now) {
                std::fill(out.begin(), out.end(), 0);
                const int got = PullResampledAudio(pcm, resampler, scratch, reinterpret_cast<uint8_t*>(out.data()),
                                                   request);
                if (pulls > 2) {
                    EXPECT_EQ(got, request) << d.rate << "/" << d.channels << " pull " << pulls;
                    // No stretch of silence inside the buffer (a 440 Hz tone
                    // crosses zero, but never stays there).
                    int zeros = 0;
                    int longest = 0;
                    for (int16_t v : out) {
                        zeros = v == 0 ? zeros + 1 : 0;
                        longest = std::max(longest, zeros);
                    }
                    EXPECT_LT(longest, 8 * d.channels) << d.rate << "/" << d.channels << " pull " << pulls;
                }
                ++pulls;
                nextPull += pullPeriod;
                maxQueued = std::max(maxQueued, pcm.queued());
            }
        }
        // What is queued stays within a packet and a device buffer's worth.
        EXPECT_LT(pcm.queued(), 3840u + request * 48000u / d.rate * 2 / d.channels + 3840u) << d.rate;
        EXPECT_LT(maxQueued, 4u * 3840u + request * 48000u / d.rate * 2 / d.channels) << d.rate;
    }
}

// Without a resampler the pull copies whole requests only: a request
// larger than the scratch buffer or than what is queued leaves the output
// and the queue as they are.
TEST(PullAudio, WithoutAResamplerCopiesWholeRequestsOnly)
{
    PcmBuffer pcm;
    std::vector<uint8_t> scratch(16);
    std::vector<uint8_t> in(24);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(pcm.append(in.data(), in.size()), 24);
    std::vector<uint8_t> out(32, 0xEE);

    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 20), 0) << "larger than the scratch buffer";
    EXPECT_EQ(pcm.queued(), 24u);
    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 16), 16);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(in.begin(), in.begin() + 16));
    EXPECT_EQ(out[16], 0xEE);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 16), 0) << "only 8 bytes queued";
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(pcm.queued(), 8u);
}

}  // namespace
