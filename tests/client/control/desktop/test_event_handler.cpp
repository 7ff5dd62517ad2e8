// Window events, synthesised under SDL's dummy video driver, reach the
// control queue as the host expects them: key, button, motion, wheel and
// text translation with the window-to-video scaling and the host's button
// swap, the filters (Alt+Return, text input, control off, input blocked),
// and the window title and scale-quality work of a resize; the notice of a
// video that cannot be decoded, said once in front of every later title.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/desktop/cross_bridge.h"
#include "control/channel/input_block.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "state/main_state.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"
#include "state/window_title.h"
#include "common/line_log_capture.h"
#include "event_fixture.h"
#include "control/channel/ctrl_log.h"
#include "common/log_capture.h"
#include "maindispatch/main_dispatch.h"

namespace {

std::string Hex(const uint8_t* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Every queued message as hex, oldest first; the queue is left empty.
std::vector<std::string> Drain()
{
    std::vector<std::string> out;
    while (void* slot = ctrl_client_queue_peek()) {
        out.push_back(Hex(ctrl_queue_slot_data(slot), ctrl_queue_slot_length(slot)));
        ctrl_client_queue_release(slot);
    }
    return out;
}

using fixtures::KeyEvent;
using fixtures::UserEvent;

class EventHandler : public fixtures::DummyVideoTest {
protected:
    void SetUp() override
    {
        DummyVideoTest::SetUp();
        ProcessEvent(UserEvent(UserEventCreateWindow()));
        window_ = MainState::instance().window.load();
        ASSERT_NE(window_, nullptr);
        id_ = SDL_GetWindowID(window_);
        // The player has parsed a 1280x720 stream (streams of their own
        // sizes are test_event_stream_size.cpp's). Shrink the window to
        // half so that every position doubles.
        EventHandlerStreamSize(1280, 720);
        Resize(640, 360);
        Drain();
    }
    void TearDown() override
    {
        EventHandlerReset();
        CrossSetInputBlocked(false);
        SDL_StopTextInput();
        MainState::instance().window = nullptr;
        SDL_DestroyWindow(window_);
        ctrl_client_queue_clear();
    }

    void Resize(int w, int h) { ProcessEvent(fixtures::SizeChangedEvent(id_, w, h)); }
    SDL_Event Motion(int x, int y, int xrel, int yrel, Uint32 state)
    {
        return fixtures::MotionEvent(id_, x, y, xrel, yrel, state);
    }
    SDL_Event Button(Uint32 type, Uint8 button, int x, int y, Uint8 clicks = 1)
    {
        return fixtures::ButtonEvent(id_, type, button, x, y, clicks);
    }
    SDL_Event Wheel(int y, Uint32 direction = SDL_MOUSEWHEEL_NORMAL)
    {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = id_;
        e.wheel.y = y;
        e.wheel.direction = direction;
        return e;
    }

    SDL_Window* window_ = nullptr;
    Uint32 id_ = 0;
    LogCapture log_{ctrl_set_log_function};
};

// Expected bytes are written out field by field from the wire layout:
// key 19 bytes (size, type 1, 0, pressed, 0, repeat, scancode, key code,
// Unicode, modifiers); mouse 16 bytes (button: pressed, button at 4-5, x, y
// at 8-11; motion: state, relative at 6-7, x, y, xrel, yrel; wheel: two
// values at 8-11), all big-endian.
TEST_F(EventHandler, TranslatesInputIntoTheHostsMessages)
{
    struct Case {
        const char* name;
        bool swap, textInput;
        SDL_Event event;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"key a down",
         false,
         false,
         KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT),
         {"00130100010000000400000061000000000001"}},
        {"key a up, repeat",
         false,
         false,
         KeyEvent(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a, 0, 1),
         {"00130100000001000400000061000000000000"}},
        {"keypad Enter down goes as Return",
         false,
         false,
         KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER),
         {"0013010001000000280000000d000000000000"}},
        {"keypad Enter up stays keypad",
         false,
         false,
         KeyEvent(SDL_KEYUP, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER),
         {"00130100000000005840000058000000000000"}},
        {"Alt+Return down", false, false, KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_LALT), {}},
        {"Alt+Return up", false, false, KeyEvent(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_RALT), {}},
        {"text input: a down comes as text", false, true, KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a), {}},
        {"text input: a up",
         false,
         true,
         KeyEvent(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a),
         {"00130100000000000400000061000000000000"}},
        {"text input: Backspace down",
         false,
         true,
         KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE),
         {"00130100010000002a00000008000000000000"}},
        {"text input: Left down",
         false,
         true,
         KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_LEFT, SDLK_LEFT),
         {"00130100010000005040000050000000000000"}},
        {"motion doubles",
         false,
         false,
         Motion(320, 180, 1, -1, SDL_BUTTON_LMASK),
         {"0010030000000100028001680002fffe"}},
        {"motion, swapped left mask",
         true,
         false,
         Motion(320, 180, 1, 0, SDL_BUTTON_LMASK),
         {"00100300000004000280016800020000"}},
        {"motion, swapped right mask",
         true,
         false,
         Motion(1, 1, 0, 1, SDL_BUTTON_RMASK),
         {"00100300000001000002000200000002"}},
        {"motion, two buttons pass",
         true,
         false,
         Motion(1, 1, -1, 0, SDL_BUTTON_LMASK | SDL_BUTTON_RMASK),
         {"001003000000050000020002fffe0000"}},
        {"a motion that moves nothing is SDL's report, not a move", false, false, Motion(320, 180, 0, 0, 0), {}},
        {"left down",
         false,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 100, 50, 2),
         {"001002020101000000c8006400000000"}},
        {"left up",
         false,
         false,
         Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 100, 50),
         {"001002010001000000c8006400000000"}},
        {"swapped left is 3",
         true,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 0, 0),
         {"00100201010300000000000000000000"}},
        {"swapped right is 1",
         true,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 0, 0),
         {"00100201010100000000000000000000"}},
        {"swapped middle stays",
         true,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 0, 0),
         {"00100201010200000000000000000000"}},
        {"swapped X1 is 2",
         true,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 0, 0),
         {"00100201010200000000000000000000"}},
        {"swapped X2 is 3",
         true,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X2, 0, 0),
         {"00100201010300000000000000000000"}},
        {"X1 unswapped",
         false,
         false,
         Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 0, 0),
         {"00100201010400000000000000000000"}},
        {"wheel up is negated", false, false, Wheel(1), {"0010040000000000ffff000000000000"}},
        {"wheel flipped", false, false, Wheel(-3, SDL_MOUSEWHEEL_FLIPPED), {"00100400000000000003000100000000"}},
    };
    for (const Case& c : cases) {
        EventHandlerSetSwapMouse(c.swap);
        if (c.textInput) SDL_StartTextInput();
        else SDL_StopTextInput();
        ProcessEvent(c.event);
        EXPECT_EQ(Drain(), c.sent) << c.name;
    }
}

