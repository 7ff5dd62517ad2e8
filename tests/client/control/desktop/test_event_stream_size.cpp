// The host's positions are in its picture, whatever the stream's size: the
// window made before the stream (1280x720) takes the stream's size when the
// player has parsed it, and motion, buttons and the host's pointer warps
// are scaled between that picture and the window, after a user's resize and
// after the pictures change size mid-stream. No input reaches the host
// before the window has the stream's size. The player is the process's
// own, fed the units of clips made by ffmpeg, under SDL's dummy video driver
// (its display made large enough for every stream here, or small on
// purpose); a stream larger than a real display (a private 1920x1200 Xvfb)
// gets the largest window of its shape that fits, where clicks and warps
// stay exact.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/decoder_open_gate.h"
#include "common/log_capture.h"
#include "common/media_fixtures.h"
#include "common/peer.h"
#include "common/sdl_video.h"
#include "common/temp_dir.h"
#include "common/timed_presenter.h"
#include "common/wait_until.h"
#include "event_fixture.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "control/desktop/host_message_handler.h"
#include "maindispatch/main_dispatch.h"
#include "media/media_player.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"
#include "state/window_title.h"

namespace {

struct Size {
    int w, h;
};
void PrintTo(const Size& s, std::ostream* out) { *out << s.w << "x" << s.h; }

// What the host received: the type of a message, and of a button or motion
// message the x and y, and a motion's button state (byte 6; a key's is its
// press, byte 4).
struct Sent {
    int type = 0, x = -1, y = -1, state = -1;
};

std::vector<Sent> Drain()
{
    std::vector<Sent> out;
    while (void* slot = ctrl_client_queue_peek()) {
        const uint8_t* m = ctrl_queue_slot_data(slot);
        if (ctrl_queue_slot_length(slot) >= 12)
            out.push_back({m[2], m[8] << 8 | m[9], m[10] << 8 | m[11], m[2] == 1 ? m[4] : m[6]});
        ctrl_client_queue_release(slot);
    }
    return out;
}

// A display as large as the largest stream here (8K UHD), or a small one.
int LargeDisplay(int, SDL_Rect* area)
{
    *area = {0, 0, 7680, 4320};
    return 0;
}
int SmallDisplay(int, SDL_Rect* area)
{
    *area = {100, 50, 800, 600};
    return 0;
}

// The process's player and the window the start-up makes, and what the
// cases do with them: the connection's units, the user's resizes, clicks
// and the host's warps.
class StreamWindow {
protected:
    void Open(void (*decoderOpening)() = nullptr)
    {
        MediaPlayerHooks hooks;
        hooks.makeRenderer = TimedPresenter::make;
        hooks.decoderOpening = decoderOpening;
        MediaPlayer& player = MediaPlayer::instance();
        // The player parses one stream in its life.
        if (player.getVideoWidth() != 0) GTEST_SKIP() << "run each case in a process of its own, as CTest does";
        player.setHooks(hooks);
        // The player's requests go to the handler, as the start-up sets them.
        EventHandlerInstall();
        ASSERT_EQ(player.init(), 0);
        ASSERT_EQ(player.start(0), 0);
        // The start-up's window, before the connection feeds the player.
        ProcessEvent(fixtures::UserEvent(UserEventCreateWindow()));
        window_ = MainState::instance().window.load();
        ASSERT_NE(window_, nullptr);
        id_ = SDL_GetWindowID(window_);
        Pump();
        Drain();
    }
    void Close()
    {
        if (window_ == nullptr) return;
        MediaPlayer::instance().deinit();
        Pump();
        EventHandlerReset();
        MainState::instance().window = nullptr;
        SDL_DestroyWindow(window_);
        ctrl_client_queue_clear();
        window_ = nullptr;
    }

