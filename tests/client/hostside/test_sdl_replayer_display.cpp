// The input replayer on a private X display (Xvfb) with the system's input
// poster (XTest): a replayed key press reaches the focused test window as
// the key of the same US letter, and a replayed click lands where the
// replayed motion (plus the crop offset) put the pointer.
#include <gtest/gtest.h>

#include <SDL_keycode.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdlib>
#include <functional>

#include "common/private_display.h"
#include "common/wait_until.h"
#include "control/message/ctrl_msg.h"
#include "hostside/sdl_replayer.h"

namespace {

// The next event the predicate accepts, waiting at most a generous bound
// so that a lost event fails the test instead of hanging it.
bool WaitForEvent(Display* d, XEvent* out, const std::function<bool(const XEvent&)>& want)
{
    return wait_until(
        [&] {
            while (XPending(d) > 0) {
                XNextEvent(d, out);
                if (want(*out)) return true;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 50);
            return false;
        },
        kWaitBound, std::chrono::milliseconds(0));
}

void Replay(sdlmsg& m, int length) { sdl_replayer_callback(reinterpret_cast<const uint8_t*>(&m), length); }

TEST(ReplayerDisplay, ReplayedKeyAndClickReachTheWindow)
{
    // The system's poster keeps its connection for the process's life, so
    // the display does too.
    static fixtures::PrivateDisplay xvfb;
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.name().c_str(), 1);

    Display* d = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(d, nullptr);
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 400, 0, 0, 0);
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(d, window);
    XEvent e;
    ASSERT_TRUE(WaitForEvent(d, &e, [](const XEvent& ev) { return ev.type == MapNotify; }));
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);

    const sdl_replayer_rect crop = {10, 20, 1289, 819};
    ASSERT_EQ(sdl_replayer_init(&crop), 0);

    sdlmsg m;
    sdlmsg_build_key(&m, 1, 4, SDLK_a, 0, 0, 0);
    Replay(m, SDLMSG_KEY_SIZE);
    sdlmsg_build_key(&m, 0, 4, SDLK_a, 0, 0, 0);
    Replay(m, SDLMSG_KEY_SIZE);
    ASSERT_TRUE(WaitForEvent(d, &e, [](const XEvent& ev) { return ev.type == KeyPress; }));
    EXPECT_EQ(XLookupKeysym(&e.xkey, 0), KeySym(XK_a));
    ASSERT_TRUE(WaitForEvent(d, &e, [](const XEvent& ev) { return ev.type == KeyRelease; }));
    EXPECT_EQ(XLookupKeysym(&e.xkey, 0), KeySym(XK_a));

    sdlmsg_build_motion(&m, 100, 200, 0, 0, 0, 0);
    Replay(m, SDLMSG_MOUSE_SIZE);
    sdlmsg_build_button(&m, 1, 1, 0, 0, SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S, 1);
    Replay(m, SDLMSG_MOUSE_SIZE);
    sdlmsg_build_button(&m, 0, 1, 0, 0, SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S, 1);
    Replay(m, SDLMSG_MOUSE_SIZE);
    ASSERT_TRUE(WaitForEvent(d, &e, [](const XEvent& ev) { return ev.type == ButtonPress; }));
    EXPECT_EQ(e.xbutton.button, 1u);
    EXPECT_EQ(e.xbutton.x, 110);
    EXPECT_EQ(e.xbutton.y, 220);

    XDestroyWindow(d, window);
    XCloseDisplay(d);
}

}  // namespace
