// Probing of the first encoded video unit (codec, size, frame rate) and the
// libavcodec decoder (the platform's hardware decoder or software) the media player owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using AVFramePtr = std::shared_ptr<AVFrame>;

// Wraps a frame reference so that the last owner frees it.
AVFramePtr MakeFramePtr(AVFrame* frame);

// Zero bytes the decoder may read past the end of its input.
constexpr size_t kDecoderInputPadding = AV_INPUT_BUFFER_PADDING_SIZE;
// Room for `length` bytes of decoder input followed by kDecoderInputPadding
// zero bytes, in one allocation; null when memory ran out.
std::shared_ptr<uint8_t> AllocDecoderInput(size_t length);

class VideoParser {
public:
    VideoParser();
    ~VideoParser();
    VideoParser(const VideoParser&) = delete;
    VideoParser& operator=(const VideoParser&) = delete;

    // Learns the stream from one unit that starts with a parameter set.
    int parse(const uint8_t* data, size_t size);
    // The probed stream (stream 0 is the video); null before a good parse.
    AVFormatContext* formatContext() const { return parsed_ ? format_ : nullptr; }

private:
    static int readPacket(void* opaque, uint8_t* buffer, int capacity);
    void freeIo();
    bool resetIo();

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool pending_ = false;
    bool opened_ = false;
    bool ioUsed_ = false;
    bool parsed_ = false;
    uint8_t* ioBuffer_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

class VideoDecoder {
public:
    VideoDecoder() = default;
    ~VideoDecoder() { close(); }
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    int init(AVFormatContext* stream, bool hardware);
    // >0 (the picture's packet size) when a picture came out, 0 when none
    // yet, negative on error.
    int decode(const uint8_t* data, size_t size, AVFramePtr& out, int64_t pts = AV_NOPTS_VALUE);
    void close();
    int reset(bool hardware);

    bool opened() const { return opened_; }
    bool hardware() const { return hardware_; }
    AVCodecContext* context() const { return context_; }

    // Thread count of the software decoder for a machine with `cores` cores
    // (0: unknown): one per core, at most four.
    static int softwareThreads(unsigned cores);

private:
    static enum AVPixelFormat getFormat(AVCodecContext* context, const enum AVPixelFormat* formats);

    bool opened_ = false;
    bool hardware_ = false;
    AVFormatContext* stream_ = nullptr;
    AVCodecContext* context_ = nullptr;
    int hwPixelFormat_ = -1;
};
