// Opus decoding with in-band FEC over ffmpeg-made packets, and resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "modules/codec/ffmpeg_audio_decoder.h"
#include "media/decoders/audio_decoder.h"
#include "common/media_fixtures.h"

namespace opuslib {
#include <opus.h>
}

namespace {

// A capacity in bytes; 100000 is above the 23040 bytes of a 5760-frame stereo 16-bit decode, so it
// never limits output. The kCapacity / 2 int16 buffers hold exactly that many bytes.
constexpr int kCapacity = 100000;

// A plain libopus decoder, the reference the wrapper must agree with.
struct Reference {
    opuslib::OpusDecoder* decoder = nullptr;
    Reference()
    {
        int error = 0;
        // Decodes at 48 kHz stereo; the error code is not checked.
        decoder = opuslib::opus_decoder_create(48000, 2, &error);
    }
    ~Reference() { opuslib::opus_decoder_destroy(decoder); }
    // A null packet makes libopus conceal a loss, and fec = 1 decodes the previous packet from
    // this packet's redundancy. frameSize caps the samples per channel, and the result holds n * 2
    // interleaved values, or is empty when n <= 0.
    std::vector<int16_t> decode(const fixtures::Unit* packet, int frameSize, int fec)
    {
        std::vector<int16_t> pcm(kCapacity / 2);
        const int n = opuslib::opus_decode(decoder, packet ? packet->data.get() : nullptr,
                                           packet ? static_cast<int>(packet->size) : 0, pcm.data(), frameSize, fec);
        pcm.resize(n > 0 ? n * 2 : 0);
        return pcm;
    }
};

class OpusStream : public testing::Test {
protected:
    void SetUp() override
    {
        file_ = fixtures::makeTone(dir_, "tone.ogg", fixtures::fecTone(0.4));
        ASSERT_FALSE(file_.empty());
        packets_ = fixtures::readPackets(file_);
        // The dropped packet (index 10) needs a following packet to rebuild it and another after
        // that to check normal play resumes.
        ASSERT_GE(packets_.size(), 15u);
    }

    std::vector<int16_t> call(OpusDecoder& decoder, const fixtures::Unit* packet, int capacity = kCapacity)
    {
        std::vector<int16_t> pcm(kCapacity / 2);
        const int n = decoder.decode(packet ? packet->data.get() : nullptr, packet ? static_cast<int>(packet->size) : 0,
                                     pcm.data(), capacity);
        EXPECT_GE(n, 0);
        pcm.resize(n > 0 ? n * 2 : 0);
        return pcm;
    }

