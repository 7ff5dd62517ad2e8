// Shared by the overlay suites: SDL on its dummy video driver
// (`fixtures::SdlVideo` with kOverlaySdl), fixture pictures written under
// the real names in a temporary ./config/UI/SuspensionImage/ (the test runs
// in that folder), synthetic mouse events, and pixel probes of a software
// renderer.
#pragma once

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "common/sdl_video.h"
#include "common/temp_dir.h"
#include "overlay/view/overlay_host.h"
#include "overlay/view/painter.h"

namespace overlaykit {

// What the overlay suites start of SDL.
constexpr Uint32 kOverlaySdl = SDL_INIT_VIDEO | SDL_INIT_EVENTS;

// A solid fixture picture, as large as the view that shows it.
struct Fixture {
    int w, h;
    SDL_Color colour;
};

// By picture name; "icon.png" and the pressed and highlighted button
// pictures are left out on purpose (a missing file draws nothing; a
// button then shows its normal picture).
inline const std::map<std::string, Fixture>& Fixtures()
{
    static const std::map<std::string, Fixture> fixtures = {
        {"悬浮按钮.png", {150, 150, {0, 200, 0, 255}}},       {"悬浮按钮高亮.png", {150, 150, {0, 0, 200, 255}}},
        {"弹出框底板.png", {388, 110, {200, 0, 0, 255}}},     {"弹框背景.png", {576, 144, {255, 255, 255, 255}}},
        {"bg_msg.png", {505, 276, {255, 255, 255, 255}}},     {"未选中.png", {19, 17, {100, 100, 100, 255}}},
        {"已选中.png", {19, 17, {10, 10, 10, 255}}},          {"弹窗按钮普通.png", {121, 29, {0, 150, 150, 255}}},
        {"金色按钮普通.png", {121, 29, {220, 180, 40, 255}}}, {"充值按钮普通.png", {33, 20, {240, 200, 60, 255}}},
        {"back_normal.png", {21, 26, {150, 150, 200, 255}}},
    };
    return fixtures;
}

// Writes the fixture pictures into ROOT/config/UI/SuspensionImage/.
inline void WriteFixtures(const std::string& root)
{
    const std::string images = root + "/config/UI/SuspensionImage";
    std::system(("mkdir -p '" + images + "'").c_str());
    for (const auto& f : Fixtures()) {
        const SDL_Color c = f.second.colour;
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, f.second.w, f.second.h, 32, SDL_PIXELFORMAT_RGBA32);
        SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, c.r, c.g, c.b, c.a));
        IMG_SavePNG(s, (images + "/" + f.first).c_str());
        SDL_FreeSurface(s);
    }
}

// A temporary working folder holding the fixture pictures; the previous
// working folder comes back at the end.
class AssetFolder {
public:
    AssetFolder()
    {
        WriteFixtures(folder_.path());
        ov::SharedResources().dropImages();
    }
    ~AssetFolder()
    {
        if (!folder_.leave()) return;
        ov::SharedResources().dropImages();
    }
    AssetFolder(const AssetFolder&) = delete;
    AssetFolder& operator=(const AssetFolder&) = delete;

private:
    InTempFolder folder_{"cg_overlay"};
};

inline SDL_Event Motion(float x, float y, int dx = 0, int dy = 0, bool held = false, Uint32 window = 0)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window;
    e.motion.x = int(x);
    e.motion.y = int(y);
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    e.motion.state = held ? SDL_BUTTON_LMASK : 0;
    return e;
}

inline SDL_Event Button(bool down, float x, float y, Uint8 button = SDL_BUTTON_LEFT, Uint32 window = 0)
{
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window;
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = int(x);
    e.button.y = int(y);
    return e;
}

// Moves there, presses and releases; what the host took of the press.
template <typename Dispatch>
bool Click(Dispatch dispatch, float x, float y)
{
    dispatch(Motion(x, y));
    const bool taken = dispatch(Button(true, x, y));
    dispatch(Button(false, x, y));
    return taken;
}

// Presses at (x, y), moves by (dx, dy) in steps of at most 20 points with
// the button held, releases.
template <typename Dispatch>
void Drag(Dispatch dispatch, float x, float y, int dx, int dy)
{
    dispatch(Motion(x, y));
    dispatch(Button(true, x, y));
    int doneX = 0, doneY = 0;
    while (doneX != dx || doneY != dy) {
        const int sx = std::max(-20, std::min(20, dx - doneX)), sy = std::max(-20, std::min(20, dy - doneY));
        doneX += sx;
        doneY += sy;
        dispatch(Motion(x + doneX, y + doneY, sx, sy, true));
    }
    dispatch(Button(false, x + dx, y + dy));
}

// A software renderer over an RGBA surface of the given size.
class Canvas {
public:
    Canvas(int w, int h)
    {
        surface_ = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGBA32);
        renderer_ = SDL_CreateSoftwareRenderer(surface_);
    }
    ~Canvas()
    {
        ov::SharedResources().dropTextures(renderer_);
        SDL_DestroyRenderer(renderer_);
        SDL_FreeSurface(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Clears to black and draws the host.
    void paint(ov::OverlayHost& host)
    {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        host.draw(renderer_);
        SDL_RenderPresent(renderer_);
    }
    SDL_Color at(int x, int y) const
    {
        const Uint32 p = static_cast<const Uint32*>(surface_->pixels)[y * (surface_->pitch / 4) + x];
        SDL_Color c;
        SDL_GetRGBA(p, surface_->format, &c.r, &c.g, &c.b, &c.a);
        return c;
    }
    SDL_Renderer* renderer() const { return renderer_; }
    SDL_Surface* surface() const { return surface_; }

private:
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

inline std::string Rgb(SDL_Color c)
{
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

}  // namespace overlaykit
