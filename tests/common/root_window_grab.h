// The whole of an X display as the server holds it (without the pointer),
// read over Xlib in the test's own process: a grab by the ffmpeg tool takes
// a process start of a second or more, too coarse and too dear for tests
// that grab every few hundred milliseconds. The server writes the picture
// into memory shared with the test (MIT-SHM) when it can: a fresh 4 MB
// image per grab, copied through the socket, made the test's own process
// about as busy as the client it watches. Link PkgConfig::XTST and
// PkgConfig::XEXT.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

class RootWindowGrab {
public:
    RootWindowGrab() = default;
    RootWindowGrab(const RootWindowGrab&) = delete;
    RootWindowGrab& operator=(const RootWindowGrab&) = delete;
    ~RootWindowGrab()
    {
        release();
        if (x_) XCloseDisplay(x_);
    }

    // The display's root window now (ZPixmap, every plane), kept until the
    // next grab; null when the display cannot be reached. The connection
    // and, with shared memory, the picture are kept for the next grab.
    const XImage* grab(const std::string& display)
    {
        if (!x_) x_ = XOpenDisplay(display.c_str());
        if (!x_) return nullptr;
        const Window root = DefaultRootWindow(x_);
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, root, &a)) return nullptr;
        if (image_ && (image_->width != a.width || image_->height != a.height)) release();
        if (!image_) attachShared(a);
        if (shared_) return XShmGetImage(x_, root, image_, 0, 0, AllPlanes) ? image_ : nullptr;
        XImage* now = XGetImage(x_, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!now) return nullptr;
        release();
        image_ = now;
        return image_;
    }

private:
    static int NoteError(Display*, XErrorEvent*)
    {
        attachFailed_ = true;
        return 0;
    }
    // A picture in shared memory the server attached; shared_ stays false
    // (plain grabs) when the server or the system has none to give.
    void attachShared(const XWindowAttributes& a)
    {
        if (!XShmQueryExtension(x_)) return;
        XImage* image = XShmCreateImage(x_, a.visual, unsigned(a.depth), ZPixmap, nullptr, &segment_, unsigned(a.width),
                                        unsigned(a.height));
        if (!image) return;
        segment_.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(image->height), IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            XDestroyImage(image);
            return;
        }
        segment_.shmaddr = image->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        segment_.readOnly = False;
        // A refused attach is an X error, which would end the process by
        // default: noted instead, and the plain grab used.
        attachFailed_ = false;
        XSync(x_, False);
        XErrorHandler previous = XSetErrorHandler(NoteError);
        bool attached = segment_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(x_, &segment_);
        XSync(x_, False);
        attached = attached && !attachFailed_;
        XSetErrorHandler(previous);
        // Removed once both sides have let go of it, also if the test dies.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (segment_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment_.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            return;
        }
        image_ = image;
        shared_ = true;
    }
    void release()
    {
        if (!image_) return;
        if (shared_) {
            XShmDetach(x_, &segment_);
            XSync(x_, False);
            shmdt(segment_.shmaddr);
            image_->data = nullptr;  // the segment's, not Xlib's to free
            shared_ = false;
        }
        XDestroyImage(image_);
        image_ = nullptr;
    }

    Display* x_ = nullptr;
    XImage* image_ = nullptr;
    bool shared_ = false;
    XShmSegmentInfo segment_{};
    static inline bool attachFailed_ = false;  // set by NoteError; test thread only
};