    // Every event SDL holds goes to the handler, as the main loop does, and
    // the main-thread tasks run.
    // Until `pictures` are decoded in all and the newest is shown.
    bool Played(uint64_t pictures)
    {
        MediaPlayer& player = MediaPlayer::instance();
        return wait_until([&] {
            Pump();
            return player.picturesDecoded() >= pictures && player.decodedQueued() == 0;
        });
    }
    void Pump()
    {
        MainDispatchDrain();
        SDL_Event e;
        while (SDL_PollEvent(&e)) ProcessEvent(e);
    }

    // The units of a clip of that size, parameter sets on every picture.
    std::vector<fixtures::Unit> Clip(Size size, int frames)
    {
        const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h) + ".h264";
        fixtures::VideoClip clip = fixtures::inOrderClip("h264", size.w, size.h, frames);
        clip.gop = 1;
        const std::string path = fixtures::makeVideo(dir_, name, clip);
        return path.empty() ? std::vector<fixtures::Unit>() : fixtures::readPackets(path);
    }

    // The connection's side: the clip's units into the player; its
    // create-window events go to the handler.
    void Stream(const std::vector<fixtures::Unit>& units)
    {
        for (const fixtures::Unit& u : units) EXPECT_EQ(MediaPlayer::instance().inputVideo(u.data, u.size), 0);
        Pump();
    }

    void Resize(int w, int h)
    {
        SDL_SetWindowSize(window_, w, h);
        Pump();
    }

    // What the handler sends for a move to (x, y) and a left button down
    // there; what went before (the motion of a warp) is dropped first.
    std::vector<Sent> Click(int x, int y)
    {
        Pump();
        Drain();
        ProcessEvent(fixtures::MotionEvent(id_, x, y));
        ProcessEvent(fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, x, y));
        return Drain();
    }

    // The host's warp to (x, y) of its picture: where the pointer lands in the window.
    Size Warp(int x, int y)
    {
        // Position in the host's (little-endian) order.
        uint8_t message[16] = {0, 16, 8};
        message[8] = uint8_t(x);
        message[9] = uint8_t(x >> 8);
        message[10] = uint8_t(y);
        message[11] = uint8_t(y >> 8);
        sdlmsg_client_replay_callback(message, sizeof message);
        MainDispatchDrain();
        Size at{-1, -1};
        SDL_GetMouseState(&at.w, &at.h);
        return at;
    }

    TempDir dir_;
    SDL_Window* window_ = nullptr;
    Uint32 id_ = 0;
};

class StreamSize : public fixtures::DummyVideoTest, protected StreamWindow {
protected:
    void SetUp() override
    {
        DummyVideoTest::SetUp();
        // SDL's dummy display is 1024x768: these cases want every stream's
        // window at the stream's size.
        WindowGeometrySetUsableBounds(LargeDisplay);
        Open();
    }
    void TearDown() override { Close(); }
};

TEST_F(StreamSize, TheWindowTakesTheParsedStreamsSize)
{
    // Before the stream: the stand-in size, and the host's warps have no
    // picture to land in.
    EXPECT_FALSE(WindowGeometryNow().streamSized);
    const Size before = Warp(100, 100);
    const std::vector<fixtures::Unit> units = Clip({1920, 1080}, 1);
    ASSERT_EQ(units.size(), 1u);
    Stream(units);
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    SDL_GetWindowMinimumSize(window_, &w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 270);
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "Rereve Rudavez #0 (1920x1080)");
    int x = -1, y = -1;
    SDL_GetMouseState(&x, &y);
    EXPECT_EQ(x, 960) << "the pointer at the centre";
    EXPECT_EQ(y, 540);
    EXPECT_EQ(before.w, 640) << "the warp before the stream was dropped: the pointer stayed at the centre";
    const WindowGeometry s = WindowGeometryNow();
    EXPECT_EQ(s.windowWidth, 1920);
    EXPECT_EQ(s.pictureHeight, 1080);
    // The player's next request changes nothing: the window is made once.
    ProcessEvent(fixtures::UserEvent(UserEventCreateWindow()));
    EXPECT_EQ(MainState::instance().window.load(), window_);
}

