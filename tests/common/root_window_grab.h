// The whole of an X display as the server holds it (without the pointer),
// read over Xlib in the test's own process: a grab by the ffmpeg tool takes
// a process start of a second or more, too coarse and too dear for tests
// that grab every few hundred milliseconds. Link PkgConfig::XTST (Xlib).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

class RootWindowGrab {
public:
    RootWindowGrab() = default;
    RootWindowGrab(const RootWindowGrab&) = delete;
    RootWindowGrab& operator=(const RootWindowGrab&) = delete;
    ~RootWindowGrab()
    {
        if (image_) XDestroyImage(image_);
        if (x_) XCloseDisplay(x_);
    }

    // The display's root window now (ZPixmap, every plane), kept until the
    // next grab; null when the display cannot be reached. The connection is
    // kept for the next grab. (XGetSubImage into the kept picture would
    // copy it pixel by pixel through a fresh one: dearer than a new one.)
    const XImage* grab(const std::string& display)
    {
        if (!x_) x_ = XOpenDisplay(display.c_str());
        if (!x_) return nullptr;
        const Window root = DefaultRootWindow(x_);
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, root, &a)) return nullptr;
        XImage* now = XGetImage(x_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!now) return nullptr;
        if (image_) XDestroyImage(image_);
        image_ = now;
        return image_;
    }

private:
    Display* x_ = nullptr;
    XImage* image_ = nullptr;
};
