#include "displayerrors/display_errors.h"

#include <X11/Xlib.h>

#include <atomic>

#include "system/cxlog.h"

namespace {

std::atomic<unsigned long> g_count{0};

bool PowerOfTen(unsigned long n)
{
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}

int OnError(Display* display, XErrorEvent* error)
{
    const unsigned long n = ++g_count;
    if (n <= DISPLAY_ERRORS_LOGGED) {
        char text[256] = "";
        XGetErrorText(display, error->error_code, text, sizeof text);
        CXLogError("[X11] error %d (%s) on request %d.%d, resource 0x%lx; the client goes on%s",
                   static_cast<int>(error->error_code), text, static_cast<int>(error->request_code),
                   static_cast<int>(error->minor_code), static_cast<unsigned long>(error->resourceid),
                   n == DISPLAY_ERRORS_LOGGED ? " (further ones are counted, not logged)" : "");
    } else if (PowerOfTen(n)) {
        CXLogError("[X11] %lu errors so far", n);
    }
    return 0;  // ignored: Xlib goes on
}

}  // namespace

void DisplayErrorsCatch() { XSetErrorHandler(OnError); }

unsigned long DisplayErrorsCount() { return g_count.load(); }