// A picture beyond the window's limit (8K UHD) from the host's parameter
// sets: the window keeps its size and the positions are in the picture.
TEST_F(StreamSize, AStreamBeyondTheWindowsLimitKeepsTheWindow)
{
    Stream(Clip({7696, 64}, 1));
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    SDL_GetWindowMinimumSize(window_, &w, &h);
    EXPECT_EQ(w, 320) << "the stand-in window's";
    const std::vector<Sent> sent = Click(640, 360);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].x, 3848);
    EXPECT_EQ(sent[1].y, 32);
}

// The edge case as the handler meets it: a 1920x1080 stream parsed, the
// window at 1280x720 (a user's resize), a move at (640, 360).
TEST_F(StreamSize, AMoveAtTheCentreOfAHalfSizedWindowIsSentAtThePicturesCentre)
{
    Stream(Clip({1920, 1080}, 1));
    Resize(1280, 720);
    ProcessEvent(fixtures::MotionEvent(id_, 640, 360));
    const std::vector<Sent> sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[0].x, 960);
    EXPECT_EQ(sent[0].y, 540);
}

// A drag past the window's edge (SDL keeps the pointer while a button is
// held and reports it outside the window) reaches the host at the
// picture's edge, never at a position outside the picture.
TEST_F(StreamSize, ADragPastTheWindowsEdgeIsSentAtThePicturesEdge)
{
    Stream(Clip({1920, 1080}, 1));
    Resize(1280, 720);
    ProcessEvent(fixtures::MotionEvent(id_, -5, 360, -10, 0, SDL_BUTTON_LMASK));
    ProcessEvent(fixtures::MotionEvent(id_, 1300, 800, 10, 10, SDL_BUTTON_LMASK));
    ProcessEvent(fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, -40, 900));
    const std::vector<Sent> sent = Drain();
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<std::vector<int>> want = {{3, 0, 540}, {3, 1919, 1079}, {2, 0, 1079}};
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ((std::vector<int>{sent[i].type, sent[i].x, sent[i].y}), want[i]) << i;
}

// The player's video thread held while it opens its decoder, as a slow
// hardware device or the codec module's first load holds it.
class DecoderOpening : public fixtures::DummyVideoTest, protected StreamWindow {
protected:
    void SetUp() override
    {
        DummyVideoTest::SetUp();
        WindowGeometrySetUsableBounds(LargeDisplay);
        Open(DecoderOpenGate::opening);
    }
    void TearDown() override
    {
        gate_.release();
        Close();
    }

    DecoderOpenGate gate_;
};

// The player's input first: a click while the decoder opens is not held
// back by it (the overlay's hit test on the way waits for no decoder) and
// reaches the host at once, at the picture's point.
TEST_F(DecoderOpening, AClickReachesTheHostWhileTheDecoderOpens)
{
    Stream(Clip({1280, 720}, 1));
    ASSERT_TRUE(gate_.waitHeld());
    const std::vector<Sent> sent = Click(320, 180);
    EXPECT_TRUE(gate_.holding()) << "the click waited for the decoder's open";
    ASSERT_EQ(sent.size(), 2u) << "the move and the button";
    EXPECT_EQ(sent[1].x, 320);
    EXPECT_EQ(sent[1].y, 180);
    gate_.release();
    EXPECT_TRUE(Played(1)) << "the picture after the open";
}

// Each stream size in a process of its own (the player parses one stream):
// the window at the stream's size, at half, and resized by the user to a
// shape of its own; a click at a window point is sent at the picture point
// it shows, and the host's warp to a picture point lands on that window point.
class StreamSizes : public StreamSize, public ::testing::WithParamInterface<Size> {};

