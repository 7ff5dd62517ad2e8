// The main window's geometry. The record is written by the main thread
// only (a copy changed and put back whole, so no change is lost) and read
// by any thread, under `g_lock`; SDL's calls on the window run outside the
// lock, on the main thread.
#include "control/desktop/window_geometry.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "system/cxlog.h"

namespace {

std::mutex g_lock;
WindowGeometry g_geometry;  // guarded by g_lock
// Main thread only.
WindowGeometryUsableBounds g_usableBounds = &SDL_GetDisplayUsableBounds;

void Publish(const WindowGeometry& geometry)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_geometry = geometry;
}

bool BeyondLimit(int width, int height) { return width > WINDOW_STREAM_MAX_WIDTH || height > WINDOW_STREAM_MAX_HEIGHT; }

bool FullScreen(SDL_Window* window) { return (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0; }

// Where a window of the display `display` may go: its usable area (without
// the desktop's panels), less the window's own frame when the window
// system says how large it is. False when SDL knows no such display.
bool UsableArea(int display, SDL_Window* window, SDL_Rect* area)
{
    if (display < 0 || g_usableBounds(display, area) != 0 || area->w <= 0 || area->h <= 0) return false;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (window != nullptr && SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) == 0) {
        area->x += left;
        area->y += top;
        area->w = std::max(1, area->w - left - right);
        area->h = std::max(1, area->h - top - bottom);
    }
    return true;
}

// The largest size of the picture's shape that fits `area`: the picture's
// own size when it fits already.
WindowSize FitInto(const SDL_Rect& area, int width, int height)
{
    if (width <= area.w && height <= area.h) return {width, height};
    // In 64 bits: 8K times a large display overflows nothing.
    if (int64_t(area.w) * height <= int64_t(area.h) * width)
        return {area.w, std::max<int>(1, int(int64_t(area.w) * height / width))};
    return {std::max<int>(1, int(int64_t(area.h) * width / height)), area.h};
}

// The minimum size of a window showing a picture of width x height: a
// quarter of the picture, at most the size the window was fitted to (0 x 0:
// not fitted). A picture beyond the limit leaves the minimum as it is.
void SetMinimumFor(SDL_Window* window, int width, int height, WindowSize fitted)
{
    if (BeyondLimit(width, height)) return;
    int minWidth = width / 4, minHeight = height / 4;
    if (fitted.width > 0 && fitted.height > 0) {
        minWidth = std::min(minWidth, fitted.width);
        minHeight = std::min(minHeight, fitted.height);
    }
    SDL_SetWindowMinimumSize(window, minWidth, minHeight);
}

// Sizes the window for a picture of width x height: at the picture's size,
// centred on its display, or, when the picture is larger than the display's
// usable area, at the largest size of the picture's shape that fits there,
// centred in it (the whole picture on the screen). Returns the size given.
WindowSize PlaceForPicture(SDL_Window* window, int width, int height)
{
    WindowSize fit{width, height};
    SDL_Rect area{0, 0, 0, 0};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (UsableArea(display, window, &area)) fit = FitInto(area, width, height);
    SDL_SetWindowSize(window, fit.width, fit.height);
    if (fit.width != width || fit.height != height) {
        SDL_SetWindowPosition(window, area.x + (area.w - fit.width) / 2, area.y + (area.h - fit.height) / 2);
        CXLogInfo("[SDL] the stream's %dx%d is larger than the display's %dx%d: the window is %dx%d.", width, height,
                  area.w, area.h, fit.width, fit.height);
    } else {
        const int centred = int(SDL_WINDOWPOS_CENTERED_DISPLAY(std::max(display, 0)));
        SDL_SetWindowPosition(window, centred, centred);
    }
    return fit;
}

// The window shows pictures of width x height from now on, at the size
// `fit` it was placed at (0 x 0: it kept its size): its minimum follows, and
// the record is put back and returned.
WindowGeometry ShowPictures(SDL_Window* window, WindowGeometry g, int width, int height, WindowSize fit)
{
    if (fit.width > 0 && fit.height > 0) {
        g.windowWidth = fit.width;
        g.windowHeight = fit.height;
    }
    SetMinimumFor(window, width, height, fit);
    g.pictureWidth = width;
    g.pictureHeight = height;
    Publish(g);
    return g;
}