// The pointer's first position after it came into the window, which SDL
// reports as a motion that moves nothing, goes once, at the picture's
// scale; not after an entry the window's change made (the entry already
// queued when the change was handled), nor after a change since the entry,
// the pointer's leaving again or another window's entry.
TEST_F(EventHandler, ThePointersFirstPositionBackInTheWindowGoesOnce)
{
    const auto window = [this](Uint8 what, Uint32 id) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        e.window.windowID = id;
        return e;
    };
    const SDL_Event enter = window(SDL_WINDOWEVENT_ENTER, id_), leave = window(SDL_WINDOWEVENT_LEAVE, id_);
    const SDL_Event still = Motion(100, 50, 0, 0, 0), change = fixtures::SizeChangedEvent(id_, 640, 360);
    const std::string at100x50 = "001003000000000000c8006400000000";
    // A step is handled at once, and then whatever SDL has queued, as the
    // main loop does; or put in SDL's queue, to be handled after the next.
    enum How { kHandle, kQueue };
    struct Step {
        How how;
        SDL_Event event;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"the entry's motion", {{kHandle, enter}, {kHandle, still}, {kHandle, still}}, {at100x50}},
        {"the entry's motion moved already",
         {{kHandle, enter}, {kHandle, Motion(100, 50, 1, 1, 0)}, {kHandle, still}},
         {"001003000000000000c8006400020002"}},
        {"an entry a change made", {{kQueue, enter}, {kHandle, change}, {kHandle, still}}, {}},
        {"a change after the entry", {{kHandle, enter}, {kHandle, change}, {kHandle, still}}, {}},
        {"an entry after a change", {{kHandle, change}, {kHandle, enter}, {kHandle, still}}, {at100x50}},
        {"left again", {{kHandle, enter}, {kHandle, leave}, {kHandle, still}}, {}},
        {"another window's entry", {{kHandle, window(SDL_WINDOWEVENT_ENTER, id_ + 1)}, {kHandle, still}}, {}},
    };
    // What the window's making left queued, then the half-size window
    // again (the dummy window keeps its own size).
    SDL_Event e;
    while (SDL_PollEvent(&e)) ProcessEvent(e);
    Resize(640, 360);
    Drain();
    for (const Case& c : cases) {
        for (Step step : c.steps) {
            if (step.how == kQueue) {
                ASSERT_EQ(SDL_PushEvent(&step.event), 1) << SDL_GetError();
                continue;
            }
            ProcessEvent(step.event);
            while (SDL_PollEvent(&e)) ProcessEvent(e);
        }
        EXPECT_EQ(Drain(), c.sent) << c.name;
    }
}