TEST_P(StreamSizes, ClicksAndWarpsMapBetweenThePictureAndTheWindow)
{
    const Size stream = GetParam();
    Stream(Clip(stream, 1));
    ASSERT_EQ(WindowGeometryNow().pictureWidth, stream.w);
    const Size windows[] = {stream, {stream.w / 2, stream.h / 2}, {1000, 900}};
    for (const Size window : windows) {
        const std::string name = std::to_string(window.w) + "x" + std::to_string(window.h);
        if (window.w != stream.w || window.h != stream.h) Resize(window.w, window.h);
        int w = 0, h = 0;
        SDL_GetWindowSize(window_, &w, &h);
        ASSERT_EQ(w, window.w) << name;
        // A quarter and three quarters of the way in, both axes.
        for (const double share : {0.25, 0.75}) {
            const int x = int(window.w * share), y = int(window.h * share);
            const std::vector<Sent> sent = Click(x, y);
            ASSERT_EQ(sent.size(), 2u) << name;
            for (const Sent& s : sent) {
                EXPECT_NEAR(s.x, x * double(stream.w) / window.w, 0.5) << name << " type " << s.type;
                EXPECT_NEAR(s.y, y * double(stream.h) / window.h, 0.5) << name << " type " << s.type;
            }
            const int px = int(stream.w * share), py = int(stream.h * share);
            const Size at = Warp(px, py);
            EXPECT_NEAR(at.w, px * double(window.w) / stream.w, 0.5) << name << " warp";
            EXPECT_NEAR(at.h, py * double(window.h) / stream.h, 0.5) << name << " warp";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSizes,
                         ::testing::Values(Size{640, 360}, Size{1280, 720}, Size{1920, 1080}, Size{3840, 2160}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// The warp's byte-order rule with a stream's size known: a value beyond
// 1920x1080 was sent in the other order (the handler believes its window is
// 640x360; the real one stays 1280x720, so SDL clamps nothing).
TEST_F(StreamSize, AWarpTakesBackSwappedBytesAndScales)
{
    Stream(Clip({1280, 720}, 1));
    ProcessEvent(fixtures::SizeChangedEvent(id_, 640, 360));
    const struct {
        int x, y, windowX, windowY;
    } cases[] = {{5, 6, 3, 3}, {0x0580, 0x0300, 704, 384}, {0x8007, 0x3804, 960, 540}};
    for (const auto& c : cases) {
        const Size at = Warp(c.x, c.y);
        EXPECT_EQ(at.w, c.windowX) << c.x;
        EXPECT_EQ(at.h, c.windowY) << c.y;
    }
}

// New parameter sets with another size mid-session (a host's quality
// change): the positions sent after the new pictures are in them; the
// window keeps its size and the picture is scaled into it.
TEST_F(StreamSize, PositionsFollowASizeChangeMidStream)
{
    const std::vector<fixtures::Unit> first = Clip({1920, 1080}, 2), second = Clip({640, 360}, 2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    Stream(first);
    ASSERT_TRUE(Played(2)) << "the first clip was not played";
    std::vector<Sent> sent = Click(960, 540);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].x, 960);
    EXPECT_EQ(sent[1].y, 540);

    Stream(second);
    ASSERT_TRUE(Played(4)) << "the second clip was not played";
    EXPECT_EQ(WindowGeometryNow().pictureWidth, 640);
    sent = Click(960, 540);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].x, 320) << "the centre of the new picture";
    EXPECT_EQ(sent[1].y, 180);
    EXPECT_EQ(Warp(160, 90).w, 480) << "a warp a quarter of the way into the new picture";
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 1920) << "the window keeps its size";
    SDL_GetWindowMinimumSize(window_, &w, &h);
    EXPECT_EQ(w, 160) << "its minimum follows the picture";
}

