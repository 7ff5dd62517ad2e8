// Media files for the host's tests, made by the ffmpeg command-line tool in a
// private temporary folder: a test pattern encoded with parameter sets on
// every key frame and no access unit delimiters, and a sine tone in Opus.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/temp_dir.h"

namespace fixtures {

// codec "h264" or "hevc"; key frame every `gop` frames.
inline bool make_video(const std::string& out, const std::string& codec, int fps, int frames,
                       int gop, const std::string& size = "320x240") {
    std::string enc = codec == "hevc"
        ? "-c:v libx265 -x265-params repeat-headers=1:aud=0:log-level=error:keyint=" +
              std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0:open-gop=0 -f hevc"
        : "-c:v libx264 -x264-params repeat-headers=1:aud=0:scenecut=0 -g " + std::to_string(gop) +
              " -bsf:v h264_mp4toannexb -f h264";
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                      size + ":rate=" + std::to_string(fps) + " -frames:v " +
                      std::to_string(frames) + " -pix_fmt yuv420p " + enc + " '" + out + "'";
    bool ok = false;
    peer::run(cmd, &ok);
    return ok;
}

inline bool make_opus(const std::string& out, double seconds) {
    bool ok = false;
    peer::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
            std::to_string(seconds) + " -c:a libopus -b:a 32k '" + out + "'",
        &ok);
    return ok;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace fixtures
