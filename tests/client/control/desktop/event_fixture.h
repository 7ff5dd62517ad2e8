// What the event handler's suites share: SDL's dummy video driver for the
// whole suite, a fresh control queue with control and mouse motion on for
// each case, and the SDL events they hand to ProcessEvent. Test thread (the
// main thread).
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "state/qx_rtsp_config.h"
#include "state/window_title.h"
#include "common/sdl_video.h"

namespace fixtures {

inline SDL_Event UserEvent(int code, void* data1 = nullptr)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_USEREVENT;
    e.user.code = code;
    e.user.data1 = data1;
    return e;
}

inline SDL_Event SizeChangedEvent(Uint32 windowId, int w, int h)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.windowID = windowId;
    e.window.data1 = w;
    e.window.data2 = h;
    return e;
}

// A move of the player's: SDL reports none that moves nothing.
inline SDL_Event MotionEvent(Uint32 windowId, int x, int y, int xrel = 1, int yrel = 1, Uint32 state = 0)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = windowId;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    e.motion.state = state;
    return e;
}

inline SDL_Event KeyEvent(Uint32 type, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = 0, Uint8 repeat = 0,
                          Uint32 windowId = 0)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    e.key.windowID = windowId;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

inline SDL_Event ButtonEvent(Uint32 windowId, Uint32 type, Uint8 button, int x, int y, Uint8 clicks = 1)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = type;
    e.button.windowID = windowId;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    e.button.clicks = clicks;
    return e;
}

// The suite runs under SDL's dummy video driver; each case starts with an
// empty control queue, control and mouse motion on, the default title.
class DummyVideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sdl_.startDummy()) << sdl_.failure();
        // Titles to the host are another test's subject.
        ctrl_title_flag_clear();
    }
    static void TearDownTestSuite() { sdl_.stop(); }
    inline static SdlVideo sdl_;

    void SetUp() override
    {
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        qx_rtsp_config_global()->controlEnabled = 1;
        qx_rtsp_config_global()->sendMouseMotion = 1;
        SetWindowTitleTemplate(kDefaultWindowTitle, true);
    }
};

}  // namespace fixtures
