// The real CloudGameTQ8 against the loopback host streaming a 1920x1080
// clip, on a private X display: the window the client maps at launch is the
// one it keeps to the end (one X window id), it takes the stream's size,
// and an xdotool click at its centre reaches the host at the picture's
// centre.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/media_fixtures.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

namespace {

class PointerEndToEnd : public ClientEndToEnd {
protected:
    // A display large enough for the picture: a smaller one fits the window
    // to it.
    PointerEndToEnd() : ClientEndToEnd({"Xvfb", "xdotool", "ffmpeg"}, "1920x1200x24") {}
};

// A number after `key` in a line such as "x=960 y=540", or -1.
int Field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 1);
}

TEST_F(PointerEndToEnd, AClickAtTheWindowsCentreReachesTheHostAtThePicturesCentre)
{
    LoopbackRun run;
    const std::string video =
        fixtures::makeVideo(run.work, "game.h264", fixtures::fixedGopClip("h264", 10, 10, 5, "1920x1080"));
    ASSERT_FALSE(video.empty());
    std::ofstream(run.work.file("c.conf")) << "title = Pointer End To End\nwindow-title = CloudGameTQ8 %d (%dx%d)\n"
                                              "control-enabled = true\ncontrol-send-mouse-motion = true\n";
    HostProcess& host = run.host;
    ClientProcess& client = run.client;
    // SDL unloads Mesa's driver before the leak report, which leaves the
    // driver's allocations without a name.
    ASSERT_TRUE(Start(run, LoopbackStart(video).withSession().withEnvironment({"ASAN_OPTIONS=detect_leaks=0"})))
        << run.failure() << "\n"
        << host.all();
    // The first window mapped, as a launcher that waits for it sees it.
    const std::string first = AwaitWindows("^CloudGameTQ8", true);
    ASSERT_FALSE(first.empty()) << client.output();
    ASSERT_EQ(first.find('\n'), std::string::npos) << "more than one window: " << first;

    // The stream parsed, the window takes its size; once pictures are
    // shown the renderer has been made in that same window.
    std::string geometry;
    EXPECT_TRUE(wait_until([&] {
        geometry = OnDisplay("xdotool getwindowgeometry --shell " + first);
        return geometry.find("WIDTH=1920\nHEIGHT=1080") != std::string::npos;
    })) << geometry
        << "\n"
        << client.output();
    ASSERT_NE(host.await("control: title "), "") << "the control channel did not connect";
    EXPECT_TRUE(client.awaitLog("[SDL]: renderer("));

    bool ok = false;
    OnDisplay("xdotool mousemove --sync --window " + first + " 960 540 click 1", &ok);
    ASSERT_TRUE(ok);
    const std::string down = host.await("control: button type=2 size=16 length=16 pressed=1");
    ASSERT_NE(down, "") << host.all();
    // Within 3 % of the picture's centre (a window manager or a rounding
    // may move the pointer a pixel or two).
    EXPECT_NEAR(Field(down, "x="), 960, 1920 * 0.03) << down;
    EXPECT_NEAR(Field(down, "y="), 540, 1080 * 0.03) << down;

    // One window, the same one, from launch to the end.
    EXPECT_EQ(OnDisplay("xdotool search --onlyvisible --name '^CloudGameTQ8'"), first);
    EXPECT_EQ(client.terminate(), 0) << client.output();
}

}  // namespace
