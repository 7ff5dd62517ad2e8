/*
 * Wraps libopus for decoding with optional in-band FEC, and a resampler from the codec module that
 * converts PCM to the audio device's format. OpusDecoder keeps one held packet so that, with FEC
 * on, a lost packet can be rebuilt from the next packet's redundancy, at the cost of output
 * running one packet late. AudioResampler has two paths. convert goes through its own one-second
 * buffer. The pull pair, inputBytesFor then convertInto, writes into the caller's buffer and
 * learns how much the filter holds back.
 */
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

#include "modules/codec/codec_loader.h"

struct OpusDecoderState {
    opuslib::OpusDecoder* decoder;
};

int OpusDecoder::create(const OpusDecoderSettings& settings)
{
    // A second create without destroy is refused, so a held libopus decoder is never replaced.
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
    // n is the most samples per channel libopus may write: 5760, or after a loss with FEC, the
    // last packet's duration, so the rebuilt audio has that length.
    int n = kMaxFrame;
    bool lost = length <= 0;
    if (previousLost_ && fec_) {
        opus_int32 duration = 0;
        if (opuslib::opus_decoder_ctl(decoder, OPUS_GET_LAST_PACKET_DURATION(&duration)) != OPUS_OK || duration <= 0) {
            duration = kMaxFrame;
        }
        n = duration;
    }
    // Caps n by the caller's buffer, which holds 16-bit samples for every channel. For example,
    // 100000 bytes in stereo gives 25000.
    n = std::min(n, capacityBytes / channels_ / 2);
    lost = lost || !packet;
    const unsigned char* data = lost ? nullptr : packet;
    const opus_int32 size = lost ? 0 : length;

    if (!fec_) return opuslib::opus_decode(decoder, data, size, pcm, n, 0);

    int result = 0;
    // Nothing comes out until a good packet has arrived: the first good packet is only held, and
    // the call returns 0.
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
    // Sequence P1 good, P2 lost, P3 good: the P2 call decodes the held P1, the P3 call rebuilds P2
    // from P3's redundancy, and the next call decodes the held P3.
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
    // With a filter already made, only the recorded formats change; the filter made for the first
    // formats stays.
    if (resampler_) return 0;
    codec_ = CodecFunctionsLoad();
    if (!codec_) return -1;
    const CodecPcmFormat from{input.sampleFormat, input.sampleRate, input.channels};
    const CodecPcmFormat to{output.sampleFormat, output.sampleRate, output.channels};
    resampler_ = codec_->resamplerNew(&from, &to);
    if (!resampler_) return -1;
    // One second of output at the larger rate: room for any single
    // conversion the player makes, in samples of the widest format.
    constexpr int kWidestSampleBytes = 8;
    // For example, 48000 Hz in, 44100 Hz out, stereo: 48000 * 2 * 8 = 768000 bytes.
    bufferSamples_ = std::max(input.sampleRate, output.sampleRate);
    buffer_.assign(static_cast<size_t>(bufferSamples_) * std::max(output.channels, 1) * kWidestSampleBytes, 0);
    return 0;
}

int AudioResampler::convert(const uint8_t* input, int inputBytes, uint8_t* out, int capacity)
{
    if (!resampler_ || in_.channels <= 0 || in_.bits < 8) return -1;
    // Samples per channel; integer division drops a partial trailing sample.
    const int samples = inputBytes / in_.channels / (in_.bits / 8);
    // The output the input yields at the rate ratio, truncated. For example, 960 samples from
    // 48000 to 44100 give 882. The filter is never asked for more than the buffer holds.
    const int room = static_cast<int>(static_cast<int64_t>(samples) * out_.sampleRate / in_.sampleRate);
    const int converted =
        codec_->resamplerConvert(resampler_, buffer_.data(), std::min(room, bufferSamples_), input, samples);
    if (converted < 0) return -1;
    const int bytes = converted * out_.channels * out_.bits / 8;
    // Output larger than the caller's capacity fails whole: nothing is copied.
    if (bytes > capacity) return -1;
    std::memcpy(out, buffer_.data(), bytes);
    return bytes;
}

int AudioResampler::inputBytesFor(int outBytes)
{
    if (!resampler_ || out_.channels <= 0 || out_.bits < 8) return -1;
    const int64_t outSamples = outBytes / out_.channels / (out_.bits / 8);
    // Samples already inside, counted at the output rate.
    const int64_t held = codec_->resamplerDelay(resampler_, out_.sampleRate);
    // The filter keeps some of what it holds until later input arrives:
    // ask for that much more (learnt from calls that came out short).
    const int64_t missing = std::max<int64_t>(0, outSamples - held + latency_);
    // Rounds up so that the input never falls short. For example, 882 missing samples at 44100
    // from 48000 input need 960 samples, which is 3840 bytes in stereo 16-bit.
    const int64_t inSamples = (missing * in_.sampleRate + out_.sampleRate - 1) / out_.sampleRate;
    return static_cast<int>(inSamples * in_.channels * (in_.bits / 8));
}

int AudioResampler::convertInto(const uint8_t* input, int inputBytes, uint8_t* out, int outBytes)
{
    if (!resampler_ || in_.channels <= 0 || in_.bits < 8) return -1;
    const int samples = inputBytes / in_.channels / (in_.bits / 8);
    // room is counted in samples per channel, the unit the resampler works in.
    const int room = outBytes / out_.channels / (out_.bits / 8);
    // A null input would flush the resampler: always pass the buffer.
    const int converted = codec_->resamplerConvert(resampler_, out, room, input, samples);
    if (converted < 0) return -1;
    // A short result from real input means the filter kept samples back. The shortfall is added to
    // latency_, capped at one request, so the next inputBytesFor asks for that much more. For
    // example, room 882 and converted 850 raise latency_ by 32.
    if (samples > 0 && converted < room) latency_ = std::min(latency_ + room - converted, room);
    return converted * out_.channels * out_.bits / 8;
}

void AudioResampler::close()
{
    // Afterwards a new init makes a new filter: the filter, the learnt latency and the buffer are
    // all dropped, and the buffer's memory is released.
    if (resampler_) codec_->resamplerDelete(resampler_);
    resampler_ = nullptr;
    latency_ = 0;
    buffer_.clear();
    buffer_.shrink_to_fit();
    bufferSamples_ = 0;
}
