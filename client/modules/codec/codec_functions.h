// The record of codec functions the player calls: the one seam between the
// client and FFmpeg. The codec module (a shared object of its own that
// links FFmpeg) fills it; the client loads that module once its first
// window is up and calls FFmpeg only through this record, so the program
// itself links none of FFmpeg's hundred-odd libraries.
//
// FFmpeg's structures (AVFormatContext, AVCodecContext, AVFrame, AVCodec)
// cross the seam as FFmpeg lays them out: callers may read their fields,
// every call goes through the record. The handles the module makes
// (CodecProbe, CodecVideo, CodecResampler) are opaque.
//
// Threads: the record is constant once loaded; each handle is used by one
// thread at a time, as its owner's class says.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

// The module's name for the module loader (qx_load_module adds ".so"); it
// is looked for in the folder of the running program.
constexpr const char* kCodecModuleName = "cg_codec";

// A probe of the stream's first unit (the stream it starts).
struct CodecProbe;
// An open video decoder.
struct CodecVideo;
// A PCM resampler between two interleaved formats.
struct CodecResampler;

// Log levels the module logs at: the main logger's level bits.
enum CodecLogLevel {
    CODEC_LOG_INFO = 4,
    CODEC_LOG_ERROR = 32,
};

// What the client lends the module: given to the module's init entry
// before the record is asked for. The module keeps the pointer.
struct CodecHost {
    // The main logger; called from whichever thread calls the module.
    void (*log)(int level, const char* format, va_list args);
};

// How a video decoder is opened.
struct CodecVideoSettings {
    // The platform's hardware device (FFmpeg's name of its type) and the
    // picture format it hands out; used when `hardware` is set.
    bool hardware = false;
    const char* deviceName = nullptr;
    int hardwarePixelFormat = -1;
    // Slice threads of the software decoder.
    int softwareThreads = 1;
};

// An interleaved PCM format.
struct CodecPcmFormat {
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_S16;
    int sampleRate = 48000;
    int channels = 2;
};

struct CodecFunctions {
    // Probing the stream from its first unit (one that starts with a
    // parameter set): 0 or -1, logged. The stream (stream 0 is the video)
    // is null before a good parse; it belongs to the probe.
    CodecProbe* (*probeNew)();
    int (*probeParse)(CodecProbe* probe, const uint8_t* data, size_t size);
    AVFormatContext* (*probeStream)(CodecProbe* probe);
    void (*probeDelete)(CodecProbe* probe);

    // The video decoder for a probed stream, hardware or software: null
    // (logged) when it cannot be opened. decode: >0 (the picture's packet
    // size) with the picture in `picture`, 0 when none yet, a negative
    // FFmpeg error (logged). `data` carries the decoder's input padding.
    CodecVideo* (*videoOpen)(AVFormatContext* stream, const CodecVideoSettings* settings);
    int (*videoDecode)(CodecVideo* video, const uint8_t* data, size_t size, int64_t pts, AVFrame** picture);
    AVCodecContext* (*videoContext)(CodecVideo* video);
    void (*videoClose)(CodecVideo* video);
    // Frees a picture the decoder put out (or any AVFrame).
    void (*pictureFree)(AVFrame* picture);

    // PCM resampling: null (logged) when the formats cannot be converted.
    // convert: output samples per channel (at most outSamples), or
    // negative; delay: the samples held inside, counted at `base` rate.
    CodecResampler* (*resamplerNew)(const CodecPcmFormat* input, const CodecPcmFormat* output);
    int (*resamplerConvert)(CodecResampler* resampler, uint8_t* out, int outSamples, const uint8_t* in, int inSamples);
    int64_t (*resamplerDelay)(CodecResampler* resampler, int64_t base);
    void (*resamplerDelete)(CodecResampler* resampler);

    // A picture conversion context (bicubic), or null when libswscale
    // cannot convert between the two; freed by nobody (cached for good).
    SwsContext* (*converterNew)(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat);

    // The first decoder found by the names (null-ended) in order, else by
    // the codec id when not 0; null when none.
    const AVCodec* (*findDecoder)(const char* const* names, int codecId);
    // FFmpeg's name of a codec id.
    const char* (*codecName)(int codecId);
    // Prints each encoder without a sample-format list (and logs it through
    // FFmpeg's log); whether there was one.
    bool (*listEncoders)();
};
