// An FFmpeg-based Opus decoder with its own resampling. The client never
// calls it (the player decodes with libopus, media/decoders/audio_decoder.h); it is
// built with the codec module's code, which alone links FFmpeg, and reached
// only by linking that code (client_codec).
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct SwrContext;

class AudioDecoder {
public:
    AudioDecoder() = default;
    ~AudioDecoder() { close(); }
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    int open(int channels, int sampleRate);
    // Bytes of PCM written to out, 0 when none yet, -1 on error.
    int decode(const uint8_t* packet, int length, uint8_t* out, int capacity);
    void setOutput(int channels, int bits, int sampleRate);
    void close();

private:
    bool opened_ = false;
    int outChannels_ = 2;
    int outBits_ = 16;
    int outSampleRate_ = 48000;
    std::vector<uint8_t> outBuffer_ = std::vector<uint8_t>(100000);
    AVCodecContext* context_ = nullptr;
    SwrContext* swr_ = nullptr;
};
