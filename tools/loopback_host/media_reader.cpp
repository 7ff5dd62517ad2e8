/*
 * Demuxes an H.264/HEVC elementary stream or an Opus stream with libavformat and hands out each
 * encoded packet as a MediaUnit, without decoding it. A shared Demuxer owns the format context and
 * one reusable packet, and each reader's Impl derives from it. open picks the stream and checks
 * codec and container; next reads one packet of that stream, copies its bytes and stamps a time.
 * Video times come from a frame counter and the frame rate; audio times come from presentation
 * stamps.
 */
#include "loopback_host/media_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace loopback {

namespace {

// The zeroed buffer keeps the result terminated whatever av_strerror writes into it.
std::string av_text(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

// One input file and the packets of its chosen stream.
struct Demuxer {
    AVFormatContext* fmt = nullptr;
    AVPacket* pkt = nullptr;
    int stream = -1;

    ~Demuxer() { close(); }

    void close()
    {
        if (pkt) av_packet_free(&pkt);
        if (fmt) avformat_close_input(&fmt);
        stream = -1;
    }

    // Opens the file and picks its best stream of the given kind.
    bool open(const std::string& path, AVMediaType kind, std::string& error)
    {
        // Closing first lets the same object be reopened without keeping the previous context or
        // packet.
        close();
        int rc = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
        if (rc < 0) {
            error = "cannot open " + path + ": " + av_text(rc);
            return false;
        }
        rc = avformat_find_stream_info(fmt, nullptr);
        if (rc < 0) {
            error = "cannot read stream information of " + path + ": " + av_text(rc);
            close();
            return false;
        }
        // The two -1 arguments let libavformat choose among all streams of the kind, with no
        // related stream; a negative result is reported as a missing stream.
        stream = av_find_best_stream(fmt, kind, -1, -1, nullptr, 0);
        if (stream < 0) {
            error = path + ": no " + (kind == AVMEDIA_TYPE_VIDEO ? "video" : "audio") + " stream";
            close();
            return false;
        }
        pkt = av_packet_alloc();
        if (!pkt) {
            error = "out of memory";
            close();
            return false;
        }
        return true;
    }

    // Valid only between a successful open and close, because it indexes fmt with the chosen
    // stream.
    AVStream* st() const { return fmt->streams[stream]; }

    // The next packet of the chosen stream: 1 read, 0 end of file, -1 error.
    int read(std::string& error)
    {
        if (!fmt) return 0;
        for (;;) {
            // Unreferencing before each read releases the previous packet's buffer, so one packet
            // is reused for the whole file; next has already copied the earlier bytes.
            av_packet_unref(pkt);
            int rc = av_read_frame(fmt, pkt);
            if (rc == AVERROR_EOF) return 0;
            if (rc < 0) {
                error = "read error: " + av_text(rc);
                return -1;
            }
            // Packets of other streams and empty packets are skipped, so callers see only
            // non-empty data of the chosen stream.
            if (pkt->stream_index == stream && pkt->size > 0) return 1;
        }
    }
};

}  // namespace

// For example, 00 00 01 65 matches the three-byte form, 00 00 00 01 needs four bytes, and 00 00 02
// matches neither; sizes below three never match.
bool has_start_code(const uint8_t* data, size_t size)
{
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

struct VideoFileReader::Impl : Demuxer {};

VideoFileReader::VideoFileReader() : _impl(new Impl) {}
VideoFileReader::~VideoFileReader() = default;

bool VideoFileReader::open(const std::string& path)
{
    _error.clear();
    // Resetting the counter restarts unit times at 0 ms for each opened file.
    _count = 0;
    if (!_impl->open(path, AVMEDIA_TYPE_VIDEO, _error)) return false;
    AVStream* st = _impl->st();
    switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_H264:
        _codec = VideoCodec::H264;
        break;
    case AV_CODEC_ID_HEVC:
        _codec = VideoCodec::HEVC;
        break;
    default:
        _error = path + ": video is neither H.264 nor HEVC";
        _impl->close();
        return false;
    }
    // Only raw elementary streams carry Annex-B start codes; a container
    // would hand out length-prefixed units the client cannot parse.
    const char* name = _impl->fmt->iformat->name;
    if (std::string(name) != "h264" && std::string(name) != "hevc") {
        _error = path + ": not an Annex-B elementary stream (format " + name + ")";
        _impl->close();
        return false;
    }
    // A rate with a non-positive part is rejected, so the division in next never divides by zero.
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) {
        _error = path + ": no frame rate";
        _impl->close();
        return false;
    }
    _fps = av_q2d(rate);
    return true;
}

void VideoFileReader::close() { _impl->close(); }

bool VideoFileReader::next(MediaUnit& unit)
{
    int rc = _impl->read(_error);
    if (rc <= 0) return false;
    const AVPacket* p = _impl->pkt;
    // _count gives the failing unit's zero-based index.
    if (!has_start_code(p->data, static_cast<size_t>(p->size))) {
        _error = "access unit " + std::to_string(_count) + " does not begin with a start code";
        return false;
    }
    unit.bytes.assign(p->data, p->data + p->size);
    unit.key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    // At 30 fps the fourth unit (_count 3) gets 3 * 1000 / 30 = 100 ms; fractions are truncated
    // toward zero.
    unit.time_ms = static_cast<int64_t>(_count * 1000.0 / _fps);
    ++_count;
    return true;
}

struct OpusFileReader::Impl : Demuxer {
    // first_pts anchors times to the first timed packet, and last_ms carries the previous time to
    // packets that have none.
    int64_t first_pts = AV_NOPTS_VALUE;
    int64_t last_ms = 0;
};

OpusFileReader::OpusFileReader() : _impl(new Impl) {}
OpusFileReader::~OpusFileReader() = default;

bool OpusFileReader::open(const std::string& path)
{
    _error.clear();
    // Reset before opening, so a reopened file starts again at 0 ms.
    _impl->first_pts = AV_NOPTS_VALUE;
    _impl->last_ms = 0;
    if (!_impl->open(path, AVMEDIA_TYPE_AUDIO, _error)) return false;
    AVStream* st = _impl->st();
    if (st->codecpar->codec_id != AV_CODEC_ID_OPUS) {
        _error = path + ": audio is not Opus";
        _impl->close();
        return false;
    }
    _rate = st->codecpar->sample_rate;
    _channels = st->codecpar->ch_layout.nb_channels;
    return true;
}

void OpusFileReader::close() { _impl->close(); }

bool OpusFileReader::next(MediaUnit& unit)
{
    int rc = _impl->read(_error);
    if (rc <= 0) return false;
    const AVPacket* p = _impl->pkt;
    unit.bytes.assign(p->data, p->data + p->size);
    unit.key = true;
    // A packet without a time follows its predecessor.
    if (p->pts == AV_NOPTS_VALUE) {
        unit.time_ms = _impl->last_ms;
    } else {
        if (_impl->first_pts == AV_NOPTS_VALUE) _impl->first_pts = p->pts;
        // The pts offset is rescaled from the stream time base to milliseconds: with a 1/48000
        // time base, a packet 960 ticks after the first gets 20 ms.
        unit.time_ms = av_rescale_q(p->pts - _impl->first_pts, _impl->st()->time_base, AVRational{1, 1000});
    }
    _impl->last_ms = unit.time_ms;
    return true;
}

}  // namespace loopback
