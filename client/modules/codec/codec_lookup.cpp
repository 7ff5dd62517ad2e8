// Decoder look-up, codec names, the encoder listing and picture
// conversion contexts.
#include <cstdio>

#include "modules/codec/codec_parts.h"

const AVCodec* codec_find_decoder(const char* const* names, int codecId)
{
    // Names are tried first, in order; a null list skips straight to the id.
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i)
        if (const AVCodec* codec = avcodec_find_decoder_by_name(names[i])) return codec;
    // The id is used only when no name matched, and 0 means no fallback.
    if (codecId != 0) return avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    return nullptr;
}

const char* codec_name(int codecId) { return avcodec_get_name(static_cast<AVCodecID>(codecId)); }

bool codec_list_encoders()
{
    bool found = false;
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
        // Decoders are skipped, and so are encoders that have a sample-format list.
        if (!av_codec_is_encoder(codec) || codec->sample_fmts != nullptr) continue;
        // Each name goes both to FFmpeg's log and to standard output.
        av_log(nullptr, AV_LOG_INFO, "Encoder %s is missing the sample_fmts field\n", codec->name);
        std::printf("%s\n", codec->name);
        found = true;
    }
    return found;
}

SwsContext* codec_converter_new(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat)
{
    // No source or destination filters and no extra parameters; the caller gets null when the two
    // formats cannot be converted.
    return sws_getContext(srcWidth, srcHeight, static_cast<AVPixelFormat>(srcFormat), dstWidth, dstHeight,
                          static_cast<AVPixelFormat>(dstFormat), SWS_BICUBIC, nullptr, nullptr, nullptr);
}
