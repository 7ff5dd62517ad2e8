// The main window's geometry, in one owner: the stand-in size the window is
// made at before the stream is known, the fit of a picture to the usable
// area of the window's display, the stream's size (the host's picture, in
// which every position the host gets or sends is), the window's current
// size, its minimum (a quarter of the picture, capped at the fitted size),
// the scale between the window and the picture, and the gate: until the
// window has the stream's size, no input reaches the host.
//
// Threads: the main thread, which owns the window, makes every change and
// the SDL calls that size it; any thread reads a copy (WindowGeometryNow):
// the input translation on the main thread, the host's pointer warps on the
// control thread. One lock guards the record.
#pragma once

#include <SDL.h>

#include <algorithm>
#include <cmath>

// The window's size before the stream is known (the start-up makes the
// window before the connection feeds the player).
constexpr int WINDOW_STAND_IN_WIDTH = 1280;
constexpr int WINDOW_STAND_IN_HEIGHT = 720;
// The largest window a stream's size makes (8K UHD): the size comes from
// the host's parameter sets, and a window tens of thousands of pixels wide
// fails or worse in the window system. A larger picture is shown in the
// window as it is, scaled; the host's positions stay in the picture.
constexpr int WINDOW_STREAM_MAX_WIDTH = 7680;
constexpr int WINDOW_STREAM_MAX_HEIGHT = 4320;

struct WindowGeometry {
    Uint32 windowId = 0;  // the main window's (0: none yet)
    int windowWidth = 0, windowHeight = 0;
    // The picture the window shows: the stand-in's until the stream's size
    // is known, then the stream's.
    int pictureWidth = 0, pictureHeight = 0;
    // The gate: the window has the stream's size, so the picture is the
    // host's and input may reach it.
    bool streamSized = false;

    // Window to picture, for the positions sent to the host (1 while a size
    // is unknown).
    float scaleX() const { return windowWidth > 0 ? float(pictureWidth) / float(windowWidth) : 1.0f; }
    float scaleY() const { return windowHeight > 0 ? float(pictureHeight) / float(windowHeight) : 1.0f; }
    // A window position's place in the picture, within it: SDL keeps the
    // pointer while a button is held and reports it outside the window.
    Uint16 pictureX(int x) const { return InPicture(float(x) * scaleX(), pictureWidth); }
    Uint16 pictureY(int y) const { return InPicture(float(y) * scaleY(), pictureHeight); }

private:
    static Uint16 InPicture(float at, int size)
    {
        const long last = size > 0 ? std::min(long(size) - 1, 65535L) : 0;
        return Uint16(std::clamp(lroundf(at), 0L, last));
    }
};

// A copy of the record. Any thread.
WindowGeometry WindowGeometryNow();

struct WindowSize {
    int width = 0, height = 0;
};

// Main thread, the window's life:
// The size to make the main window at for a stream of width x height (0 x 0
// while none is known: the stand-in size): the picture's size, or the
// largest of its shape that fits the first display's usable area.
WindowSize WindowGeometryFirstSize(int streamWidth, int streamHeight);
// The main window made at `made` for that stream (0 x 0: none yet): its
// minimum size and the record; the gate opens when the stream is known.
void WindowGeometryWindowMade(SDL_Window* window, int streamWidth, int streamHeight, WindowSize made);

// What the stream's size did to the window.
struct WindowGeometryChange {
    bool taken = false;     // the first stream size: the window sized for it, the gate open
    bool followed = false;  // a new picture size mid-stream: the scale and minimum follow it
    bool refitted = false;  // ... and the window took a new size to show it whole
};
// The stream's size as the player brings it. The first sizes the window
// for the stream (at the picture's size, or the largest of its shape that
// fits the display's usable area, centred there; a full-screen window, or a
// picture beyond the limit, keeps its size) and opens the gate; a later
// other one keeps the window's size unless a larger picture no longer fits
// the display, when the window is fitted anew. Nothing for a size of 0.
WindowGeometryChange WindowGeometryStreamSize(SDL_Window* window, int width, int height);
// The main window's size changed (the player's resize, or the window
// system's answer to one asked for).
void WindowGeometryResized(int width, int height);

// Where a window may go on a display (SDL_GetDisplayUsableBounds's
// answer); null puts SDL's back. For tests under a video driver whose
// display is smaller than the pictures they stream (SDL's dummy one is
// 1024x768); main thread.
using WindowGeometryUsableBounds = int (*)(int display, SDL_Rect* area);
void WindowGeometrySetUsableBounds(WindowGeometryUsableBounds bounds);

// Forgets the window and puts SDL's usable bounds back. For tests, through
// EventHandlerReset.
void WindowGeometryReset();
