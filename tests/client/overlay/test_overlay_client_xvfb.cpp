// The real client on a private X display against the loopback host:
// xdotool unfolds the floating panel, drags it, ticks the latency hint's
// box and confirms it, and presses OK on the exit alert, which ends the
// program. Screenshots of each step are kept in the build folder.
#include <gtest/gtest.h>

#include <SDL_image.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/root_window_grab.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/host_process.h"
#include "client/overlay/overlay_kit.h"

namespace {

using namespace std::chrono;

const std::string kClient = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";
const std::string kShots = std::string(CG_BINARY_DIR) + "/test-output/overlay-xvfb";
const std::string kCloseWindow = std::string(CG_SOURCE_DIR) + "/tests/client/overlay/close_window.py";

// A command's standard output.
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

bool Have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

// How many lines of the files matching the pattern hold the text.
int CountLines(const std::string& pattern, const std::string& text)
{
    int count = 0;
    glob_t found{};
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            std::ifstream in(found.gl_pathv[i], std::ios::binary);
            for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
        }
    }
    globfree(&found);
    return count;
}

// A screenshot of the whole display (without the pointer). Grabbed in
// this process: a grab is made every few hundred milliseconds, and an
// ffmpeg per grab was most of the test's CPU. A check reads a handful of
// pixels, so only those are converted; the whole picture is handed as it
// is to the PNG writer only for the screenshot kept of each step.
class Screen {
public:
    bool grab(const std::string& display)
    {
        const XImage* now = grab_.grab(display);
        if (!now) return false;
        image_ = now;
        red_ = Shift(image_->red_mask);
        green_ = Shift(image_->green_mask);
        blue_ = Shift(image_->blue_mask);
        return true;
    }
    // The last grab as a PNG file, kept for whoever reads a failure.
    void save(const std::string& path) const
    {
        if (!image_) return;
        SDL_Surface* surface = SDL_CreateRGBSurfaceFrom(
            image_->data, image_->width, image_->height, image_->bits_per_pixel, image_->bytes_per_line,
            Uint32(image_->red_mask), Uint32(image_->green_mask), Uint32(image_->blue_mask), 0);
        if (!surface) return;
        IMG_SavePNG(surface, path.c_str());
        SDL_FreeSurface(surface);
    }

    // Whether the pixel at window point (x, y) is near the colour.
    bool is(int x, int y, SDL_Color want, int tolerance = 24) const
    {
        x += originX;
        y += originY;
        if (!image_ || x < 0 || y < 0 || x >= image_->width || y >= image_->height) return false;
        // XGetPixel does not change the image; Xlib's declaration just
        // predates const.
        const unsigned long pixel = XGetPixel(const_cast<XImage*>(image_), x, y);
        const int r = int((pixel & image_->red_mask) >> red_), g = int((pixel & image_->green_mask) >> green_),
                  b = int((pixel & image_->blue_mask) >> blue_);
        return std::abs(r - want.r) <= tolerance && std::abs(g - want.g) <= tolerance &&
               std::abs(b - want.b) <= tolerance;
    }

    int originX = 0, originY = 0;  // the window's place on the display

private:
    static int Shift(unsigned long mask)
    {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    }
    RootWindowGrab grab_;
    const XImage* image_ = nullptr;       // grab_'s picture, from the last grab that worked
    int red_ = 0, green_ = 0, blue_ = 0;  // the masks' shifts in it
};

constexpr SDL_Color kButton = {0, 200, 0, 255}, kButtonLit = {0, 0, 200, 255}, kPanel = {200, 0, 0, 255},
                    kWhite = {255, 255, 255, 255}, kBoxOff = {100, 100, 100, 255}, kBoxOn = {10, 10, 10, 255};

class OverlayClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Have("xdotool") || !Have("ffmpeg") || !Have(CG_PYTHON3))
            GTEST_SKIP() << "xdotool, ffmpeg or python3 missing";
        if (display_.name().empty()) GTEST_SKIP() << "no Xvfb";
        setenv("DISPLAY", display_.name().c_str(), 1);
        std::system(("mkdir -p '" + kShots + "'").c_str());
    }
    void TearDown() override
    {
        if (client_ > 0) {
            kill(client_, SIGKILL);
            waitpid(client_, nullptr, 0);
        }
    }

    // Grabs the display until the check holds; the last grab is kept
    // under the name.
    bool waitFor(const std::string& name, const std::function<bool(const Screen&)>& check,
                 milliseconds bound = kWaitBound)
    {
        const bool held =
            wait_until([&] { return screen_.grab(display_.name()) && check(screen_); }, bound, milliseconds(200));
        screen_.save(kShots + "/" + name + ".png");
        return held;
    }
    // The client's newest window and its place on the display; false while
    // there is none. SDL makes the window again for its GL renderer, so
    // one found early may be gone.
    bool locate()
    {
        std::string window = Output("xdotool search --name 'OverlayTest' 2>/dev/null | tail -n 1");
        while (!window.empty() && (window.back() == '\n')) window.pop_back();
        if (window.empty()) return false;
        const std::string geometry = Output("xdotool getwindowgeometry --shell " + window + " 2>/dev/null");
        const size_t x = geometry.find("X="), y = geometry.find("Y=");
        return x != std::string::npos && y != std::string::npos &&
               std::sscanf(geometry.c_str() + x, "X=%d", &screen_.originX) == 1 &&
               std::sscanf(geometry.c_str() + y, "Y=%d", &screen_.originY) == 1;
    }
    // Whether the client still runs; one that has ended is reaped here.
    std::string clientState()
    {
        int status = 0;
        if (client_ <= 0 || waitpid(client_, &status, WNOHANG) == 0) return "still runs";
        client_ = -1;
        return "has ended (status " + std::to_string(status) + ")";
    }
    // xdotool with window points turned into display points.
    void mouse(const std::string& steps) { std::system(("xdotool " + steps).c_str()); }
    std::string at(int x, int y)
    {
        return "mousemove " + std::to_string(screen_.originX + x) + " " + std::to_string(screen_.originY + y);
    }

    fixtures::PrivateDisplay display_;
    Screen screen_;
    pid_t client_ = -1;
};

