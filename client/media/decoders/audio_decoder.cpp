#include "media/decoders/audio_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// libopus names its decoder type OpusDecoder too: keep it in its own scope.
namespace opuslib {
#include <opus.h>
}
using opuslib::opus_int32;

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "system/cxlog.h"

struct OpusDecoderState {
    opuslib::OpusDecoder* decoder;
};

int OpusDecoder::create(const OpusDecoderSettings& settings)
{
    if (created_) return -1;
    int error = 0;
    opuslib::OpusDecoder* decoder = opuslib::opus_decoder_create(settings.sampleRate, settings.channels, &error);
    if (!decoder || error != OPUS_OK) {
        std::fprintf(stderr, "[OpusDecoder] Cannot create encoder: %s\n", opuslib::opus_strerror(error));
        return -1;
    }
    handle_ = new OpusDecoderState{decoder};
    sampleRate_ = settings.sampleRate;
    channels_ = settings.channels;
    fec_ = settings.fec;
    previousLost_ = false;
    packets_ = 0;
    hasHeld_ = false;
    created_ = true;
    return 0;
}

int OpusDecoder::destroy()
{
    if (!created_) return -1;
    opuslib::opus_decoder_destroy(handle_->decoder);
    delete handle_;
    handle_ = nullptr;
    created_ = false;
    hasHeld_ = false;
    return 0;
}

int OpusDecoder::decode(const uint8_t* packet, int length, int16_t* pcm, int capacityBytes)
{
    if (!created_) return -1;
    opuslib::OpusDecoder* decoder = handle_->decoder;
    int n = kMaxFrame;
    bool lost = length <= 0;
    if (previousLost_ && fec_) {
        opus_int32 duration = 0;
        if (opuslib::opus_decoder_ctl(decoder, OPUS_GET_LAST_PACKET_DURATION(&duration)) != OPUS_OK || duration <= 0) {
            duration = kMaxFrame;
        }
        n = duration;
    }
    n = std::min(n, capacityBytes / channels_ / 2);
    lost = lost || !packet;
    const unsigned char* data = lost ? nullptr : packet;
    const opus_int32 size = lost ? 0 : length;

    if (!fec_) return opuslib::opus_decode(decoder, data, size, pcm, n, 0);

    int result = 0;
    if (packets_ > 0) {
        if (previousLost_) {
            // Rebuild the lost packet from this one's redundancy (or conceal
            // it when this one is missing too).
            result = opuslib::opus_decode(decoder, data, size, pcm, n, 1);
        } else if (hasHeld_) {
            result = opuslib::opus_decode(decoder, held_.data(), static_cast<opus_int32>(held_.size()), pcm, n, 0);
            hasHeld_ = false;
        }
    }
    previousLost_ = lost;
    if (!lost) {
        ++packets_;
        held_.assign(packet, packet + length);
        hasHeld_ = true;
    }
    return result;
}

int AudioResampler::init(const AudioFormat& input, const AudioFormat& output)
{
    in_ = input;
    out_ = output;
    if (swr_) return 0;
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, input.channels);
    av_channel_layout_default(&outLayout, output.channels);
    int ret = swr_alloc_set_opts2(&swr_, &outLayout, output.sampleFormat, output.sampleRate, &inLayout,
                                  input.sampleFormat, input.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || !swr_ || swr_init(swr_) < 0) {
        CXLogError("[AudioResampler] swr_init() failed.");
        swr_free(&swr_);
        return -1;
    }
    initialized_ = true;
    if (!buffer_) {
        // One second of output at the larger rate: room for any single
        // conversion the player makes.
        bufferSamples_ = std::max(input.sampleRate, output.sampleRate);
        int linesize = 0;
        if (av_samples_alloc_array_and_samples(&buffer_, &linesize, output.channels, bufferSamples_,
                                               output.sampleFormat, 0) < 0) {
            buffer_ = nullptr;
            bufferSamples_ = 0;
            close();
            return -1;
        }
    }
    return 0;
}

int AudioResampler::convert(const uint8_t* input, int inputBytes, uint8_t* out, int capacity)
{
    if (!swr_ || !buffer_ || in_.channels <= 0 || in_.bits < 8) return -1;
    const int samples = inputBytes / in_.channels / (in_.bits / 8);
    const int room = static_cast<int>(static_cast<int64_t>(samples) * out_.sampleRate / in_.sampleRate);
    const uint8_t* in[1] = {input};
    const int converted = swr_convert(swr_, buffer_, std::min(room, bufferSamples_), in, samples);
    if (converted < 0) return -1;
    const int bytes = converted * out_.channels * out_.bits / 8;
    if (bytes > capacity) return -1;
    std::memcpy(out, buffer_[0], bytes);
    return bytes;
}

