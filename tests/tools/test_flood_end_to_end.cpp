// The real CloudGameTQ8 on a private X display against the loopback host,
// at the end of its run: under a flood of host requests for the main thread
// (pointer warps, window titles, clipboard texts) its resident size stays
// within a bound over what it was when the flood began, and the first
// SIGTERM after the flood ends it with status 0; when the display goes away
// and Xlib calls exit(), the process ends with that status and no sanitizer
// report (no destructor runs under its threads).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_process.h"
#include "tools/host_process.h"

namespace {

using namespace std::chrono;

// What the flood may add to the client's resident size: far below what an
// unbounded queue reached (gigabytes), far above what a bounded one uses.
constexpr long kGrowthBoundKb = 128 * 1024;

struct Flood {
    const char* name;
    std::string steps;  // the host's script lines of the flood
};
void PrintTo(const Flood& f, std::ostream* out) { *out << f.name; }

std::string AlternatingTitles(int count)
{
    std::string steps;
    for (int i = 0; i < count; ++i) steps += i % 2 == 0 ? "title Flood A\n" : "title Flood B\n";
    return steps;
}

class RealClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAMS("Xvfb", "ffmpeg");
        display_.reset(new fixtures::PrivateDisplay());
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    }
    void TearDown() override
    {
        if (client_ > 0) {
            kill(client_, SIGKILL);
            waitpid(client_, nullptr, 0);
        }
    }

    // Starts the host with `steps` between two markers of its script and the
    // client against it (control over TCP); true once the first marker is
    // sent, when the client's window is up.
    bool StartSession(const std::string& steps)
    {
        // Ten frames a second: the window needs a picture, not a fast one,
        // and each frame is decoded and drawn under the sanitizers.
        const std::string video =
            fixtures::makeVideo(work_, "game.h264", fixtures::fixedGopClip("h264", 10, 10, 5, "640x360"));
        if (video.empty()) return false;
        std::ofstream(work_.file("c.conf")) << "window-title = CloudGameTQ8 %d (%dx%d)\ncontrol-enabled = true\n";
        std::ofstream(work_.file("host.script")) << "wait 1500\nshowcursor 0\n" << steps << "showcursor 1\n";
        const int port = FreeClientControlPort();
        if (port <= 0 || !host_.start({"--video", video, "--loop", "--control-port", std::to_string(port),
                                       "--control-transport", "tcp", "--control-script", work_.file("host.script")}))
            return false;
        const std::string listening = host_.await("listening on 127.0.0.1:");
        if (listening.empty()) return false;
        client_ = StartClient(work_.path(), display_->name(), port, listening.substr(23), 1);
        return client_ > 0 && !host_.await("control: script sent: showcursor 0", 60000).empty();
    }
    // The client's status once it has ended (false after the bound).
    bool Ended(int* status)
    {
        const bool ended =
            wait_until([&] { return waitpid(client_, status, WNOHANG) == client_; }, milliseconds(60000));
        if (ended) client_ = -1;
        return ended;
    }
    std::string ClientOutput() { return ReadFile(work_.file("client.out")); }

    TempDir work_;
    HostProcess host_;
    std::unique_ptr<fixtures::PrivateDisplay> display_;
    pid_t client_ = -1;
};

class FloodEndToEnd : public RealClient, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodEndToEnd, ResidentSizeStaysBoundedAndTheFirstSigtermEndsTheClient)
{
    ASSERT_TRUE(StartSession(GetParam().steps)) << ClientOutput();

    const long startKb = ResidentKb(client_);
    ASSERT_GT(startKb, 0);
    long maxKb = startKb;
    size_t nextLine = 0;
    const auto flooded = [&] {
        maxKb = std::max(maxKb, ResidentKb(client_));
        return host_.find_new_line(
            nextLine, [](const std::string& line) { return line.find(": showcursor 1") != std::string::npos; });
    };
    ASSERT_TRUE(wait_until(flooded, milliseconds(300000), milliseconds(50))) << "the host did not finish its flood";
    EXPECT_LT(maxKb - startKb, kGrowthBoundKb)
        << "resident size " << startKb << " kB at the start, " << maxKb << " kB at most";

    kill(client_, SIGTERM);
    int status = 0;
    ASSERT_TRUE(Ended(&status)) << "the first SIGTERM did not end the client";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ClientOutput();
}

TEST_F(RealClient, ADisplayThatGoesAwayEndsTheClientByExitWithoutASanitizerReport)
{
    // The process ends where exit() was called, its threads still there by
    // design: ThreadSanitizer's report of threads not joined does not apply.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", ((tsan != nullptr ? std::string(tsan) + ":" : "") + "report_thread_leaks=0").c_str(), 1);
    ASSERT_TRUE(StartSession("")) << ClientOutput();
    display_->stop();
    int status = 0;
    ASSERT_TRUE(Ended(&status)) << "the client did not end without its display";
    const std::string out = ClientOutput();
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << out;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FloodEndToEnd,
                         ::testing::Values(Flood{"warps", "flood 300000 8 00000000006400320000\n"},
                                           Flood{"titles", AlternatingTitles(40000)},
                                           Flood{"clipboard", "flood 300000 13 0003000000616200\n"}),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
