// The FFmpeg helpers: an encoder found by name or id and opened, a stream
// added to an output file, one encoded picture written through the
// output context and read back by ffprobe; the global-header rule; and
// the failures that return null.
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "common/peer.h"
#include "common/temp_dir.h"
#include "qxcore/qx_codec.h"

TEST(QxCodec, EncodedPictureIsWrittenToAnOutputFile)
{
    // Names are tried in order and the unknown one is skipped. An id of 0 gives no fallback.
    const char* names[] = {"no-such-encoder", "mpeg4", nullptr};
    const AVCodec* codec = qx_find_encoder(names, 0);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, "mpeg4");
    const char* unknown[] = {"no-such-encoder", nullptr};
    // When no name matches, the id decides and gives the same encoder as avcodec_find_encoder.
    EXPECT_EQ(qx_find_encoder(unknown, AV_CODEC_ID_MPEG4), avcodec_find_encoder(AV_CODEC_ID_MPEG4));
    EXPECT_EQ(qx_find_encoder(unknown, 0), nullptr);

    // Key and value pairs end in null. g 1 makes every frame a key frame, so one picture gives one
    // packet.
    const char* options[] = {"b", "200k", "g", "1", nullptr};
    // The encoder is 64x48 at 25 frames a second. The test expects YUV420P, a time base of 1/25
    // and the global-header flag set.
    AVCodecContext* encoder = qx_open_video_encoder(nullptr, codec, 64, 48, 25, options);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(encoder->time_base.den, 25);
    EXPECT_NE(encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0);

    TempDir dir("cg_qx_codec");
    const std::string path = dir.file("out.mkv");
    // The Matroska format is picked from the .mkv extension.
    AVFormatContext* output = qx_open_output(path.c_str());
    ASSERT_NE(output, nullptr);
    EXPECT_STREQ(output->oformat->name, "matroska");
    AVStream* stream = qx_new_stream(output, 5, codec);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->id, 5);
    ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, encoder), 0);
    // The stream time base is set before the header is written, and the muxer may change it there.
    stream->time_base = encoder->time_base;
    ASSERT_GE(avformat_write_header(output, nullptr), 0);

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 48;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    // The chroma planes are half size in both directions for 4:2:0, so they cover 32x24 against
    // luma's 64x48.
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? 24 : 48); ++y)
            for (int x = 0; x < (plane ? 32 : 64); ++x)
                frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(x * 4 + y);
    frame->pts = 0;
    ASSERT_GE(avcodec_send_frame(encoder, frame), 0);
    // Sending null flushes the encoder, so the receive loop drains every packet it holds.
    ASSERT_GE(avcodec_send_frame(encoder, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    int written = 0;
    while (avcodec_receive_packet(encoder, packet) == 0) {
        // Packets are rescaled from the encoder's 1/25 to whatever time base the muxer settled on
        // in write_header.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        ASSERT_GE(av_interleaved_write_frame(output, packet), 0);
        ++written;
    }
    EXPECT_EQ(written, 1);
    // The trailer goes before the output is closed. Closing the codec does not free the context,
    // which is freed after.
    ASSERT_GE(av_write_trailer(output), 0);
    qx_close_output(output);
    av_packet_free(&packet);
    av_frame_free(&frame);
    qx_close_codec(encoder);
    avcodec_free_context(&encoder);

    bool ok = false;
    // ffprobe prints one CSV line with codec name, width, height and packets read, so the expected
    // line is mpeg4,64,48,1.
    std::string probe = peer::run(
        "ffprobe -v error -count_packets -show_entries stream=codec_name,width,height,"
        "nb_read_packets -of csv=p=0 '" +
            path + "'",
        &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(peer::trim(probe), "mpeg4,64,48,1");
}

TEST(QxCodec, GlobalHeaderRuleAndFailures)
{
    TempDir dir("cg_qx_codec");
    struct Case {
        const char* file;
        AVCodecID codec;
        bool globalHeader;
    } cases[] = {
        {"a.mkv", AV_CODEC_ID_MPEG4, true},                                                    // the format asks for it
        {"a.ts", AV_CODEC_ID_MPEG4, false}, {"b.ts", AV_CODEC_ID_AAC, true},                   // the codec asks for it
        {"c.ts", AV_CODEC_ID_H264, true},   {"a.unknown-extension", AV_CODEC_ID_MPEG4, true},  // Matroska
    };
    // Each case opens its own output. qx_new_stream sets the global-header flag on the given
    // context when either the format or the codec asks for it.
    for (const Case& c : cases) {
        AVFormatContext* output = qx_open_output(dir.file(c.file).c_str());
        ASSERT_NE(output, nullptr) << c.file;
        const AVCodec* codec = avcodec_find_encoder(c.codec);
        // The lookup falls back to a decoder when no encoder for the id is built, so qx_new_stream
        // still gets a codec for it.
        if (codec == nullptr) codec = avcodec_find_decoder(c.codec);
        // The context is blank, so any global-header flag on it comes from qx_new_stream.
        AVCodecContext* encoder = avcodec_alloc_context3(nullptr);
        ASSERT_NE(qx_new_stream(output, 1, codec, encoder), nullptr);
        EXPECT_EQ((encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER) != 0, c.globalHeader) << c.file;
        avcodec_free_context(&encoder);
        qx_close_output(output);
    }

    testing::internal::CaptureStderr();
    // A folder that does not exist gives null, and the reason is written to stderr.
    EXPECT_EQ(qx_open_output(dir.file("no/such/folder/a.mkv").c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("# cannot create file '"), std::string::npos);

    AVFormatContext* rtp = qx_open_rtp_output("rtp://127.0.0.1:5004");
    ASSERT_NE(rtp, nullptr);
    EXPECT_STREQ(rtp->oformat->name, "rtp");
    qx_close_output(rtp);

    // A width and height of 0 make the open fail with null.
    EXPECT_EQ(qx_open_video_encoder(nullptr, avcodec_find_encoder(AV_CODEC_ID_MPEG4), 0, 0, 25, nullptr), nullptr)
        << "no picture size";
    AVCodecContext* audio =
        qx_open_audio_encoder(nullptr, avcodec_find_encoder(AV_CODEC_ID_AAC), 128000, 48000, 2, AV_SAMPLE_FMT_FLTP, 0);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->ch_layout.nb_channels, 2);
    // The audio time base is 1/sample rate, here 1/48000.
    EXPECT_EQ(audio->time_base.den, 48000);
    qx_close_codec(audio);
    avcodec_free_context(&audio);
    testing::internal::CaptureStderr();
    // The AAC encoder does not take unsigned 8-bit samples, so opening fails with null and a
    // message.
    EXPECT_EQ(
        qx_open_audio_encoder(nullptr, avcodec_find_encoder(AV_CODEC_ID_AAC), 128000, 48000, 2, AV_SAMPLE_FMT_U8, 0),
        nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("# audio-encoder: open codec failed."), std::string::npos);
}
