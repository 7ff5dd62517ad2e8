/*
 * Wraps FFmpeg setup for the encoder side. OpenWith builds an output AVFormatContext for a chosen
 * muxer and opens its I/O unless the muxer is marked AVFMT_NOFILE, and qx_close_output undoes
 * exactly that. qx_new_stream adds streams and marks the encoder context for global headers,
 * qx_find_encoder picks an encoder, and the two open functions fill in an AVCodecContext and open
 * it. One file-local mutex is taken around every avcodec_open2 and avcodec_close call made here.
 */
#include "qxcore/qx_codec.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "system/cxlog.h"

namespace {

// Serialises every avcodec_open2 and close.
std::mutex g_codecLock;

// The format has to be chosen by the caller. On failure the context is freed and null is returned,
// and the messages go to standard error.
AVFormatContext* OpenWith(const AVOutputFormat* format, const char* name)
{
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        std::fprintf(stderr, "# create avformat context failed.\n");
        return nullptr;
    }
    // At most 1023 bytes of the name are used, both for the stored URL and for the file that is
    // opened.
    std::string copy(name, strnlen(name, 1023));
    context->oformat = format;
    // The URL is duplicated with av_strdup, so avformat_free_context can release it along with the
    // context.
    context->url = av_strdup(copy.c_str());
    if ((format->flags & AVFMT_NOFILE) == 0 && avio_open(&context->pb, copy.c_str(), AVIO_FLAG_WRITE) < 0) {
        std::fprintf(stderr, "# cannot create file '%s'\n", copy.c_str());
        avformat_free_context(context);
        return nullptr;
    }
    return context;
}

}  // namespace

AVFormatContext* qx_open_output(const char* filename)
{
    if (filename == nullptr) return nullptr;
    const AVOutputFormat* format = av_guess_format(nullptr, filename, nullptr);
    // When the file name suggests no format, for example one without an extension, Matroska is
    // used instead.
    if (format == nullptr) format = av_guess_format("matroska", nullptr, nullptr);
    if (format == nullptr) {
        std::fprintf(stderr, "# cannot find suitable format.\n");
        return nullptr;
    }
    return OpenWith(format, filename);
}

AVFormatContext* qx_open_rtp_output(const char* url)
{
    if (url == nullptr) return nullptr;
    const AVOutputFormat* format = av_guess_format("rtp", nullptr, nullptr);
    if (format == nullptr) {
        std::fprintf(stderr, "# rtp is not supported.\n");
        return nullptr;
    }
    return OpenWith(format, url);
}

void qx_close_output(AVFormatContext* context)
{
    if (context == nullptr) return;
    // Mirrors OpenWith: pb is closed only for formats that needed a file opened.
    if (context->oformat != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&context->pb);
    avformat_free_context(context);
}

AVStream* qx_new_stream(AVFormatContext* context, int streamId, const AVCodec* codec, AVCodecContext* encoder)
{
    if (context == nullptr) return nullptr;
    AVStream* stream = avformat_new_stream(context, codec);
    if (stream == nullptr) return nullptr;
    stream->id = streamId;
    // The flag is set on the encoder context the caller passes in, and it must be set before that
    // encoder is opened to have any effect.
    const bool formatWants = context->oformat != nullptr && (context->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    const bool codecWants = codec != nullptr && (codec->id == AV_CODEC_ID_AAC || codec->id == AV_CODEC_ID_H264);
    if (encoder != nullptr && (formatWants || codecWants)) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return stream;
}

const AVCodec* qx_find_encoder(const char* const* names, int codecId)
{
    // The names are tried in order and the first encoder found wins. A null list goes straight to
    // the id lookup.
    for (const char* const* n = names; n != nullptr && *n != nullptr; ++n)
        if (const AVCodec* codec = avcodec_find_encoder_by_name(*n)) return codec;
    return codecId != 0 ? avcodec_find_encoder(static_cast<AVCodecID>(codecId)) : nullptr;
}

AVCodecContext* qx_open_video_encoder(AVCodecContext* context, const AVCodec* codec, int width, int height, int fps,
                                      const char* const* options)
{
    // A context that was passed in is freed here too, so the caller must not use it after a null
    // return.
    if (codec == nullptr) {
        avcodec_free_context(&context);
        return nullptr;
    }
    if (context == nullptr) context = avcodec_alloc_context3(codec);
    if (context == nullptr) return nullptr;
    // The global-header flag is always set here, whatever the output format.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->time_base = AVRational{1, fps};
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->width = width;
    context->height = height;
    AVDictionary* dict = nullptr;
    if (options != nullptr && options[0] != nullptr) {
        // Options are read as key and value pairs. A trailing key without a value ends the loop
        // and is ignored.
        for (const char* const* o = options; o[0] != nullptr && o[1] != nullptr; o += 2) {
            av_dict_set(&dict, o[0], o[1], 0);
            CXLogInfo("vencoder-init: option %s = %s", o[0], o[1]);
        }
    } else {
        CXLogInfo("vencoder-init: using default video encoder parameter.");
    }
    int rc;
    {
        std::lock_guard<std::mutex> guard(g_codecLock);
        // avcodec_open2 takes the options it recognises out of dict, and whatever is left is freed
        // just below.
        rc = avcodec_open2(context, codec, &dict);
    }
    av_dict_free(&dict);
    if (rc < 0) {
        CXLogError("vencoder-init: Failed to initialize encoder for codec \"%s\"", codec->name);
        qx_close_codec(context);
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

AVCodecContext* qx_open_audio_encoder(AVCodecContext* context, const AVCodec* codec, int64_t bitRate, int sampleRate,
                                      int channels, AVSampleFormat sampleFormat, uint64_t channelLayout)
{
    // A context is allocated only when a codec is given. With no codec, a context passed in is
    // freed below.
    if (context == nullptr && codec != nullptr) context = avcodec_alloc_context3(codec);
    if (context == nullptr || codec == nullptr) {
        std::fprintf(stderr, "# audio-encoder: cannot allocate context\n");
        avcodec_free_context(&context);
        return nullptr;
    }
    context->bit_rate = bitRate;
    context->sample_rate = sampleRate;
    context->sample_fmt = sampleFormat;
    context->time_base = AVRational{1, sampleRate};
    // The old layout is released before it is filled from the mask, or from the channel count when
    // the mask is 0.
    av_channel_layout_uninit(&context->ch_layout);
    if (channelLayout != 0) av_channel_layout_from_mask(&context->ch_layout, channelLayout);
    else av_channel_layout_default(&context->ch_layout, channels);
    int rc;
    {
        std::lock_guard<std::mutex> guard(g_codecLock);
        rc = avcodec_open2(context, codec, nullptr);
    }
    if (rc < 0) {
        std::fprintf(stderr, "# audio-encoder: open codec failed.\n");
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

void qx_close_codec(AVCodecContext* context)
{
    if (context == nullptr) return;
    std::lock_guard<std::mutex> guard(g_codecLock);
    // Only closes the codec. The context is still allocated afterwards and has to be freed by the
    // caller.
    avcodec_close(context);
}