// Until the player's parsed stream has sized the window, the stand-in
// window's positions are no picture's and a key would reach a game nobody
// sees: keys, text, motion, buttons and wheel reach no host (one line says
// so). The window's own work goes on; once sized, the same input goes.
TEST_F(StreamSize, NoInputReachesTheHostBeforeTheWindowHasTheStreamsSize)
{
    const SDL_Event key = fixtures::KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0, 0, id_);
    const SDL_Event up = fixtures::KeyEvent(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a, 0, 0, id_);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    text.text.windowID = id_;
    std::strcpy(text.text.text, "a");
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = id_;
    wheel.wheel.y = 1;
    const std::vector<SDL_Event> input = {key,
                                          up,
                                          text,
                                          fixtures::MotionEvent(id_, 640, 360),
                                          fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 640, 360),
                                          fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 640, 360),
                                          wheel};
    const auto sendAll = [&] {
        for (int round = 0; round < 2; ++round)
            for (const SDL_Event& e : input) ProcessEvent(e);
    };
    const std::string log = fixtures::captureLog(sendAll);
    EXPECT_TRUE(Drain().empty()) << "input before the stream's size reached the host";
    size_t lines = 0;
    for (size_t at = log.find("dropped until the window has the stream's size"); at != std::string::npos;
         at = log.find("dropped until the window has the stream's size", at + 1))
        ++lines;
    // Said once in the run: at the first event dropped (the pointer's move
    // to the window's centre may have been that).
    EXPECT_LE(lines, 1u) << log;

    const std::vector<fixtures::Unit> units = Clip({640, 360}, 1);
    ASSERT_EQ(units.size(), 1u);
    for (const fixtures::Unit& u : units) ASSERT_EQ(MediaPlayer::instance().inputVideo(u.data, u.size), 0);
    sendAll();
    EXPECT_TRUE(Drain().empty()) << "parsed, but the window not yet sized";
    Pump();
    ASSERT_EQ(WindowGeometryNow().windowWidth, 640);
    Drain();
    sendAll();
    const std::vector<Sent> sent = Drain();
    // Text goes as one message per UTF-16 unit: every event makes one.
    EXPECT_EQ(sent.size(), 2 * input.size());
    for (const Sent& m : sent)
        if (m.type == 3) {
            // At the picture's own scale; the stand-in's centre lies just
            // past the sized window's corner: at the picture's edge.
            EXPECT_EQ(m.x, 639) << "the motion at the picture's own scale";
            EXPECT_EQ(m.y, 359);
        }
}

// A key and a button held while the stream starts (pressed before the
// window had the stream's size: the host never saw them go down): their
// repeats and releases do not reach the host, nor the held button in a
// motion's state. Pressed again, they go whole.
TEST_F(StreamSize, AKeyOrButtonHeldAcrossTheStreamsStartReachesTheHostOnlyPressedAgain)
{
    const SDL_Event down = fixtures::KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0, 0, id_);
    const SDL_Event repeat = fixtures::KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, 0, 1, id_);
    const SDL_Event up = fixtures::KeyEvent(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a, 0, 0, id_);
    const SDL_Event press = fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 320, 180);
    const SDL_Event release = fixtures::ButtonEvent(id_, SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 320, 180);
    ProcessEvent(down);
    ProcessEvent(press);
    Stream(Clip({640, 360}, 1));
    ASSERT_TRUE(WindowGeometryNow().streamSized);
    Drain();

    // Held on: the key repeats (some 60 in a second), each with its text
    // where text input is on; the pointer drags.
    SDL_Event text;
    SDL_zero(text);
    text.type = SDL_TEXTINPUT;
    text.text.windowID = id_;
    strcpy(text.text.text, "a");
    SDL_StartTextInput();
    for (int i = 0; i < 60; ++i) {
        ProcessEvent(repeat);
        ProcessEvent(text);
    }
    SDL_StopTextInput();
    ProcessEvent(fixtures::MotionEvent(id_, 330, 180, 10, 0, SDL_BUTTON_LMASK));
    ProcessEvent(up);
    ProcessEvent(release);
    std::vector<Sent> sent = Drain();
    ASSERT_EQ(sent.size(), 1u) << "only the move (no text, no key)";
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[0].state, 0) << "without the button the host never saw pressed";

    // Pressed again: down, a repeat, up; the button down and up.
    for (const SDL_Event& e : {down, repeat, up, press, release}) ProcessEvent(e);
    sent = Drain();
    std::vector<std::pair<int, int>> keys;  // type 1: pressed
    int buttons = 0;
    for (const Sent& m : sent) {
        if (m.type == 1) keys.push_back({m.type, m.state});
        buttons += m.type == 2 ? 1 : 0;
    }
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 0}})) << "down, repeat, up";
    EXPECT_EQ(buttons, 2);
    EXPECT_EQ(sent.size(), 5u);
}

