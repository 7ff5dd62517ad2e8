// Media for the decode, present and host tests: short clips made at test
// time by the ffmpeg command-line tool from its own sources (a moving test
// pattern, a sine tone), read back unit by unit with libavformat, and the
// ffmpeg and ffprobe tools' own account of what a file holds.
// Every ffmpeg and ffprobe command line of the tests is written here.
//
// Each test case runs as a process of its own, so the same clip would be
// encoded once per case: clips made from ffmpeg's own sources alone are kept
// in a cache in the build tree (or the folder CG_TEST_MEDIA_CACHE names),
// keyed by their command line, and copied. Removing the cache between runs
// is safe: a clip missing from it is made again.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/temp_dir.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

namespace fixtures {

// Exit status of a shell command; its output goes to the test's.
inline int run(const std::string& command) { return std::system(command.c_str()); }

// An ffmpeg command line: no prompt, errors only, the output overwritten.
inline std::string ffmpeg(const std::string& args) { return "ffmpeg -nostdin -v error -y " + args; }

// Where the clips of every test process of this build are kept: the
// build's own folder, or one that several builds share (CG_TEST_MEDIA_CACHE,
// which the test command gives its two builds), since a clip's name holds
// everything it is made from.
#ifndef CG_TEST_MEDIA_CACHE
#define CG_TEST_MEDIA_CACHE CG_BINARY_DIR "/test-media-cache"
#endif
inline std::string clipCacheDir() { return CG_TEST_MEDIA_CACHE; }

// FNV-1a, 64 bits: the same name for the same command in every build and
// process (std::hash promises neither).
inline uint64_t fnv1a64(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

// Writes `out` with the ffmpeg command `command(path)` gives for an output
// path; `out`, or empty when ffmpeg failed. The command must read nothing but
// its own arguments (ffmpeg's lavfi sources). Its file is kept in `cache`
// under the hash of the command line without the output path, with the
// output's extension (it may choose the container) and the FFmpeg libraries'
// versions, and copied from there while the command stays the same. ffmpeg
// writes into a name of this process's own, renamed into place only when
// ffmpeg succeeded: test processes running side by side never read a partial
// file, and a failure leaves nothing.
template <typename Command>
std::string makeCached(const Command& command, const std::string& out, const std::string& cache = clipCacheDir())
{
    namespace fs = std::filesystem;
    const std::string extension = fs::path(out).extension().string();
    const std::string key = command("OUT" + extension) + "\n" LIBAVFORMAT_IDENT " " LIBAVCODEC_IDENT;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a64(key)));
    const std::string entry = cache + "/" + name + extension;
    std::error_code error;
    if (!fs::exists(entry, error)) {
        fs::create_directories(cache, error);
        static std::atomic<unsigned> serial{0};
        const std::string part =
            cache + "/" + name + ".part-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + extension;
        const bool made = run(command(part)) == 0 && std::rename(part.c_str(), entry.c_str()) == 0;
        if (!made) {
            fs::remove(part, error);
            return std::string();
        }
    }
    // A copy: the caller may change or remove its file.
    return fs::copy_file(entry, out, fs::copy_options::overwrite_existing, error) ? out : std::string();
}

// A moving test pattern (testsrc2) encoded to a raw Annex B stream.
struct VideoClip {
    std::string codec = "h264";  // "h264" (libx264) or "hevc" (libx265)
    std::string size = "320x240";
    int fps = 30;
    int frames = 30;
    // Frames from one key frame to the next; 0: the encoder's default.
    int gop = 0;
    // Key frames exactly every `gop` frames: no scene cuts, closed groups.
    bool fixedGop = false;
    // false: no B-frames, so pictures come out in the order they go in.
    bool reorder = true;
    // Parameter sets before every key frame, so a decoder can start there.
    bool repeatHeaders = true;
    // An access unit delimiter before every picture (H.264).
    bool delimiters = false;
    // Slices per picture, as game hosts' encoders cut them so that a
    // decoder's slice threads share a picture; 0: the encoder's (one).
    int slices = 0;
    // A constant quantiser (lower: larger frames); 0: the encoder's rate control.
    int qp = 0;
    // A target bitrate in kbit/s (with rate control); 0: the encoder's.
    int bitrateKbps = 0;
    std::string preset;  // the encoder's; empty: its default
    // The encoder's profile (H.264 only) and tuning (e.g. "baseline",
    // "zerolatency", as game hosts stream); empty: its defaults.
    std::string profile;
    std::string tune;
    std::string pixelFormat = "yuv420p";  // empty: what the encoder picks
    std::string filter;                   // applied to the pattern before encoding
};

