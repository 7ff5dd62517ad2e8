// Probing of the first encoded video unit (codec, size, frame rate) and the
// libavcodec decoder (the platform's hardware decoder or software) the media
// player owns. FFmpeg is reached through the codec module's record
// (modules/codec/codec_loader.h), loaded at the first use when the start-up has not
// loaded it yet; without it nothing parses or opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modules/codec/codec_functions.h"

using AVFramePtr = std::shared_ptr<AVFrame>;

// Wraps a frame reference so that the last owner frees it.
AVFramePtr MakeFramePtr(AVFrame* frame);

// FFmpeg's name of a codec id; "unknown" without the codec module.
const char* VideoCodecName(int codecId);

// Zero bytes the decoder may read past the end of its input.
constexpr size_t kDecoderInputPadding = AV_INPUT_BUFFER_PADDING_SIZE;
// Room for `length` bytes of decoder input followed by kDecoderInputPadding
// zero bytes, in one allocation; null when memory ran out.
std::shared_ptr<uint8_t> AllocDecoderInput(size_t length);

class VideoParser {
public:
    VideoParser() = default;
    ~VideoParser();
    VideoParser(const VideoParser&) = delete;
    VideoParser& operator=(const VideoParser&) = delete;

    // Learns the stream from one unit that starts with a parameter set.
    int parse(const uint8_t* data, size_t size);
    // The probed stream (stream 0 is the video); null before a good parse.
    AVFormatContext* formatContext() const;

private:
    // Made at the first parse: nothing of FFmpeg's exists before.
    const CodecFunctions* codec_ = nullptr;
    CodecProbe* probe_ = nullptr;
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

    bool opened() const { return video_ != nullptr; }
    bool hardware() const { return hardware_; }
    AVCodecContext* context() const { return video_ ? codec_->videoContext(video_) : nullptr; }

    // Thread count of the software decoder for a machine with `cores` cores
    // (0: unknown): one per core, at most four.
    static int softwareThreads(unsigned cores);

private:
    bool hardware_ = false;
    AVFormatContext* stream_ = nullptr;
    const CodecFunctions* codec_ = nullptr;
    CodecVideo* video_ = nullptr;
};