// The pointer's release (the grave key with relative mode configured) is
// the player's own: it works before the stream, when the key itself still
// reaches no host.
TEST_F(StreamSize, TheGraveKeyReleasesThePointerBeforeTheStream)
{
    const SDL_Event up = fixtures::KeyEvent(SDL_KEYUP, SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, 0, 0, id_);
    MainState::instance().relativeMouse = true;
    const SDL_bool before = SDL_GetRelativeMouseMode();
    ProcessEvent(up);
    EXPECT_NE(SDL_GetRelativeMouseMode(), before);
    ProcessEvent(up);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), before);
    MainState::instance().relativeMouse = false;
    EXPECT_TRUE(Drain().empty()) << "a key before the stream's size reached the host";
}

// A display smaller than the stream (800x600 from (100, 50)): the window is
// the largest 16:9 size that fits, centred there, its minimum a quarter of
// the picture but no more than that size, and clicks and warps are exact.
TEST_F(StreamSize, AStreamLargerThanTheDisplayFitsItWholeWithItsMinimumCapped)
{
    WindowGeometrySetUsableBounds(SmallDisplay);
    Stream(Clip({3840, 2160}, 1));
    int w = 0, h = 0, x = 0, y = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 450);
    SDL_GetWindowPosition(window_, &x, &y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 125) << "centred in the usable area";
    SDL_GetWindowMinimumSize(window_, &w, &h);
    EXPECT_EQ(w, 800) << "a quarter of the picture (960) capped at the fitted size";
    EXPECT_EQ(h, 450);
    for (const double share : {0.25, 0.75}) {
        const int x = int(800 * share), y = int(450 * share);
        const std::vector<Sent> sent = Click(x, y);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NEAR(sent[1].x, x * 3840.0 / 800, 0.5);
        EXPECT_NEAR(sent[1].y, y * 2160.0 / 450, 0.5);
        const int px = int(3840 * share), py = int(2160 * share);
        const Size at = Warp(px, py);
        EXPECT_NEAR(at.w, px * 800.0 / 3840, 0.5);
        EXPECT_NEAR(at.h, py * 450.0 / 2160, 0.5);
    }
}

// A real display, 1920x1200 (Xvfb), under a stream larger than it: the
// window the start-up made fits the whole picture on the screen, at the
// stream's first size or after a change to a larger picture mid-stream.
class StreamFit : public ::testing::Test, protected StreamWindow {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sdl_.startOnPrivateDisplay(SDL_INIT_VIDEO, "1920x1200x24")) << sdl_.failure();
        ctrl_title_flag_clear();
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        qx_rtsp_config_global()->controlEnabled = 1;
        qx_rtsp_config_global()->sendMouseMotion = 1;
        SetWindowTitleTemplate(kDefaultWindowTitle, true);
        Open();
    }
    void TearDown() override
    {
        Close();
        sdl_.stop();
    }

    // The window's size and place once the X server has them.
    bool Placed(SDL_Rect expected)
    {
        return wait_until([&] {
            Pump();
            SDL_Rect r{};
            SDL_GetWindowSize(window_, &r.w, &r.h);
            SDL_GetWindowPosition(window_, &r.x, &r.y);
            const WindowGeometry s = WindowGeometryNow();
            return r.x == expected.x && r.y == expected.y && r.w == expected.w && r.h == expected.h &&
                   s.windowWidth == expected.w && s.windowHeight == expected.h;
        });
    }

    // Clicks a quarter and three quarters of the way in land on the same
    // points of the picture; the host's warps there land back on the
    // window's points (as the X server has the pointer).
    void ExpectExact(Size stream, Size window)
    {
        for (const double share : {0.25, 0.75}) {
            const int x = int(window.w * share), y = int(window.h * share);
            const std::vector<Sent> sent = Click(x, y);
            ASSERT_EQ(sent.size(), 2u);
            for (const Sent& m : sent) {
                EXPECT_NEAR(m.x, x * double(stream.w) / window.w, 0.5) << share << " type " << m.type;
                EXPECT_NEAR(m.y, y * double(stream.h) / window.h, 0.5) << share << " type " << m.type;
            }
            const int px = int(stream.w * share), py = int(stream.h * share);
            Warp(px, py);
            int wx = 0, wy = 0, gx = -1, gy = -1;
            SDL_GetWindowPosition(window_, &wx, &wy);
            SDL_GetGlobalMouseState(&gx, &gy);
            EXPECT_NEAR(gx - wx, px * double(window.w) / stream.w, 0.5) << share << " warp";
            EXPECT_NEAR(gy - wy, py * double(window.h) / stream.h, 0.5) << share << " warp";
        }
    }

    fixtures::SdlVideo sdl_;
};