TEST_F(EventHandler, TextGoesAsOneMessagePerUtf16Unit)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    strcpy(e.text.text, "\xC3\xA9\xF0\x9F\x98\x80");  // é U+1F600
    ProcessEvent(e);
    std::vector<std::string> sent = Drain();
    ASSERT_EQ(sent.size(), 3u);
    const char* units[] = {"000000e9", "0000d83d", "0000de00"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(sent[i].size(), 504u * 2);
        // Header, then words 0, unit, 1, 0 (big-endian), no payload.
        EXPECT_EQ(sent[i].substr(0, 40), std::string("01f80700") + "00000000" + units[i] + "00000001" + "00000000");
        EXPECT_EQ(sent[i].find_first_not_of('0', 40), std::string::npos);
    }
    // Broken UTF-8 sends nothing rather than garbage.
    strcpy(e.text.text, "a\xC3");
    ProcessEvent(e);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EventHandler, NothingIsForwardedWhenControlIsOffBlockedOrForeign)
{
    const SDL_Event events[] = {Motion(10, 10, 1, 1, 0), Button(SDL_MOUSEBUTTONDOWN, 1, 10, 10), Wheel(1),
                                KeyEvent(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a)};
    CrossSetInputBlocked(true);
    for (const SDL_Event& e : events) ProcessEvent(e);
    EXPECT_EQ(Drain().size(), 1u) << "only the key passes a blocked pointer";
    CrossSetInputBlocked(false);

    qx_rtsp_config_global()->sendMouseMotion = 0;
    for (const SDL_Event& e : events) ProcessEvent(e);
    EXPECT_EQ(Drain().size(), 2u) << "button and key without motion forwarding";
    qx_rtsp_config_global()->sendMouseMotion = 1;

    qx_rtsp_config_global()->controlEnabled = 0;
    for (const SDL_Event& e : events) ProcessEvent(e);
    EXPECT_TRUE(Drain().empty());
    qx_rtsp_config_global()->controlEnabled = 1;

    SDL_Event foreign = Motion(10, 10, 0, 0, 0);
    foreign.motion.windowID = id_ + 100;
    ProcessEvent(foreign);
    SDL_Event foreignButton = Button(SDL_MOUSEBUTTONDOWN, 1, 10, 10);
    foreignButton.button.windowID = id_ + 100;
    ProcessEvent(foreignButton);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EventHandler, ResizeFormatsOnlyThreeIntegersAndPicksTheScaleQuality)
{
    Resize(1279, 720);
    EXPECT_STREQ(SDL_GetHint("SDL_RENDER_SCALE_QUALITY"), "1");
    Resize(1280, 720);
    EXPECT_STREQ(SDL_GetHint("SDL_RENDER_SCALE_QUALITY"), "0");
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "Rereve Rudavez #0 (1280x720)");

    // Any other conversion stays text, and a fourth %d is not filled.
    SetWindowTitleTemplate("%s%n %x #%d %dx%d %d", true);
    Resize(800, 600);
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "%s%n %x #0 800x600 %d");

    // A title longer than 63 bytes is cut before a character, not in it.
    SetWindowTitleTemplate(std::string(61, 'a') + "\xE9\xB9\xA4 %d", true);
    Resize(800, 600);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), std::string(61, 'a'));

    // The host's title is shown unchanged, never formatted, also on resize.
    SetWindowTitleTemplate("Host %d%s%n", false);
    Resize(640, 360);
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "Host %d%s%n");
}

// How often `text` stands in `log`.
size_t Occurrences(const std::string& log, const std::string& text)
{
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

TEST_F(EventHandler, AVideoThatCannotBeDecodedIsSaidInTheTitleOnce)
{
    const std::string notice = "无法解码视频 (hevc decoder unavailable) | ";
    const std::string log = fixtures::captureLog([] {
        // Both causes may come: the first is said, from any thread.
        std::thread([] { WindowTitleShowNotice("hevc decoder unavailable"); }).join();
        WindowTitleShowNotice("libavcodec.so.59 did not load");
        MainDispatchDrain();
    });
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), notice + "Rereve Rudavez #0 (640x360)");
    EXPECT_EQ(Occurrences(log, "the video cannot be decoded"), 1u) << log;

    // Later titles keep it in front, once: a resize, the host's title, and
    // a title that already carries it.
    Resize(800, 600);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), notice + "Rereve Rudavez #0 (800x600)");
    for (const std::string& host : {std::string("Host"), notice + "Host"}) {
        EventHandlerSetTitle(host);
        EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), notice + "Host");
    }
    WindowTitleNoticeReset();
}

