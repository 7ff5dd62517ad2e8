/*
 * Decodes Opus packets with libavcodec into interleaved PCM, converting through libswresample
 * whenever the decoder's frame is not in the 16-bit sample format. open must succeed before decode
 * does anything. setOutput sets the channels, bit depth and rate that the resampler is built with,
 * and it only takes effect if called before the first frame that needs conversion, because the
 * resampler is made once and then kept. decode sends one packet, takes at most one frame and
 * copies its bytes, clipped to the caller's capacity, into out; converted audio first passes
 * through the fixed outBuffer_ scratch. close frees the codec and the resampler, and the
 * destructor also runs it.
 */
#include "modules/codec/ffmpeg_audio_decoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "modules/codec/codec_parts.h"

int AudioDecoder::open(int channels, int sampleRate)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (!codec) {
        codec_log(CODEC_LOG_ERROR, "[AudioDecoder] opus decoder not found.");
        return -1;
    }
    // The decoder is looked up first, so a missing Opus decoder is reported before a bad channel
    // count; neither failure allocates anything.
    if (channels != 1 && channels != 2) {
        codec_log(CODEC_LOG_ERROR, "[AudioDecoder] unsupported number of channels (%d)", channels);
        return -1;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        codec_log(CODEC_LOG_ERROR, "[AudioDecoder] avcodec_alloc_context3() failed.");
        return -1;
    }
    context->sample_rate = sampleRate;
    // Gives the context the default layout for the count, for example stereo for 2.
    av_channel_layout_default(&context->ch_layout, channels);
    codec_log(CODEC_LOG_INFO, "[AudioDecoder] param: %d channels, samplerate %d", channels, sampleRate);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        codec_log(CODEC_LOG_ERROR, "[AudioDecoder] cannot open decoder.");
        // On failure the new context is freed here and context_ and opened_ keep their earlier
        // values.
        avcodec_free_context(&context);
        return -1;
    }
    context_ = context;
    opened_ = true;
    return 0;
}

void AudioDecoder::setOutput(int channels, int bits, int sampleRate)
{
    outChannels_ = channels;
    outBits_ = bits;
    outSampleRate_ = sampleRate;
}

int AudioDecoder::decode(const uint8_t* packet, int length, uint8_t* out, int capacity)
{
    if (!opened_) return -1;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return -1;
    // The packet borrows the caller's bytes without owning them. libavcodec copies data that is
    // not reference-counted when it is sent, so the packet can be freed straight after sending.
    pkt->data = const_cast<uint8_t*>(packet);
    pkt->size = length;
    int ret = avcodec_send_packet(context_, pkt);
    av_packet_free(&pkt);
    if (ret < 0) {
        char text[500];
        av_strerror(ret, text, sizeof text);
        codec_log(CODEC_LOG_ERROR, "avcodec_send_packet failed: %s", text);
        return -1;
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) return -1;
    ret = avcodec_receive_frame(context_, frame);
    if (ret < 0) {
        av_frame_free(&frame);
        // EAGAIN (more input wanted) and end of stream both count as no output yet and give 0; any
        // other error gives -1. At most one frame is taken per call, and further frames wait in
        // the decoder for a later call.
        return (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) ? 0 : -1;
    }
    int bytes = 0;
    if (frame->format == AV_SAMPLE_FMT_S16) {
        // Reads data[0] as packed 16-bit samples and ignores setOutput. For example, 960 samples ×
        // 2 channels × 2 bytes = 3840 bytes, cut to capacity if that is smaller.
        bytes = std::min(frame->nb_samples * frame->ch_layout.nb_channels * 2, capacity);
        std::memcpy(out, frame->data[0], bytes);
    } else {
        if (!swr_) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, outChannels_);
            const AVSampleFormat outFormat = outBits_ == 32 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
            if (swr_alloc_set_opts2(&swr_, &outLayout, outFormat, outSampleRate_, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0) {
                codec_log(CODEC_LOG_ERROR, "[AudioDecoder] swr_init() failed.");
                swr_free(&swr_);
                av_channel_layout_uninit(&outLayout);
                av_frame_free(&frame);
                // swr_ is freed back to null, so the next frame tries to build the resampler
                // again. The caller sees 0, as if no samples were ready yet.
                return 0;
            }
            av_channel_layout_uninit(&outLayout);
        }
        // Bytes per output sample frame, for example 2 channels × 16 bits / 8 = 4. room scales the
        // input count by the rate ratio: 960 samples from 24000 to 48000 gives 1920. room is then
        // capped at 100000 / 4 = 25000 so the output fits outBuffer_.
        const int frameBytes = outChannels_ * outBits_ / 8;
        int room = static_cast<int>(static_cast<int64_t>(frame->nb_samples) * outSampleRate_ / frame->sample_rate);
        room = std::min(room, static_cast<int>(outBuffer_.size()) / frameBytes);
        uint8_t* dst[1] = {outBuffer_.data()};
        const int converted =
            swr_convert(swr_, dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted > 0) {
            // converted can be smaller than room, and the bytes copied are clipped to capacity
            // again.
            bytes = std::min(converted * frameBytes, capacity);
            std::memcpy(out, outBuffer_.data(), bytes);
        }
    }
    av_frame_free(&frame);
    return bytes;
}

void AudioDecoder::close()
{
    // Both free functions set their pointer to null, so a second close, or the destructor after
    // close, finds nothing left to free.
    avcodec_free_context(&context_);
    swr_free(&swr_);
    opened_ = false;
}
