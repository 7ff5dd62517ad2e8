// The real CloudGameTQ8 against the loopback host on a private X display,
// with the control channel over TCP, ENet and QuickNet: xdotool types and clicks
// into the client's window and the host prints exactly those keys, text and
// buttons; the host's script sets the window title and a cursor picture and
// the client shows both (the title read back with xdotool, the cursor found
// in a screenshot that keeps the pointer drawn). The screenshots stay in
// the build tree, under tests/output/.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/media_fixtures.h"
#include "common/peer.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

namespace {

using namespace std::chrono;

const std::string kOutput = std::string(CG_BINARY_DIR) + "/tests/output";
const std::string kTitle = "Host Set Title";
// The cursor picture's colour: one no frame of the test pattern is made of.
const int kCursorRgb[3] = {0x13, 0xF1, 0x7B};

struct Transport {
    const char* name;  // the host's --control-transport
};
void PrintTo(const Transport& t, std::ostream* out) { *out << t.name; }

class ControlEndToEnd : public ClientEndToEnd, public ::testing::WithParamInterface<Transport> {};

// The number of a screenshot's pixels near the pointer that have the cursor
// picture's colour; the shot is read back through ffmpeg as raw RGB.
int CursorPixelsNear(const std::string& png, int x, int y, int* width)
{
    const std::string size =
        peer::trim(peer::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                             "-of csv=p=0:s=x '" +
                             png + "'"));
    const size_t cross = size.find('x');
    if (cross == std::string::npos) return -1;
    const int w = std::atoi(size.c_str()), h = std::atoi(size.c_str() + cross + 1);
    *width = w;
    const std::string rgb = peer::run(fixtures::ffmpeg("-i '" + png + "' -f rawvideo -pix_fmt rgb24 -"));
    if (w <= 0 || h <= 0 || rgb.size() != size_t(w) * size_t(h) * 3) return -1;
    int count = 0;
    for (int yy = std::max(0, y - 4); yy < std::min(h, y + 28); ++yy)
        for (int xx = std::max(0, x - 4); xx < std::min(w, x + 28); ++xx) {
            const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(yy) * size_t(w) + size_t(xx)) * 3;
            // The picture went through ffmpeg's colour conversion once.
            if (std::abs(p[0] - kCursorRgb[0]) <= 12 && std::abs(p[1] - kCursorRgb[1]) <= 12 &&
                std::abs(p[2] - kCursorRgb[2]) <= 12)
                count++;
        }
    return count;
}

// Every line of the host's output that starts with prefix, in order.
std::vector<std::string> Lines(HostProcess& host, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : host.output())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// The host's output for a failure message, without the client's many loss reports.
std::string Printed(HostProcess& host)
{
    std::string s;
    for (const auto& l : host.output())
        if (l.rfind("control: stream ", 0) != 0) s += l + "\n";
    return s;
}