TEST_F(StreamFit, A4kStreamOnA1920x1200DisplayIsShownWholeAndClicksStayExact)
{
    Stream(Clip({3840, 2160}, 1));
    ASSERT_TRUE(Placed({0, 60, 1920, 1080})) << "the largest 16:9 window that fits, centred";
    int w = 0, h = 0;
    SDL_GetWindowMinimumSize(window_, &w, &h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "Rereve Rudavez #0 (1920x1080)");
    ExpectExact({3840, 2160}, {1920, 1080});
}

// The window takes the stream's size under a still pointer (the stand-in
// 1280x720 shrinks to 640x360, which leaves the pointer past its corner,
// then is centred under it again): the window system reports where the
// pointer is in the new window, and none of that is a move of the player's,
// so no motion reaches the host. The player's own move then does, at its
// place in the picture.
TEST_F(StreamFit, OnlyThePlayersMotionReachesTheHostWhenTheWindowTakesTheStreamsSize)
{
    Stream(Clip({640, 360}, 1));
    ASSERT_TRUE(Placed({640, 420, 640, 360})) << "the stream's size, centred";
    // Xvfb's pointer starts at the screen's centre, the window's now.
    ASSERT_TRUE(wait_until([&] {
        Pump();
        int x = -1, y = -1;
        SDL_GetMouseState(&x, &y);
        return SDL_GetMouseFocus() == window_ && x == 320 && y == 180;
    })) << "the window system did not report the pointer in the window";
    std::vector<Sent> sent = Drain();
    for (const Sent& m : sent)
        EXPECT_NE(m.type, 3) << "a motion the player did not make reached the host at " << m.x << "," << m.y;
    sent.clear();

    bool moved = false;
    peer::run("DISPLAY=" + sdl_.display()->name() + " timeout 60 xdotool mousemove 740 470", &moved);
    ASSERT_TRUE(moved) << "xdotool did not move the pointer";
    ASSERT_TRUE(wait_until([&] {
        Pump();
        for (const Sent& m : Drain()) sent.push_back(m);
        return !sent.empty();
    })) << "the player's move did not reach the host";
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 3);
    EXPECT_EQ(sent[0].x, 100);
    EXPECT_EQ(sent[0].y, 50);
}

// The pointer's comings and goings on the 1920x1080 window of a 4K stream
// (every window position twice over in the picture). SDL reports the
// pointer's first position back in the window as a motion that moves
// nothing: when the player brought it back, the host gets it, at its place
// in the picture. When the window moved or changed size under a still
// pointer (as a window manager or the player's resize does it) or the host
// warped the pointer, SDL reports the same: those entries stay unsent.
using Positions = std::vector<std::pair<int, int>>;