TEST_F(EventHandler, FramesLostToAShortReceiveBufferAreSaidInTheTitleOnceBesideTheDecodeNotice)
{
    const std::string buffer = "接收缓冲区过小, 画面丢帧 (请设置 net.core.rmem_max=16777216) | ";
    const std::string decode = "无法解码视频 (hevc decoder unavailable) | ";
    const std::string log = fixtures::captureLog([] {
        WindowTitleShowReceiveBufferNotice("net.core.rmem_max=16777216");
        std::thread([] { WindowTitleShowReceiveBufferNotice("net.core.rmem_max=16777216"); }).join();
        MainDispatchDrain();
    });
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), buffer + "Rereve Rudavez #0 (640x360)");
    EXPECT_EQ(Occurrences(log, "short receive buffer"), 1u) << log;

    // A decode notice after it goes in front of it; later titles keep both,
    // once each, whatever of them they carry already.
    WindowTitleShowNotice("hevc decoder unavailable");
    MainDispatchDrain();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), decode + buffer + "Rereve Rudavez #0 (640x360)");
    Resize(800, 600);
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), decode + buffer + "Rereve Rudavez #0 (800x600)");
    for (const std::string& host : {std::string("Host"), buffer + "Host", decode + buffer + "Host"}) {
        EventHandlerSetTitle(host);
        EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), decode + buffer + "Host");
    }
    WindowTitleNoticeReset();
}

TEST_F(EventHandler, KeyUpOfGraveFlipsRelativeModeOnlyWhenConfigured)
{
    ProcessEvent(KeyEvent(SDL_KEYUP, SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE));
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    EXPECT_EQ(Drain().size(), 1u) << "the key still goes to the host";
    MainState::instance().relativeMouse = true;
    ProcessEvent(KeyEvent(SDL_KEYUP, SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE));
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    ProcessEvent(KeyEvent(SDL_KEYUP, SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE));
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    MainState::instance().relativeMouse = false;
}

std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point FakeNow() { return g_now; }

int Toasts()
{
    int n = 0;
    for (const std::string& line : LogCapture::Take())
        if (line.rfind("CrossShowToast ", 0) == 0) ++n;
    return n;
}

TEST_F(EventHandler, RenderStepComposesEverySecondAndHintsEveryFiveAtMost)
{
    using std::chrono::milliseconds;
    MainState& state = MainState::instance();
    g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EventHandlerSetClock(FakeNow);
    // The render step as the player and the render timer ask for it.
    EventHandlerInstall();
    const auto render = [] {
        MainDispatchRequest(MainState::instance().renderSlot());
        MainDispatchDrain();
    };
    state.framesInterval = 5;
    state.lossRate = 25.4f;
    state.bitrateKbps = 8000;
    state.controlLatencyMs = 10;
    state.hintSuppressed = false;
    QualityTable::instance().slots[1] = 0;

    render();  // starts the clocks
    g_now += milliseconds(999);
    render();
    EXPECT_EQ(state.framesInterval.load(), 5u) << "not yet a second";
    g_now += milliseconds(1);
    render();
    EXPECT_EQ(state.framesInterval.load(), 0u) << "a full second: the counters restart";
    EXPECT_EQ(Toasts(), 0) << "the hint waits more than five seconds";

    g_now += milliseconds(5000);
    render();
    EXPECT_EQ(Toasts(), 1) << "loss of 25%";
    g_now += milliseconds(5001);
    render();
    EXPECT_EQ(Toasts(), 0) << "the same loss again is not hinted twice";

    QualityTable::instance().slots[1] = 9000;
    for (int i = 0; i < 2; i++) {
        g_now += milliseconds(5001);
        render();
        EXPECT_EQ(Toasts(), 1) << "a bitrate below the low slot hints at every check";
    }
    g_now += milliseconds(3000);
    render();
    EXPECT_EQ(Toasts(), 0) << "between checks nothing";
    state.hintSuppressed = true;
    g_now += milliseconds(5001);
    render();
    EXPECT_EQ(Toasts(), 0) << "ticked away";

    state.hintSuppressed = false;
    state.lossRate = 0;
    state.bitrateKbps = 0;
    state.controlLatencyMs = 0;
    QualityTable::instance().slots[1] = 0;
    EventHandlerSetClock(nullptr);
}

}  // namespace
