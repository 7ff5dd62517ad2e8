// X errors after DisplayErrorsCatch: the process goes on (Xlib's and SDL's
// handlers end it), the first ten are logged one line each and after them
// only a count at each power of ten. On a private X display, with SDL's
// X11 video started first, as the client does.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "common/log_capture.h"
#include "common/sdl_video.h"
#include "displayerrors/display_errors.h"

namespace {

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DisplayErrors, ErrorsAreLoggedAndCountedAndTheProcessGoesOn)
{
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startOnPrivateDisplay()) << sdl.failure();
    DisplayErrorsCatch();
    Display* x = XOpenDisplay(sdl.display()->name().c_str());
    ASSERT_NE(x, nullptr);

    const unsigned long before = DisplayErrorsCount();
    const std::string log = fixtures::captureLog([&] {
        // A pixmap that does not exist: BadPixmap, one error per request.
        for (int i = 0; i < 100; ++i) XFreePixmap(x, 0x1234567);
        XSync(x, False);
    });
    EXPECT_EQ(DisplayErrorsCount() - before, 100u);
    EXPECT_EQ(Occurrences(log, "[X11] error "), DISPLAY_ERRORS_LOGGED) << log;
    EXPECT_EQ(Occurrences(log, "further ones are counted, not logged"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "[X11] 100 errors so far"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "errors so far"), 1u) << log;

    // The connection still serves requests.
    Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    XSync(x, False);
    EXPECT_EQ(DisplayErrorsCount() - before, 100u);
    XDestroyWindow(x, w);
    XCloseDisplay(x);
    sdl.stop();
}

}  // namespace
