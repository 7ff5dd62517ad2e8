// Media fixtures for the decode and present tests: short streams made at
// test time by the ffmpeg command-line tool in a test's temp folder, read
// back unit by unit with libavformat.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "system/cxlog.h"
#include "common/peer.h"
#include "common/temp_dir.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

namespace fixtures {

// Mesa's software GL driver is unloaded when SDL shuts down, which leaves
// its own allocations unattributable in leak reports; keep it loaded so
// they are matched by the driver's name.
inline void keepGlDriverLoaded()
{
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// A virtual X display of the test's own (Xvfb), so that what is on screen
// is not covered by windows of tests running beside it.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        // Servers started at the same moment may pick the same number and
        // one of them gives up: start one at a time, and only keep a server
        // that is still running once its socket is there.
        const int lock = open("/tmp/cg_private_display.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lock >= 0) flock(lock, LOCK_EX);
        // Other suites start their own servers at the same time, so a start
        // can lose a display number to them: try again after a short pause.
        for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
            if (attempt > 0) usleep(100000 * (attempt < 5 ? attempt : 5));
            start();
        }
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb did not start.
    const std::string& name() const { return name_; }

private:
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    void start()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), ::environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char number[16] = {};
        const ssize_t n = pid_ > 0 ? read(fds[0], number, sizeof number - 1) : -1;
        close(fds[0]);
        if (n <= 0) {
            stop();
            return;
        }
        const std::string display(number, number + std::strcspn(number, "\n"));
        const std::string socketPath = "/tmp/.X11-unix/X" + display;
        for (int i = 0; i < 250 && running() && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(20000);
        usleep(200000);
        if (!running() || access(socketPath.c_str(), F_OK) != 0) {
            stop();
            return;
        }
        name_ = ":" + display;
    }

    pid_t pid_ = -1;
    std::string name_;
};

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline std::string capture(const std::string& command) { return peer::run(command); }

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

// An Annex B video stream of a moving test pattern; every key frame
// carries its parameter sets and no picture is reordered.
inline std::string makeVideo(const TempDir& dir, const std::string& codec, int width, int height, int frames,
                             const std::string& name)
{
    const std::string out = dir.file(name);
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << width << "x" << height
        << ":rate=30 -frames:v " << frames << " -pix_fmt yuv420p ";
    if (codec == "libx264") {
        cmd << "-c:v libx264 -bf 0 -g 30 -x264-params repeat-headers=1 -f h264 ";
    } else {
        cmd << "-c:v libx265 -x265-params repeat-headers=1:bframes=0:log-level=error -f hevc ";
    }
    cmd << "'" << out << "'";
    return run(cmd.str()) == 0 ? out : std::string();
}

// A 48 kHz stereo Opus stream of a 440 Hz tone with in-band FEC, in Ogg.
inline std::string makeTone(const TempDir& dir, double seconds, const std::string& name)
{
    const std::string out = dir.file(name);
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" << seconds
        << " -ac 2 -c:a libopus -b:a 32k -application voip -frame_duration 20 -fec 1 -packet_loss 20 '" << out
        << "'";
    return run(cmd.str()) == 0 ? out : std::string();
}

// The MD5 of each frame as `ffmpeg -f framemd5` gives it.
inline std::vector<std::string> ffmpegFrameMd5(const std::string& path)
{
    std::vector<std::string> sums;
    std::istringstream lines(capture("ffmpeg -nostdin -v error -i '" + path + "' -fps_mode passthrough -f framemd5 -"));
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

// Runs fn with the process's standard output and error captured; returns
// what was written (the main logger echoes to the console).
template <typename Fn>
std::string captureLog(Fn fn)
{
    // Every level, echoed on the console only.
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::fflush(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

}  // namespace fixtures
