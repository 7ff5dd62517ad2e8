// Media files for the host's tests, made by the ffmpeg command-line tool in a
// private temporary folder: a test pattern encoded with parameter sets on
// every key frame and no access unit delimiters, and a sine tone in Opus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace fixtures {

inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/cg_media_XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d ? d : "";
    }
    ~TempDir() {
        if (!path.empty()) run("rm -rf '" + path + "'");
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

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
    int status = -1;
    run(cmd, &status);
    return status == 0;
}

inline bool make_opus(const std::string& out, double seconds) {
    int status = -1;
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
            std::to_string(seconds) + " -c:a libopus -b:a 32k '" + out + "'",
        &status);
    return status == 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace fixtures
