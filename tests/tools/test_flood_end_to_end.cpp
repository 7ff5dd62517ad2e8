// The real CloudGameTQ8 under a flood of host requests for the main thread
// (pointer warps, window titles, clipboard texts) on a private X display,
// against the loopback host: the client's resident size stays within a
// bound over what it was when the flood began, and the first SIGTERM after
// the flood ends it with status 0.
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

bool Installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The process's resident size in kB, or -1 once it is gone.
long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
    return -1;
}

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

class FloodEndToEnd : public ::testing::TestWithParam<Flood> {
protected:
    void SetUp() override
    {
        const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
        for (const char* program : {"Xvfb", "ffmpeg"}) {
            if (Installed(program)) continue;
            if (ci) FAIL() << program << " is missing on CI";
            GTEST_SKIP() << program << " is not installed";
        }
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

    std::unique_ptr<fixtures::PrivateDisplay> display_;
    pid_t client_ = -1;
};

TEST_P(FloodEndToEnd, ResidentSizeStaysBoundedAndTheFirstSigtermEndsTheClient)
{
    TempDir work;
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "640x360"));
    ASSERT_FALSE(video.empty());
    std::ofstream(work.file("c.conf")) << "window-title = CloudGameTQ8 %d (%dx%d)\ncontrol-enabled = true\n";
    // The window is up by the first marker; the second one follows the flood.
    std::ofstream(work.file("host.script")) << "wait 1500\nshowcursor 0\n" << GetParam().steps << "showcursor 1\n";

    const int port = FreeControlPort();
    ASSERT_GT(port, 0);
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", video, "--loop", "--control-port", std::to_string(port), "--control-transport",
                            "tcp", "--control-script", work.file("host.script")}));
    const std::string listening = host.await("listening on 127.0.0.1:");
    ASSERT_NE(listening, "");
    client_ = StartClient(work.path(), display_->name(), port, listening.substr(23), 1);
    ASSERT_GT(client_, 0);
    ASSERT_NE(host.await("control: script sent: showcursor 0", 60000), "") << ReadFile(work.file("client.out"));

    const long startKb = ResidentKb(client_);
    ASSERT_GT(startKb, 0);
    long maxKb = startKb;
    const auto flooded = [&] {
        maxKb = std::max(maxKb, ResidentKb(client_));
        for (const auto& line : host.output())
            if (line.find(": showcursor 1") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(flooded, milliseconds(300000), milliseconds(50))) << "the host did not finish its flood";
    EXPECT_LT(maxKb - startKb, kGrowthBoundKb) << "resident size " << startKb << " kB at the start, " << maxKb
                                                << " kB at most";

    kill(client_, SIGTERM);
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(client_, &status, WNOHANG) == client_; }, milliseconds(60000));
    ASSERT_TRUE(ended) << "the first SIGTERM did not end the client";
    client_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(work.file("client.out"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FloodEndToEnd,
    ::testing::Values(Flood{"warps", "flood 300000 8 00000000006400320000\n"},
                      Flood{"titles", AlternatingTitles(40000)},
                      Flood{"clipboard", "flood 300000 13 0003000000616200\n"}),
    [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