TEST_F(OverlayClient, PanelToastAndExitAlertUnderXdotool)
{
    TempDir media;
    // A window-sized picture at five frames a second: the steps need a
    // picture, not a fast one, and decoding and drawing 720p at 30 frames a
    // second for the whole test cost most of its time under the sanitizers.
    const std::string video =
        fixtures::makeVideo(media, "game.h264", fixtures::fixedGopClip("h264", 5, 15, 5, "1280x720"));
    ASSERT_FALSE(video.empty());
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", video, "--loop", "--user", "player", "--password", "pw"}));
    const std::string listening = host.await("listening on 127.0.0.1:");
    ASSERT_NE(listening, "") << host.all();
    const std::string port = listening.substr(23);

    // A low-quality slot above the session's bitrate makes the latency
    // hint come at every check (every five seconds) until it is ticked away.
    TempDir work;
    std::ofstream(work.file("c.conf")) << "server-port = " << port << "\nwindow-title = OverlayTest %d (%dx%d)\n"
                                       << "control-enabled = false\nVideoQualityLow = 2000\n";
    overlaykit::WriteFixtures(work.path());
    client_ = fork();
    if (client_ == 0) {
        if (chdir(work.path().c_str()) != 0) _exit(120);
        int out = open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SDL_EVENT_LOGGING", "1", 1);
        // The GL driver is unloaded before the leak report, so its
        // allocations cannot be told from the client's; the headless
        // suites check the overlay for leaks.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execl(kClient.c_str(), kClient.c_str(), "c.conf", ("vantor://127.0.0.1:" + port).c_str(), port.c_str(), "0",
              "0", "1", "pw", "player", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(client_, 0);

    // Start-up and exit of a whole client, built with ThreadSanitizer on a
    // machine whose every core is busy, take longer than one bound.
    ASSERT_TRUE(wait_until([&] { return locate(); }, 4 * kWaitBound))
        << "no client window on " << display_.name() << "; the client " << clientState() << "; windows there:\n"
        << Output("xdotool search --name '.' getwindowname %@ 2>&1 | head -n 10") << "its output's last lines:\n"
        << Output("grep -av 'SDL EVENT' '" + work.file("client.out") + "' | tail -n 40");

    // The floating button over the picture, lit when the pointer is on it.
    // It comes once the session's first picture has: the client starts, the
    // session is set up and the window is placed (looked up with each grab)
    // first, which a loaded machine makes slow.
    ASSERT_TRUE(waitFor(
        "1-button", [&](const Screen& s) { return locate() && s.is(20, 150, kButton); }, 2 * kWaitBound));
    // The pointer is moved onto it again while it is not lit: a move made
    // while SDL makes the window anew is lost. A click unfolds the panel
    // beside it; a click lost the same way is made again once the whole
    // bound has passed (a late one would have shown by then), at most three
    // times.
    bool unfolded = false;
    for (int attempt = 0; attempt < 3 && !unfolded; ++attempt) {
        mouse(at(85, 85));
        ASSERT_TRUE(waitFor("2-button-lit", [&](const Screen& s) {
            if (s.is(20, 150, kButtonLit)) return true;
            mouse(at(84, 84) + " " + at(85, 85));
            return false;
        }));
        mouse("click 1");
        unfolded = waitFor("3-panel", [](const Screen& s) { return s.is(10 + 247, 10 + 131, kPanel); });
    }
    ASSERT_TRUE(unfolded);
    // The latency hint, above the centre, with its box. Confirmed without
    // the box it comes back at the next check, five seconds on. What a
    // confirm passed on is read from the client's log.
    auto toastShown = [](const Screen& s) {
        return s.is(352 + 5, 38 + 5, kWhite, 8) && s.is(352 + 570, 38 + 5, kWhite, 8) &&
               s.is(352 + 5, 38 + 138, kWhite, 8);
    };
    // The client's log files: as a pattern for glob, and for the shell.
    const std::string logFiles = "/logs/streaming-log/*/*";
    const std::string logs = work.path() + logFiles;
    const std::string log = "'" + work.path() + "'" + logFiles;
    // How many confirms with that box state the log shows.
    auto confirms = [&](int ticked) { return CountLines(logs, "box ticked:" + std::to_string(ticked)); };
    auto toastLog = [&] { return Output("grep -ah 'CrossShowToast' " + log + " | cut -c1-90"); };
    // How many hints the checks have drawn so far. A click is made just
    // after a check draws one, so that it has the whole five seconds to the
    // next check (which draws the hint anew and loses a click in flight),
    // however slowly a busy machine grabs the screen and runs xdotool.
    auto hints = [&] { return CountLines(logs, "CrossShowToast level:0"); };
    auto awaitNewHint = [&] {
        const int seen = hints();
        return wait_until([&] { return hints() > seen; }, kWaitBound, milliseconds(50));
    };
    // A click lost all the same is made again (at most three times) until
    // the log shows a confirm, and never more confirms than clicks.
    int clicks = 0;
    while (clicks < 3 && confirms(0) == 0) {
        ASSERT_TRUE(awaitNewHint()) << toastLog();
        ASSERT_TRUE(waitFor("5-toast", [&](const Screen& s) { return toastShown(s) && s.is(687, 138, kBoxOff); }))
            << toastLog();
        mouse(at(832, 139) + " click 1");
        ++clicks;
        wait_until([&] { return confirms(0) > 0; }, kWaitBound, milliseconds(100));
    }
    const int firstConfirms = confirms(0);
    ASSERT_GE(firstConfirms, 1) << toastLog();
    ASSERT_LE(firstConfirms, clicks) << toastLog();
    // Then the box ticked and the toast confirmed in one go (a check may
    // replace the toast between two slow steps: the confirm then goes to the
    // new one, unticked, and the next one is tried, at most three times).
    bool confirmedTicked = false;
    for (int attempt = 0; attempt < 3 && !confirmedTicked; ++attempt) {
        ASSERT_TRUE(awaitNewHint()) << toastLog();
        ASSERT_TRUE(waitFor("6-toast-again", [&](const Screen& s) { return toastShown(s) && s.is(687, 138, kBoxOff); }))
            << toastLog();
        mouse(at(687, 138) + " click 1 sleep 0.2 " + at(832, 139) + " click 1");
        wait_until([&] { return confirms(1) > 0 || confirms(0) > firstConfirms + attempt; }, kWaitBound,
                   milliseconds(100));
        confirmedTicked = confirms(1) == 1;
    }
    ASSERT_TRUE(confirmedTicked) << toastLog();
    ASSERT_TRUE(waitFor("7-toast-gone", [&](const Screen& s) { return !toastShown(s); }));
    // Ticked: the next checks show no hint.
    EXPECT_FALSE(waitFor("8-no-new-toast", toastShown, milliseconds(6000)))
        << Output("grep -ah 'CrossShowToast' " + log + " | cut -c1-90");

    // Dragging the button moves both, and leaves the panel unfolded. Only
    // now: a hint that comes in the middle of a drag ends it, and hints come
    // every five seconds until ticked away, which on a slow machine falls
    // within the steps above.
    mouse(at(85, 85) + " mousedown 1 sleep 0.2 " + at(150, 130) + " sleep 0.2 " + at(250, 220) + " sleep 0.2 " +
          at(385, 285) + " sleep 0.2 mouseup 1");
    ASSERT_TRUE(waitFor("4-dragged", [](const Screen& s) {
        return s.is(310 + 247, 210 + 131, kPanel) && s.is(310 + 10, 210 + 140, kButtonLit) &&
               !s.is(10 + 247, 10 + 131, kPanel);
    }));

    // Closing the window asks first; OK ends the program normally. (SDL
    // made the window again for its GL renderer: look it up anew.)
    std::string window = Output("xdotool search --name 'OverlayTest' 2>/dev/null | tail -n 1");
    while (!window.empty() && (window.back() == '\n')) window.pop_back();
    std::system((CG_PYTHON3 " '" + kCloseWindow + "' " + window).c_str());
    ASSERT_TRUE(waitFor("9-exit-alert", [](const Screen& s) {
        return s.is(387 + 8, 222 + 8, kWhite, 8) && s.is(387 + 495, 222 + 268, kWhite, 8);
    })) << Output("grep -a 'SDL_WINDOWEVENT\\|SDL_QUIT' '" + work.file("client.out") + "' | tail -n 5");
    mouse(at(387 + 200, 222 + 209) + " click 1");
    int status = -1;
    // One still running is ended by the tear-down.
    if (wait_until([&] { return waitpid(client_, &status, WNOHANG) == client_; }, 4 * kWaitBound, milliseconds(100)))
        client_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n"
        << Output("grep -av 'SDL EVENT' '" + work.file("client.out") + "' | tail -n 40");
    std::printf("screenshots: %s\n", kShots.c_str());
}

}  // namespace