// The first stream size for the window made before it: what making the
// window for the stream would have done to its size and minimum; a
// full-screen window keeps the screen's size.
void TakeStreamSize(SDL_Window* window, WindowGeometry g, int width, int height)
{
    WindowSize fit;
    if (FullScreen(window) || BeyondLimit(width, height)) {
        SDL_GetWindowSize(window, &g.windowWidth, &g.windowHeight);
        if (BeyondLimit(width, height))
            CXLogWarn("[SDL] the stream's %dx%d is beyond the window's limit %dx%d: the window keeps %dx%d.", width,
                      height, WINDOW_STREAM_MAX_WIDTH, WINDOW_STREAM_MAX_HEIGHT, g.windowWidth, g.windowHeight);
    } else {
        fit = PlaceForPicture(window, width, height);
    }
    g.streamSized = true;
    ShowPictures(window, g, width, height, fit);
    CXLogInfo("[SDL] main window sized for the stream (%dx%d).", width, height);
}

// A stream whose pictures change size mid-session (the host's quality
// changed): the host's positions are in the new picture from now on. The
// window keeps the size the player sees, unless a larger picture no longer
// fits the display's usable area: the window then takes the largest size
// of the new shape that fits, so that the whole picture stays on the
// screen. The scale and the minimum size follow the picture. Whether the
// window was fitted anew.
bool FollowStreamSize(SDL_Window* window, const WindowGeometry& g, int width, int height)
{
    WindowSize fit;
    const bool larger = width > g.pictureWidth || height > g.pictureHeight;
    SDL_Rect area{0, 0, 0, 0};
    const bool refit = larger && !BeyondLimit(width, height) && !FullScreen(window) &&
                       UsableArea(SDL_GetWindowDisplayIndex(window), window, &area) &&
                       (width > area.w || height > area.h);
    if (refit) fit = PlaceForPicture(window, width, height);
    const WindowGeometry now = ShowPictures(window, g, width, height, fit);
    CXLogInfo("[SDL] the stream's pictures are now %dx%d; the window is %dx%d.", width, height, now.windowWidth,
              now.windowHeight);
    return refit;
}

}  // namespace

WindowGeometry WindowGeometryNow()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_geometry;
}

WindowSize WindowGeometryFirstSize(int streamWidth, int streamHeight)
{
    if (streamWidth <= 0 || streamHeight <= 0) return {WINDOW_STAND_IN_WIDTH, WINDOW_STAND_IN_HEIGHT};
    // A stream larger than the display gets the largest window of its shape
    // that the display shows whole.
    SDL_Rect area{0, 0, 0, 0};
    if (UsableArea(0, nullptr, &area)) return FitInto(area, streamWidth, streamHeight);
    return {streamWidth, streamHeight};
}

void WindowGeometryWindowMade(SDL_Window* window, int streamWidth, int streamHeight, WindowSize made)
{
    const bool known = streamWidth > 0 && streamHeight > 0;
    WindowGeometry g;
    g.windowId = SDL_GetWindowID(window);
    // Until the stream is known the host's positions have no picture to be
    // in, and no input reaches the host.
    g.streamSized = known;
    ShowPictures(window, g, known ? streamWidth : WINDOW_STAND_IN_WIDTH, known ? streamHeight : WINDOW_STAND_IN_HEIGHT,
                 made);
}

WindowGeometryChange WindowGeometryStreamSize(SDL_Window* window, int width, int height)
{
    WindowGeometryChange change;
    if (window == nullptr || width <= 0 || height <= 0) return change;
    const WindowGeometry g = WindowGeometryNow();
    if (!g.streamSized) {
        TakeStreamSize(window, g, width, height);
        change.taken = true;
    } else if (width != g.pictureWidth || height != g.pictureHeight) {
        change.refitted = FollowStreamSize(window, g, width, height);
        change.followed = true;
    }
    return change;
}

void WindowGeometryResized(int width, int height)
{
    WindowGeometry g = WindowGeometryNow();
    g.windowWidth = width;
    g.windowHeight = height;
    Publish(g);
}

void WindowGeometrySetUsableBounds(WindowGeometryUsableBounds bounds)
{
    g_usableBounds = bounds != nullptr ? bounds : &SDL_GetDisplayUsableBounds;
}

void WindowGeometryReset()
{
    Publish(WindowGeometry());
    g_usableBounds = &SDL_GetDisplayUsableBounds;
}