int AudioResampler::inputBytesFor(int outBytes)
{
    if (!swr_ || out_.channels <= 0 || out_.bits < 8) return -1;
    const int64_t outSamples = outBytes / out_.channels / (out_.bits / 8);
    // Samples already inside, counted at the output rate.
    const int64_t held = swr_get_delay(swr_, out_.sampleRate);
    // The filter keeps some of what it holds until later input arrives:
    // ask for that much more (learnt from calls that came out short).
    const int64_t missing = std::max<int64_t>(0, outSamples - held + latency_);
    const int64_t inSamples = (missing * in_.sampleRate + out_.sampleRate - 1) / out_.sampleRate;
    return static_cast<int>(inSamples * in_.channels * (in_.bits / 8));
}

int AudioResampler::convertInto(const uint8_t* input, int inputBytes, uint8_t* out, int outBytes)
{
    if (!swr_ || in_.channels <= 0 || in_.bits < 8) return -1;
    const int samples = inputBytes / in_.channels / (in_.bits / 8);
    const int room = outBytes / out_.channels / (out_.bits / 8);
    const uint8_t* in[1] = {input};
    uint8_t* dst[1] = {out};
    // A null input would flush the resampler: always pass the buffer.
    const int converted = swr_convert(swr_, dst, room, in, samples);
    if (converted < 0) return -1;
    if (samples > 0 && converted < room) latency_ = std::min(latency_ + room - converted, room);
    return converted * out_.channels * out_.bits / 8;
}

void AudioResampler::close()
{
    if (swr_ && initialized_) swr_close(swr_);
    swr_free(&swr_);
    initialized_ = false;
    latency_ = 0;
    if (buffer_) av_freep(&buffer_[0]);
    av_freep(&buffer_);
    bufferSamples_ = 0;
}

int AudioDecoder::open(int channels, int sampleRate)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    if (!codec) {
        CXLogError("[AudioDecoder] opus decoder not found.");
        return -1;
    }
    if (channels != 1 && channels != 2) {
        CXLogError("[AudioDecoder] unsupported number of channels (%d)", channels);
        return -1;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        CXLogError("[AudioDecoder] avcodec_alloc_context3() failed.");
        return -1;
    }
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, channels);
    CXLogInfo("[AudioDecoder] param: %d channels, samplerate %d", channels, sampleRate);
    if (avcodec_open2(context, codec, nullptr) < 0) {
        CXLogError("[AudioDecoder] cannot open decoder.");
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
    pkt->data = const_cast<uint8_t*>(packet);
    pkt->size = length;
    int ret = avcodec_send_packet(context_, pkt);
    av_packet_free(&pkt);
    if (ret < 0) {
        char text[500];
        av_strerror(ret, text, sizeof text);
        CXLogError("avcodec_send_packet failed: %s", text);
        return -1;
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) return -1;
    ret = avcodec_receive_frame(context_, frame);
    if (ret < 0) {
        av_frame_free(&frame);
        return (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) ? 0 : -1;
    }
    int bytes = 0;
    if (frame->format == AV_SAMPLE_FMT_S16) {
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
                CXLogError("[AudioDecoder] swr_init() failed.");
                swr_free(&swr_);
                av_channel_layout_uninit(&outLayout);
                av_frame_free(&frame);
                return 0;
            }
            av_channel_layout_uninit(&outLayout);
        }
        const int frameBytes = outChannels_ * outBits_ / 8;
        int room = static_cast<int>(static_cast<int64_t>(frame->nb_samples) * outSampleRate_ / frame->sample_rate);
        room = std::min(room, static_cast<int>(outBuffer_.size()) / frameBytes);
        uint8_t* dst[1] = {outBuffer_.data()};
        const int converted =
            swr_convert(swr_, dst, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted > 0) {
            bytes = std::min(converted * frameBytes, capacity);
            std::memcpy(out, outBuffer_.data(), bytes);
        }
    }
    av_frame_free(&frame);
    return bytes;
}

void AudioDecoder::close()
{
    avcodec_free_context(&context_);
    swr_free(&swr_);
    opened_ = false;
}