// Parameter sets on every key frame and no reordering: a decoder starts at
// any key frame and gives one picture per unit. H.264 has a key frame every
// second, HEVC x265's default interval.
inline VideoClip inOrderClip(const std::string& codec, int width, int height, int frames)
{
    VideoClip clip;
    clip.codec = codec;
    clip.size = std::to_string(width) + "x" + std::to_string(height);
    clip.frames = frames;
    clip.reorder = false;
    clip.gop = codec == "h264" ? 30 : 0;
    return clip;
}

// Key frames exactly every `gop` frames, with their parameter sets.
inline VideoClip fixedGopClip(const std::string& codec, int fps, int frames, int gop,
                              const std::string& size = "320x240")
{
    VideoClip clip;
    clip.codec = codec;
    clip.size = size;
    clip.fps = fps;
    clip.frames = frames;
    clip.gop = gop;
    clip.fixedGop = true;
    return clip;
}

inline std::string videoCommand(const VideoClip& clip, const std::string& out)
{
    std::ostringstream cmd;
    cmd << "-f lavfi -i testsrc2=size=" << clip.size << ":rate=" << clip.fps;
    if (!clip.filter.empty()) cmd << " -vf " << clip.filter;
    cmd << " -frames:v " << clip.frames;
    if (!clip.pixelFormat.empty()) cmd << " -pix_fmt " << clip.pixelFormat;
    if (clip.bitrateKbps > 0) cmd << " -b:v " << clip.bitrateKbps << "k";
    std::vector<std::string> params;
    if (clip.codec == "h264") {
        cmd << " -c:v libx264";
        if (!clip.preset.empty()) cmd << " -preset " << clip.preset;
        if (!clip.profile.empty()) cmd << " -profile:v " << clip.profile;
        if (!clip.tune.empty()) cmd << " -tune " << clip.tune;
        if (!clip.reorder) cmd << " -bf 0";
        if (clip.gop > 0) cmd << " -g " << clip.gop;
        if (clip.qp > 0) cmd << " -qp " << clip.qp;
        if (clip.repeatHeaders) params.push_back("repeat-headers=1");
        if (clip.slices > 0) params.push_back("slices=" + std::to_string(clip.slices));
        if (clip.delimiters) params.push_back("aud=1");
        if (clip.fixedGop) params.push_back("scenecut=0");
        if (!params.empty()) cmd << " -x264-params ";
    } else {
        cmd << " -c:v libx265";
        if (!clip.preset.empty()) cmd << " -preset " << clip.preset;
        if (!clip.tune.empty()) cmd << " -tune " << clip.tune;
        params.push_back("log-level=error");
        if (clip.qp > 0) params.push_back("qp=" + std::to_string(clip.qp));
        if (clip.repeatHeaders) params.push_back("repeat-headers=1");
        if (clip.slices > 0) params.push_back("slices=" + std::to_string(clip.slices));
        if (!clip.reorder) params.push_back("bframes=0");
        if (clip.delimiters) params.push_back("aud=1");
        if (clip.gop > 0) params.push_back("keyint=" + std::to_string(clip.gop));
        if (clip.fixedGop) params.push_back("min-keyint=" + std::to_string(clip.gop) + ":scenecut=0:open-gop=0");
        cmd << " -x265-params ";
    }
    for (size_t i = 0; i < params.size(); ++i) cmd << (i ? ":" : "") << params[i];
    cmd << " -f " << clip.codec << " '" << out << "'";
    return ffmpeg(cmd.str());
}

// Writes the clip as `name` in the folder; its path, or empty when ffmpeg failed.
inline std::string makeVideo(const TempDir& dir, const std::string& name, const VideoClip& clip)
{
    return makeCached([&](const std::string& out) { return videoCommand(clip, out); }, dir.file(name));
}

// A 440 Hz sine tone encoded to Opus at 32 kbit/s, in Ogg.
struct ToneClip {
    double seconds = 1.0;
    int sampleRate = 0;  // 0: the source's (44.1 kHz), which libopus takes at 48 kHz
    int channels = 0;    // 0: the source's (one)
    // Voice mode in 20 ms frames with in-band FEC tuned for 20 % loss.
    bool fec = false;
};

