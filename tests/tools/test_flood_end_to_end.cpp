// The real CloudGameTQ8 on a private X display against the loopback host,
// at the end of its run: under a flood of host requests for the main thread
// (pointer warps, window titles, clipboard texts) its resident size stays
// within a bound over what it was when the flood began, and the first
// SIGTERM after the flood ends it with status 0; when the display goes away
// and Xlib calls exit(), the process ends with that status and no sanitizer
// report (no destructor runs under its threads).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/media_fixtures.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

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

// How long the client is given to end.
constexpr milliseconds kEndBound{60000};

class RealClient : public ClientEndToEnd {
protected:
    RealClient() : ClientEndToEnd({"Xvfb", "ffmpeg"}) {}

    // Starts the host with `steps` between two markers of its script and the
    // client against it (control over TCP); true once the first marker is
    // sent, when the client's window is up.
    bool StartSession(const std::string& steps)
    {
        // Ten frames a second: the window needs a picture, not a fast one,
        // and each frame is decoded and drawn under the sanitizers.
        const std::string video =
            fixtures::makeVideo(run_.work, "game.h264", fixtures::fixedGopClip("h264", 10, 10, 5, "640x360"));
        if (video.empty()) return false;
        std::ofstream(run_.work.file("c.conf")) << "window-title = CloudGameTQ8 %d (%dx%d)\ncontrol-enabled = true\n";
        std::ofstream(run_.work.file("host.script")) << "wait 1500\nshowcursor 0\n" << steps << "showcursor 1\n";
        return Start(run_, LoopbackStart(video).scripted()) &&
               !run_.host.await("control: script sent: showcursor 0", 60000).empty();
    }
    std::string ClientOutput() { return run_.client.output(); }

    LoopbackRun run_;
};

class FloodEndToEnd : public RealClient, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodEndToEnd, ResidentSizeStaysBoundedAndTheFirstSigtermEndsTheClient)
{
    ASSERT_TRUE(StartSession(GetParam().steps)) << run_.failure() << "\n" << ClientOutput();

    const long startKb = ResidentKb(run_.client.pid());
    ASSERT_GT(startKb, 0);
    long maxKb = startKb;
    size_t nextLine = 0;
    const auto flooded = [&] {
        maxKb = std::max(maxKb, ResidentKb(run_.client.pid()));
        return run_.host.find_new_line(
            nextLine, [](const std::string& line) { return line.find(": showcursor 1") != std::string::npos; });
    };
    ASSERT_TRUE(wait_until(flooded, milliseconds(300000), milliseconds(50))) << "the host did not finish its flood";
    EXPECT_LT(maxKb - startKb, kGrowthBoundKb)
        << "resident size " << startKb << " kB at the start, " << maxKb << " kB at most";

    int status = 0;
    ASSERT_TRUE(run_.client.stop(&status, kEndBound)) << "the first SIGTERM did not end the client";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ClientOutput();
}

TEST_F(RealClient, ADisplayThatGoesAwayEndsTheClientByExitWithoutASanitizerReport)
{
    // The process ends where exit() was called, its threads still there by
    // design: ThreadSanitizer's report of threads not joined does not apply.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", ((tsan != nullptr ? std::string(tsan) + ":" : "") + "report_thread_leaks=0").c_str(), 1);
    ASSERT_TRUE(StartSession("")) << run_.failure() << "\n" << ClientOutput();
    display_->stop();
    int status = 0;
    ASSERT_TRUE(run_.client.awaitEnd(&status, kEndBound)) << "the client did not end without its display";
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