TEST_P(ControlEndToEnd, InputReachesTheHostAndTheHostSetsTitleAndCursor)
{
    const Transport transport = GetParam();
    LoopbackRun run;
    const TempDir& work = run.work;
    // Ten frames a second: the window needs a picture of this size, not a
    // fast one, and each frame is decoded and drawn under the sanitizers.
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 10, 10, 5, "640x360"));
    ASSERT_FALSE(video.empty());
    // The cursor table's entry 0 names config/cursor.png under the working folder.
    ASSERT_EQ(mkdir(work.file("config").c_str(), 0755), 0);
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", kCursorRgb[0], kCursorRgb[1], kCursorRgb[2]);
    const auto cursor = [&](const std::string& out) {
        return fixtures::ffmpeg("-f lavfi -i color=c=" + std::string(colour) + ":s=16x16 -frames:v 1 '" + out + "'");
    };
    ASSERT_FALSE(fixtures::makeCached(cursor, work.file("config/cursor.png")).empty());
    std::ofstream(work.file("c.conf")) << "title = Control End To End\nwindow-title = CloudGameTQ8 %d (%dx%d)\n"
                                          "control-enabled = true\ncontrol-send-mouse-motion = true\n0 = /cursor.png\n";
    // The window is asked for at start-up; the host's title needs it to be
    // there. The title is applied on the window's thread after text input
    // has started, so once the window carries it typing gives text.
    std::ofstream(work.file("host.script"))
        << "wait 1500\ntextinput start\ntitle " << kTitle << "\nshowcursor 1\ncursor 0\n";

    HostProcess& host = run.host;
    // The client's key (user and password) on the host's side too: input
    // reaches the host only once the stream has sized the window. The
    // pictures are drawn with Mesa's GL, which SDL unloads before the leak
    // report: the driver's allocations would be reported without a name.
    ASSERT_TRUE(Start(
        run,
        LoopbackStart(video, transport.name).scripted().withSession().withEnvironment({"ASAN_OPTIONS=detect_leaks=0"})))
        << run.failure() << "\n"
        << Printed(host);
    ASSERT_NE(host.await("control: script sent: cursor 0"), "") << Printed(host);

    // The host's title is the window's name.
    const std::string window = AwaitWindows("^" + kTitle + "$");
    ASSERT_FALSE(window.empty()) << "no window named \"" << kTitle << "\"; client output:\n" << run.client.output();
    const std::string firstWindow = window.substr(0, window.find('\n'));
    EXPECT_EQ(OnDisplay("xdotool getwindowname " + firstWindow), kTitle);
    EXPECT_NE(OnDisplay("xprop -id " + firstWindow + " _NET_WM_NAME").find("\"" + kTitle + "\""), std::string::npos);

    // The stream parsed, the window has the picture's size.
    std::string geometry;
    EXPECT_TRUE(wait_until([&] {
        geometry = OnDisplay("xdotool getwindowgeometry --shell " + firstWindow);
        return geometry.find("WIDTH=640\nHEIGHT=360") != std::string::npos;
    })) << geometry;

    // Input: a click at (200, 150) of the window, then "hello" and Return typed.
    bool ok = false;
    OnDisplay("xdotool windowactivate --sync " + firstWindow + " windowfocus --sync " + firstWindow, &ok);
    OnDisplay("xdotool mousemove --sync --window " + firstWindow + " 200 150", &ok);
    ASSERT_TRUE(ok);
    for (const char* input : {"click 1", "type --delay 40 hello", "key Return"}) {
        OnDisplay(std::string("xdotool ") + input, &ok);
        ASSERT_TRUE(ok) << input;
    }
    ASSERT_NE(host.await("control: key type=1 size=19 length=19 pressed=0 repeat=0 scancode=40 keycode=13"), "")
        << Printed(host);

    // Button 1 down and up at the window point scaled to the video (the
    // window has the picture's size, so the same point).
    const std::vector<std::string> buttons = Lines(host, "control: button ");
    ASSERT_EQ(buttons.size(), 2u) << Printed(host);
    EXPECT_EQ(buttons[0], "control: button type=2 size=16 length=16 pressed=1 button=1 x=200 y=150 clicks=1");
    EXPECT_EQ(buttons[1], "control: button type=2 size=16 length=16 pressed=0 button=1 x=200 y=150 clicks=1");
    // The letters arrive as text and only their releases as key messages;
    // Return is an editing key and goes down and up.
    std::vector<std::string> text;
    for (const auto& l : Lines(host, "control: text ")) text.push_back(l.substr(l.find("unicode=")));
    EXPECT_EQ(text, (std::vector<std::string>{"unicode=U+0068", "unicode=U+0065", "unicode=U+006C", "unicode=U+006C",
                                              "unicode=U+006F"}))
        << Printed(host);
    std::vector<std::string> releases;
    for (const auto& l : Lines(host, "control: key ")) releases.push_back(l.substr(l.find("pressed=")));
    const std::vector<std::string> expected = {
        "pressed=0 repeat=0 scancode=11 keycode=104 unicode=0 mod=0x0",
        "pressed=0 repeat=0 scancode=8 keycode=101 unicode=0 mod=0x0",
        "pressed=0 repeat=0 scancode=15 keycode=108 unicode=0 mod=0x0",
        "pressed=0 repeat=0 scancode=15 keycode=108 unicode=0 mod=0x0",
        "pressed=0 repeat=0 scancode=18 keycode=111 unicode=0 mod=0x0",
        "pressed=1 repeat=0 scancode=40 keycode=13 unicode=0 mod=0x0",
        "pressed=0 repeat=0 scancode=40 keycode=13 unicode=0 mod=0x0",
    };
    EXPECT_EQ(releases, expected) << Printed(host);

    // The cursor the host chose is on screen at the pointer.
    ASSERT_EQ(mkdir(kOutput.c_str(), 0755) == 0 || errno == EEXIST, true);
    const std::string shot = kOutput + "/control_end_to_end_" + transport.name + ".png";
    const std::string where = OnDisplay("xdotool getmouselocation --shell");
    const int px = std::atoi(where.c_str() + where.find("X=") + 2),
              py = std::atoi(where.c_str() + where.find("Y=") + 2);
    int cursorPixels = 0, width = 0;
    for (int attempt = 0; attempt < 20 && cursorPixels < 200; ++attempt) {
        // Each motion applies the chosen cursor again.
        OnDisplay("xdotool mousemove_relative 1 0 mousemove_relative -- -1 0");
        std::this_thread::sleep_for(milliseconds(200));
        OnDisplay(fixtures::ffmpeg("-f x11grab -draw_mouse 1 -i " + display_->name() + " -frames:v 1 '" + shot + "'"));
        cursorPixels = CursorPixelsNear(shot, px, py, &width);
    }
    EXPECT_GE(cursorPixels, 200) << "screenshot " << shot << ", pointer at " << px << "," << py;
    RecordProperty("screenshot", shot);

    int status = 0;
    ASSERT_TRUE(run.client.stop(&status, seconds(30))) << "the client did not end within 30 s of SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.client.output();
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlEndToEnd,
                         ::testing::Values(Transport{"tcp"}, Transport{"enet"}, Transport{"quicknet"}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