// 48 kHz stereo with in-band FEC.
inline ToneClip fecTone(double seconds)
{
    ToneClip tone;
    tone.seconds = seconds;
    tone.sampleRate = 48000;
    tone.channels = 2;
    tone.fec = true;
    return tone;
}

inline std::string toneCommand(const ToneClip& tone, const std::string& out)
{
    std::ostringstream cmd;
    cmd << "-f lavfi -i sine=frequency=440";
    if (tone.sampleRate > 0) cmd << ":sample_rate=" << tone.sampleRate;
    cmd << ":duration=" << tone.seconds;
    if (tone.channels > 0) cmd << " -ac " << tone.channels;
    cmd << " -c:a libopus -b:a 32k";
    if (tone.fec) cmd << " -application voip -frame_duration 20 -fec 1 -packet_loss 20";
    cmd << " '" << out << "'";
    return ffmpeg(cmd.str());
}

// Writes the tone as `name` (".ogg" or ".opus") in the folder; its path, or
// empty when ffmpeg failed.
inline std::string makeTone(const TempDir& dir, const std::string& name, const ToneClip& tone)
{
    return makeCached([&](const std::string& out) { return toneCommand(tone, out); }, dir.file(name));
}

// The same streams in another container, as ffmpeg copies them.
inline bool remux(const std::string& in, const std::string& out)
{
    return run(ffmpeg("-i '" + in + "' -c copy '" + out + "'")) == 0;
}

// Picture `index` (from 0) of a video file as an image file (PNG by its name).
inline bool extractPicture(const std::string& video, int index, const std::string& out)
{
    return run(ffmpeg("-i '" + video + "' -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 '" + out +
                      "'")) == 0;
}

// The ffmpeg command that grabs a width x height area at (x, y) of an X
// display into an image file.
inline std::string grabCommand(const std::string& display, int x, int y, int width, int height, const std::string& out)
{
    return ffmpeg("-f x11grab -video_size " + std::to_string(width) + "x" + std::to_string(height) + " -i '" + display +
                  "+" + std::to_string(x) + "," + std::to_string(y) + "' -frames:v 1 '" + out + "'");
}

// The MD5 of each frame as `ffmpeg -f framemd5` gives it.
inline std::vector<std::string> ffmpegFrameMd5(const std::string& path)
{
    std::vector<std::string> sums;
    std::istringstream lines(
        peer::run("ffmpeg -nostdin -v error -i '" + path + "' -fps_mode passthrough -f framemd5 -"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string sum = line.substr(comma + 1);
        sum.erase(0, sum.find_first_not_of(' '));
        sums.push_back(sum);
    }
    return sums;
}

// ffprobe's record of each packet of the file's first stream: the
// requested entries, in ffprobe's order, as text.
inline std::vector<std::vector<std::string>> probePackets(const std::string& path, const std::string& entries)
{
    std::vector<std::vector<std::string>> packets;
    std::istringstream lines(peer::run("ffprobe -v error -select_streams 0 -show_entries packet=" + entries +
                                       " -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) fields.push_back(field);
        packets.push_back(fields);
    }
    return packets;
}

struct Unit {
    std::shared_ptr<const uint8_t> data;
    size_t size = 0;
};

inline Unit makeUnit(const uint8_t* bytes, size_t size)
{
    std::shared_ptr<uint8_t> data(new uint8_t[size], std::default_delete<uint8_t[]>());
    std::memcpy(data.get(), bytes, size);
    return Unit{data, size};
}

// Every packet of stream 0 of a media file, in file order.
inline std::vector<Unit> readPackets(const std::string& path)
{
    std::vector<Unit> units;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return units;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) units.push_back(makeUnit(packet->data, packet->size));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return units;
}

// MD5 of a planar 4:2:0 picture's visible bytes, planes one after another.
inline std::string pictureMd5(const AVFrame* frame)
{
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : (frame->width + 1) / 2;
        const int h = plane == 0 ? frame->height : (frame->height + 1) / 2;
        for (int y = 0; y < h; ++y) av_md5_update(md5, frame->data[plane] + y * frame->linesize[plane], w);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

}  // namespace fixtures
