// Media input of the loopback game host: encoded video access units from an
// Annex-B H.264/HEVC file and Opus packets from an Ogg/Opus file, demuxed
// with libavformat. Nothing is decoded: the host sends what the file holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace loopback {

enum class VideoCodec { H264, HEVC };

// One encoded unit and the time (ms from the start of its stream) at which
// the host should send it.
struct MediaUnit {
    std::vector<uint8_t> bytes;
    int64_t time_ms = 0;
    bool key = false;
};

class VideoFileReader {
public:
    VideoFileReader();
    ~VideoFileReader();
    VideoFileReader(const VideoFileReader&) = delete;
    VideoFileReader& operator=(const VideoFileReader&) = delete;

    // Opens an Annex-B H.264 or HEVC elementary stream; false with a reason
    // in error() when the file cannot be read or holds anything else.
    bool open(const std::string& path);
    void close();

    VideoCodec codec() const { return _codec; }
    // Frames per second as the file states it (the raw demuxer's default
    // when the stream carries no timing).
    double frame_rate() const { return _fps; }

    // The next access unit, timed at index / frame_rate. False at the end of
    // the file, or on a read error or a unit without a start code (then
    // error() is not empty).
    bool next(MediaUnit& unit);
    const std::string& error() const { return _error; }

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    VideoCodec _codec = VideoCodec::H264;
    double _fps = 0;
    int64_t _count = 0;
    std::string _error;
};

class OpusFileReader {
public:
    OpusFileReader();
    ~OpusFileReader();
    OpusFileReader(const OpusFileReader&) = delete;
    OpusFileReader& operator=(const OpusFileReader&) = delete;

    // Opens an Ogg file whose first audio stream is Opus.
    bool open(const std::string& path);
    void close();

    int sample_rate() const { return _rate; }
    int channels() const { return _channels; }

    // The next Opus packet, timed by its presentation time relative to the
    // first packet. False at the end or on a read error (error() tells).
    bool next(MediaUnit& unit);
    const std::string& error() const { return _error; }

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _rate = 0;
    int _channels = 0;
    std::string _error;
};

// True when the bytes begin with an Annex-B start code (00 00 01 or 00 00 00 01).
bool has_start_code(const uint8_t* data, size_t size);

}  // namespace loopback
