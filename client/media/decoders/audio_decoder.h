// Opus decoding for the media player (libopus with in-band FEC and loss
// concealment) and PCM resampling for the audio device (libswresample,
// through the codec module's record). The FFmpeg-based Opus decoder the
// client does not use is modules/codec/ffmpeg_audio_decoder.h.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/codec/codec_functions.h"

struct OpusDecoderSettings {
    int sampleRate = 48000;
    int channels = 2;
    bool fec = false;
};

struct OpusDecoderState;  // the libopus decoder

class OpusDecoder {
public:
    OpusDecoder() = default;
    ~OpusDecoder() { destroy(); }
    OpusDecoder(const OpusDecoder&) = delete;
    OpusDecoder& operator=(const OpusDecoder&) = delete;

    int create(const OpusDecoderSettings& settings);
    int destroy();
    // Samples per channel written to pcm, a negative libopus error, or -1
    // when not created. A null packet or length 0 is a lost packet. With
    // fec on the output runs one packet behind the input.
    int decode(const uint8_t* packet, int length, int16_t* pcm, int capacityBytes);

private:
    static constexpr int kMaxFrame = 5760;

    bool created_ = false;
    int sampleRate_ = 48000;
    int channels_ = 2;
    bool fec_ = false;
    bool previousLost_ = false;
    int packets_ = 0;
    std::vector<uint8_t> held_;
    bool hasHeld_ = false;
    OpusDecoderState* handle_ = nullptr;
};

struct AudioFormat {
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_S16;
    int sampleRate = 48000;
    int channels = 2;
    int bits = 16;
};

class AudioResampler {
public:
    AudioResampler() = default;
    ~AudioResampler() { close(); }
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // -1 also without the codec module.
    int init(const AudioFormat& input, const AudioFormat& output);
    // Converts whole input; output bytes, or -1 on error or when the result
    // would not fit the capacity.
    int convert(const uint8_t* input, int inputBytes, uint8_t* out, int capacity);
    // For a pull device: the input bytes that, with what the resampler still
    // holds, make outBytes of output.
    int inputBytesFor(int outBytes);
    // Converts into exactly the room given (what does not fit stays inside
    // for the next call); output bytes or -1.
    int convertInto(const uint8_t* input, int inputBytes, uint8_t* out, int outBytes);
    void close();

private:
    AudioFormat in_;
    AudioFormat out_;
    const CodecFunctions* codec_ = nullptr;
    CodecResampler* resampler_ = nullptr;
    std::vector<uint8_t> buffer_;
    int bufferSamples_ = 0;
    int latency_ = 0;  // output samples the filter holds back
};