class PointerEntries : public StreamFit {
protected:
    // xdotool on the display: the player's hand, or the window system's.
    void Xdo(const std::string& args)
    {
        bool ok = false;
        peer::run("DISPLAY=" + sdl_.display()->name() + " timeout 60 xdotool " + args, &ok);
        ASSERT_TRUE(ok) << "xdotool " << args;
    }
    // Until SDL has the pointer at (x, y) in the window (or out of it), every
    // event handled as the main loop does; the motions the host got on the
    // way, as picture positions.
    Positions Until(bool in, int x = -1, int y = -1)
    {
        Positions motions;
        const bool there = wait_until([&] {
            Pump();
            for (const Sent& m : Drain())
                if (m.type == 3) motions.push_back({m.x, m.y});
            int atX = -1, atY = -1;
            SDL_GetMouseState(&atX, &atY);
            return in ? SDL_GetMouseFocus() == window_ && atX == x && atY == y : SDL_GetMouseFocus() == nullptr;
        });
        EXPECT_TRUE(there) << "SDL did not report the pointer " << (in ? "at its place in" : "out of") << " the window";
        return motions;
    }
    // The player takes the pointer out of the window (its motion at the
    // window's edge on the way out is a move of the player's, not the
    // subject here).
    void TakeOut(int screenX, int screenY)
    {
        Xdo("mousemove " + std::to_string(screenX) + " " + std::to_string(screenY));
        Until(false);
    }
};

TEST_F(PointerEntries, ThePlayersReturnReachesTheHostButNoEntryAWindowChangeOrAWarpMade)
{
    Stream(Clip({3840, 2160}, 1));
    ASSERT_TRUE(Placed({0, 60, 1920, 1080})) << "the largest 16:9 window that fits, centred";
    EXPECT_EQ(Until(true, 960, 540), Positions()) << "the pointer put at the window's centre";
    const std::string xwindow =
        peer::trim(peer::run("DISPLAY=" + sdl_.display()->name() + " xdotool search --name '^Rereve Rudavez'"));
    ASSERT_NE(xwindow, "");
    ASSERT_EQ(xwindow.find('\n'), std::string::npos) << "one window: " << xwindow;

    // Out above the window and back in: the first position goes.
    TakeOut(960, 20);
    Xdo("mousemove 500 400");
    EXPECT_EQ(Until(true, 500, 340), Positions({{1000, 680}})) << "the return into the window";

    // The host's warps, from out of the window and within it.
    TakeOut(960, 20);
    Warp(1000, 1000);
    EXPECT_EQ(Until(true, 500, 500), Positions()) << "the host's warp into the window";
    Warp(2000, 1000);
    EXPECT_EQ(Until(true, 1000, 500), Positions()) << "the host's warp in the window";

    // The window grows under the pointer held below it.
    TakeOut(960, 1170);
    Xdo("windowsize " + xwindow + " 1920 1140");
    EXPECT_EQ(Until(true, 960, 1110), Positions()) << "the window grew under the pointer";
    // It shrinks away from under the pointer, and moves back under it.
    Xdo("windowsize " + xwindow + " 960 540");
    Until(false);
    Xdo("windowmove " + xwindow + " 500 700");
    EXPECT_EQ(Until(true, 460, 470), Positions()) << "the window moved back under the pointer";

    // The player's own return still goes, at the window's new scale (4).
    TakeOut(100, 100);
    Xdo("mousemove 600 800");
    EXPECT_EQ(Until(true, 100, 100), Positions({{400, 400}})) << "the return into the moved window";
}

TEST_F(StreamFit, ALargerPictureMidStreamFitsTheWindowAnew)
{
    const std::vector<fixtures::Unit> first = Clip({1280, 720}, 2), second = Clip({3840, 2160}, 2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    Stream(first);
    ASSERT_TRUE(Played(2)) << "the first clip was not played";
    ASSERT_TRUE(Placed({320, 240, 1280, 720})) << "it fits: the stream's size, centred";
    ExpectExact({1280, 720}, {1280, 720});

    Stream(second);
    ASSERT_TRUE(Played(4)) << "the second clip was not played";
    ASSERT_EQ(WindowGeometryNow().pictureWidth, 3840);
    ASSERT_TRUE(Placed({0, 60, 1920, 1080})) << "the new picture no longer fits the display";
    ExpectExact({3840, 2160}, {1920, 1080});
}

}  // namespace
