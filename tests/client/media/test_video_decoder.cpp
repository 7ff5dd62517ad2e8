// Video parser and decoder over ffmpeg-made H.264 and HEVC streams.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/media_fixtures.h"
#include "media/decoders/video_decoder.h"

namespace {

// One stream kind per instance: format picks the clip that inOrderClip builds, and codec is the id
// the parser must report for it.
struct CodecCase {
    const char* encoder;  // names the case
    const char* format;
    AVCodecID codec;
};

class DecodeStream : public testing::TestWithParam<CodecCase> {};

// Pairs the units of a 12-frame elementary stream with the per-frame MD5s that ffmpeg reports, so
// each decoded picture is checked against the frame at the same position.
TEST_P(DecodeStream, PicturesEqualFfmpegFramePlanes)
{
    TempDir dir;
    const std::string file =
        fixtures::makeVideo(dir, "clip.es", fixtures::inOrderClip(GetParam().format, 320, 240, 12));
    ASSERT_FALSE(file.empty());
    const auto units = fixtures::readPackets(file);
    const auto expected = fixtures::ffmpegFrameMd5(file);
    // Both counts must be 12 so the picture list can be compared with the expected list one for
    // one.
    ASSERT_EQ(units.size(), 12u);
    ASSERT_EQ(expected.size(), 12u);

    VideoParser parser;
    // The parser reads the stream's codec and size from the first unit alone, and the decoder is
    // opened from its format context.
    ASSERT_EQ(parser.parse(units[0].data.get(), units[0].size), 0);
    AVFormatContext* stream = parser.formatContext();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streams[0]->codecpar->codec_id, GetParam().codec);
    EXPECT_EQ(stream->streams[0]->codecpar->width, 320);
    EXPECT_EQ(stream->streams[0]->codecpar->height, 240);

    VideoDecoder decoder;
    AVFramePtr picture;
    EXPECT_EQ(decoder.decode(units[0].data.get(), units[0].size, picture), -1) << "decode before init";
    // No hardware decoder exists here: the hardware open is refused, software opens.
    EXPECT_EQ(decoder.init(stream, true), -1);
    ASSERT_EQ(decoder.init(stream, false), 0);
    // A second init while one is open fails, so moving to another stream or mode goes through
    // reset rather than init.
    EXPECT_EQ(decoder.init(stream, false), -1) << "already opened";

    std::vector<std::string> got;
    for (const auto& unit : units) {
        const int ret = decoder.decode(unit.data.get(), unit.size, picture);
        ASSERT_GE(ret, 0);
        // Only a positive return adds a picture to the list, and any negative return fails the
        // test, so a unit that yields no picture adds nothing.
        if (ret > 0) {
            ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
            got.push_back(fixtures::pictureMd5(picture.get()));
        }
    }
    // Low delay without reordering: one unit in, one picture out.
    EXPECT_EQ(got, expected);

    // A reset decoder decodes the stream again from its first unit.
    ASSERT_EQ(decoder.reset(false), 0);
    // A positive return for unit 0 right after the reset shows the decoder starts over from a key
    // unit instead of needing the units that came before.
    ASSERT_GT(decoder.decode(units[0].data.get(), units[0].size, picture), 0);
    EXPECT_EQ(fixtures::pictureMd5(picture.get()), expected[0]);
}

// The name generator uses the encoder string, so the two instances are reported as libx264 and
// libx265.
INSTANTIATE_TEST_SUITE_P(Codecs, DecodeStream,
                         testing::Values(CodecCase{"libx264", "h264", AV_CODEC_ID_H264},
                                         CodecCase{"libx265", "hevc", AV_CODEC_ID_HEVC}),
                         [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.encoder); });

TEST(VideoParser, RefusesUnitsThatDoNotStartAStream)
{
    const std::vector<std::vector<uint8_t>> refused = {
        {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00},  // IDR slice without parameter sets
        {0x00, 0x00, 0x01, 0x26, 0x01, 0xaf, 0x00, 0x00},  // HEVC IDR slice
        {0x00, 0x00, 0x01},                                // too short
    };
    // Each refused unit gets a fresh parser, so a context left by an earlier unit cannot hide the
    // null that a refusal must leave.
    for (const auto& unit : refused) {
        VideoParser parser;
        int ret = 0;
        const std::string log = fixtures::captureLog([&] { ret = parser.parse(unit.data(), unit.size()); });
        EXPECT_EQ(ret, -1);
        EXPECT_NE(log.find("[Video Parser] data invalid."), std::string::npos) << log;
        EXPECT_EQ(parser.formatContext(), nullptr);
    }
}

TEST(VideoParser, ParsesAgainForANewStream)
{
    TempDir dir;
    const auto h264 =
        fixtures::readPackets(fixtures::makeVideo(dir, "a.es", fixtures::inOrderClip("h264", 320, 240, 1)));
    const auto hevc =
        fixtures::readPackets(fixtures::makeVideo(dir, "b.es", fixtures::inOrderClip("hevc", 256, 144, 1)));
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(hevc.empty());
    VideoParser parser;
    ASSERT_EQ(parser.parse(h264[0].data.get(), h264[0].size), 0);
    EXPECT_EQ(parser.formatContext()->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
    // Parsing the HEVC unit replaces the H.264 context, and the 256 width shows the new stream's
    // size is read rather than the old one kept.
    ASSERT_EQ(parser.parse(hevc[0].data.get(), hevc[0].size), 0);
    EXPECT_EQ(parser.formatContext()->streams[0]->codecpar->codec_id, AV_CODEC_ID_HEVC);
    EXPECT_EQ(parser.formatContext()->streams[0]->codecpar->width, 256);
}

TEST(VideoDecoder, SoftwareThreadCount)
{
    // With 0 cores reported, 4 threads are used; 1 to 4 cores are used as given, and 8 cores are
    // capped at 4.
    const struct {
        unsigned cores;
        int threads;
    } cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {8, 4}};
    for (const auto& c : cases) EXPECT_EQ(VideoDecoder::softwareThreads(c.cores), c.threads) << c.cores;
}

}  // namespace