    TempDir dir_;
    std::string file_;
    std::vector<fixtures::Unit> packets_;
};

TEST_F(OpusStream, FecRunsOneBehindAndRebuildsADroppedPacket)
{
    const size_t dropped = 10;
    OpusDecoder decoder;
    OpusDecoderSettings settings;
    settings.fec = true;
    ASSERT_EQ(decoder.create(settings), 0);
    // A second create on a live decoder is refused.
    EXPECT_EQ(decoder.create(settings), -1) << "created twice";

    // A plain libopus decoder making the calls the wrapper must make.
    Reference mirror;
    Reference plcCheck;  // the same history, concealing the gap instead
    for (size_t i = 0; i < packets_.size(); ++i) {
        const auto out = call(decoder, i == dropped ? nullptr : &packets_[i]);
        if (i == 0) {
            // With FEC on, the wrapper holds each packet for one call so that the next packet can
            // rescue it, which puts its output one packet behind.
            EXPECT_TRUE(out.empty()) << "the first packet is only held";
        } else if (i == dropped + 1) {
            // The packet after the gap brings the lost one back from its redundancy.
            const auto recovered = mirror.decode(&packets_[i], 960, 1);
            ASSERT_EQ(out.size(), 960u * 2);
            EXPECT_EQ(out, recovered);
            // If the FEC result matched plain concealment from the same history, the packets would
            // carry no redundancy and the check above would prove nothing.
            EXPECT_NE(recovered, plcCheck.decode(nullptr, 960, 0)) << "the fixture carries no FEC data";
        } else {
            // Every other call plays the packet before it (on the loss call too).
            EXPECT_EQ(out, mirror.decode(&packets_[i - 1], 5760, 0)) << "call " << i;
        }
        // plcCheck takes only the packets before the gap, so its history at the gap matches the
        // mirror's.
        if (i < dropped) plcCheck.decode(&packets_[i], 5760, 0);
    }
    EXPECT_EQ(decoder.destroy(), 0);
    EXPECT_EQ(decoder.destroy(), -1);
    std::vector<int16_t> pcm(960 * 2);
    // Decoding after destroy is refused even with a valid packet and buffer.
    EXPECT_EQ(decoder.decode(packets_[0].data.get(), packets_[0].size, pcm.data(), 3840), -1) << "not created";
}

TEST_F(OpusStream, WithoutFecEachCallDecodesItsOwnPacket)
{
    OpusDecoder decoder;
    ASSERT_EQ(decoder.create(OpusDecoderSettings{}), 0);
    Reference reference;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(call(decoder, &packets_[i]), reference.decode(&packets_[i], 5760, 0));

    // A lost packet is concealed; the capacity bounds how much is made.
    const struct {
        int capacity;
        size_t samples;
    } losses[] = {{3840, 960}, {kCapacity, 5760}};
    for (const auto& loss : losses) {
        const auto out = call(decoder, nullptr, loss.capacity);
        EXPECT_EQ(out.size(), loss.samples * 2) << loss.capacity;
    }
}

TEST(AudioResampler, OutputSizes)
{
    const struct {
        int rate;
        int channels;
        int capacity;
        int minBytes;
        int maxBytes;
    } cases[] = {
        {44100, 2, 3840, 3528 - 4 * 64, 3528},  // about 882 samples (less the filter's delay on a first call)
        {96000, 2, 3840, -1, -1},               // 7680 bytes would not fit
        {48000, 1, 3840, 1920 - 2 * 64, 1920},
    };
    std::vector<uint8_t> input(3840);
    // A wrapping ramp gives the resampler nonzero, changing samples.
    for (size_t i = 0; i < input.size() / 2; ++i) reinterpret_cast<int16_t*>(input.data())[i] = int16_t(i * 37);
    for (const auto& c : cases) {
        AudioResampler resampler;
        ASSERT_EQ(resampler.init({AV_SAMPLE_FMT_S16, 48000, 2, 16}, {AV_SAMPLE_FMT_S16, c.rate, c.channels, 16}), 0);
        std::vector<uint8_t> out(c.capacity);
        const int bytes = resampler.convert(input.data(), 3840, out.data(), c.capacity);
        EXPECT_GE(bytes, c.minBytes) << c.rate << "/" << c.channels;
        EXPECT_LE(bytes, c.maxBytes) << c.rate << "/" << c.channels;
    }
}

// A pull device asks for its own buffer size again and again: input is
// taken at the rate that matches, every buffer after the first is full, and
// nothing piles up inside.
TEST(AudioResampler, PullDeviceTakesMatchingInput)
{
    const struct {
        int rate;
        int channels;
        int requestBytes;
    } devices[] = {{44100, 2, 1024 * 4}, {44100, 1, 512 * 2}, {22050, 2, 441 * 4}, {96000, 6, 2048 * 12}};
    for (const auto& d : devices) {
        AudioResampler resampler;
        ASSERT_EQ(resampler.init({AV_SAMPLE_FMT_S16, 48000, 2, 16}, {AV_SAMPLE_FMT_S16, d.rate, d.channels, 16}), 0);
        std::vector<uint8_t> input(200000, 0x11);
        std::vector<uint8_t> out(d.requestBytes);
        long long consumed = 0;
        long long produced = 0;
        const int calls = 200;
        for (int i = 0; i < calls; ++i) {
            const int need = resampler.inputBytesFor(d.requestBytes);
            ASSERT_GE(need, 0);
            ASSERT_LE(need, static_cast<int>(input.size()));
            // The input is 48 kHz stereo 16-bit, so a frame is 4 bytes.
            ASSERT_EQ(need % 4, 0) << "whole stereo frames";
            const int got = resampler.convertInto(input.data(), need, out.data(), d.requestBytes);
            // The first two calls may fall short while the filter fills; from the third call on,
            // each request must be filled completely.
            if (i > 1) {
                EXPECT_EQ(got, d.requestBytes) << d.rate << "/" << d.channels << " call " << i;
            }
            consumed += need;
            produced += got;
        }
        const double inSeconds = consumed / 4.0 / 48000;
        const double outSeconds = produced / (2.0 * d.channels) / d.rate;
        // Over 200 calls (about 4.6 s at 44100 stereo with 1024 frames each), input and output
        // durations must agree within 10 ms, so nothing piles up in the resampler.
        EXPECT_NEAR(inSeconds, outSeconds, 0.01) << d.rate << "/" << d.channels;
    }
}

TEST(AudioDecoder, DecodesOpusThroughFfmpeg)
{
    TempDir dir;
    const auto packets = fixtures::readPackets(fixtures::makeTone(dir, "tone.ogg", fixtures::fecTone(0.2)));
    ASSERT_FALSE(packets.empty());
    AudioDecoder decoder;
    // Opening with 3 is expected to fail and opening with 2 to succeed.
    EXPECT_EQ(decoder.open(3, 48000), -1);
    ASSERT_EQ(decoder.open(2, 48000), 0);
    std::vector<uint8_t> out(100000);
    int total = 0;
    for (const auto& p : packets) {
        // Without FEC, each packet is expected to come out in its own call, with none held back.
        const int bytes = decoder.decode(p.data.get(), static_cast<int>(p.size), out.data(), out.size());
        ASSERT_GE(bytes, 0);
        total += bytes;
    }
    // 20 ms packets of 48 kHz stereo, 16 bits.
    EXPECT_EQ(total, static_cast<int>(packets.size()) * 960 * 4);
}

}  // namespace
