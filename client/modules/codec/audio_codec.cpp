// PCM resampling (libswresample) between two interleaved formats.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "modules/codec/codec_parts.h"

// Owns the libswresample context; codec_resampler_delete frees both.
struct CodecResampler {
    SwrContext* swr = nullptr;
};

CodecResampler* codec_resampler_new(const CodecPcmFormat* input, const CodecPcmFormat* output)
{
    // A missing format gives null without a log line, unlike a failed init below.
    if (!input || !output) return nullptr;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    // Only channel counts cross the seam, so each side gets FFmpeg's default layout for its count
    // (2 channels, stereo).
    av_channel_layout_default(&inLayout, input->channels);
    av_channel_layout_default(&outLayout, output->channels);
    SwrContext* swr = nullptr;
    const int ret = swr_alloc_set_opts2(&swr, &outLayout, output->sampleFormat, output->sampleRate, &inLayout,
                                        input->sampleFormat, input->sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    // A failed allocation or init frees whatever was made and answers null; swr_free leaves the
    // pointer null.
    if (ret < 0 || !swr || swr_init(swr) < 0) {
        codec_log(CODEC_LOG_ERROR, "[AudioResampler] swr_init() failed.");
        swr_free(&swr);
        return nullptr;
    }
    return new CodecResampler{swr};
}

int codec_resampler_convert(CodecResampler* resampler, uint8_t* out, int outSamples, const uint8_t* in, int inSamples)
{
    if (!resampler) return -1;
    // Interleaved formats keep every channel in one plane, so one pointer on each side is enough.
    uint8_t* dst[1] = {out};
    const uint8_t* src[1] = {in};
    return swr_convert(resampler->swr, dst, outSamples, src, inSamples);
}

int64_t codec_resampler_delay(CodecResampler* resampler, int64_t base)
{
    // A null resampler holds no samples, so it reports no delay.
    return resampler ? swr_get_delay(resampler->swr, base) : 0;
}

void codec_resampler_delete(CodecResampler* resampler)
{
    if (!resampler) return;
    swr_close(resampler->swr);
    swr_free(&resampler->swr);
    delete resampler;
}
