// Picture output and text overlays of the media player: OverlayManager (up
// to four text overlays) -> Renderer (pictures) -> SdlRenderer (SDL2, with
// overlay 0 drawn through SDL_ttf). Main thread only, under the renderer
// slot's lock (media/renderer_slot.h).
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <string>
#include <vector>

#include "media/decoders/video_decoder.h"

enum RendererType { RENDERER_TYPE_HARDWARE = 1, RENDERER_TYPE_SOFTWARE = 2 };
enum RendererCodec { RENDERER_CODEC_H264 = 1, RENDERER_CODEC_HEVC = 256 };

struct RendererSettings {
    SDL_Window* window = nullptr;
    int type = RENDERER_TYPE_SOFTWARE;
    int codec = RENDERER_CODEC_H264;
    int width = 0;
    int height = 0;
    int fps = 60;
};

class OverlayManager {
public:
    static constexpr int kOverlays = 4;

    virtual ~OverlayManager() = default;
    virtual void initOverlays() = 0;
    virtual void releaseOverlays() = 0;
    virtual void setOverlay(int index, bool visible, void* data) = 0;
    virtual void setOverlayText(int index, const std::string& text);
    virtual void drawOverlay(int index) = 0;

protected:
    struct Overlay {
        bool ready = false;
        bool visible = false;
        std::string text;
        void* data = nullptr;
    };
    Overlay overlays_[kOverlays];
};

class Renderer : public OverlayManager {
public:
    virtual bool init(const RendererSettings& settings) = 0;
    virtual bool attachDecoder(AVCodecContext* context) = 0;
    // A null picture re-presents the texture's last contents.
    virtual void renderFrame(const AVFramePtr& picture) = 0;
    // Whether the last picture handed over is still held to re-present (a
    // reset or a new renderer holds none).
    virtual bool holdsPicture() const { return false; }
    virtual void reset() {}
    virtual void drawOverlays() {}
    virtual int hitTest(int x, int y) { return 0; }
};

class SdlRenderer : public Renderer {
public:
    SdlRenderer();
    ~SdlRenderer() override;
    SdlRenderer(const SdlRenderer&) = delete;
    SdlRenderer& operator=(const SdlRenderer&) = delete;

    void initOverlays() override;
    void releaseOverlays() override;
    void setOverlay(int index, bool visible, void* data) override;
    void drawOverlay(int index) override;

    bool init(const RendererSettings& settings) override;
    bool attachDecoder(AVCodecContext* context) override;
    void renderFrame(const AVFramePtr& picture) override;
    bool holdsPicture() const override { return texture_ != nullptr; }
    void reset() override;
    void drawOverlays() override;
    int hitTest(int x, int y) override;

    SDL_Renderer* sdlRenderer() const { return renderer_; }
    SDL_Texture* pictureTexture() const { return texture_; }

private:
    void destroyTexture();

    int width_ = 0;
    int height_ = 0;
    int type_ = RENDERER_TYPE_SOFTWARE;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    Uint32 textureFormat_ = 0;
    bool ttfStarted_ = false;
    std::string fontPath_;
    TTF_Font* fonts_[kOverlays] = {};
    std::atomic<SDL_Surface*> pending_[kOverlays] = {};
    SDL_Texture* overlayTextures_[kOverlays] = {};
    SDL_Rect destinations_[kOverlays] = {};
};

// The SDL render driver a renderer of `type` is made with: "metal" for
// hardware, "opengl" for software, else SDL's own choice (the render-driver
// hint, then its first driver); -1 when SDL has none. Main thread.
int SdlRendererDriverIndex(int type);
// The window flag (SDL_WINDOW_OPENGL or SDL_WINDOW_METAL) that driver needs
// in the window it draws into, or 0: a window made without it is destroyed
// and made again by SDL when the renderer comes, under a new id. Main thread.
Uint32 SdlRendererWindowFlag(int type);

// The view layer drawn over the picture and the statistics text (the
// overlay library, a layer above, installs it). Both run on the main
// thread under the renderer slot's lock; rendererGone runs before the
// SDL renderer is destroyed, so textures made for it can be freed.
struct RendererViewHooks {
    void (*draw)(SDL_Renderer* renderer, SDL_Window* window) = nullptr;
    void (*rendererGone)(SDL_Renderer* renderer) = nullptr;
};
// Installed by the start-up before any renderer exists, or by tests.
void SetRendererViewHooks(const RendererViewHooks& hooks);

// Where the overlay font "FreeSans.ttf" is looked for, in order: the
// working directory first, then the system's copy.
void SetOverlayFontPaths(const std::vector<std::string>& paths);
std::string FindOverlayFont();

// Overlay widgets: nothing creates one yet; the renderer calls the hooks.
class Widget {
public:
    virtual ~Widget() = default;
    virtual void update() {}
    void enable() { enabled_ = true; }
    void disable() { enabled_ = false; }
    bool enabled() const { return enabled_; }

private:
    bool enabled_ = true;
};

bool WidgetHookBeforeOverlays(SDL_Renderer* renderer);
void WidgetHookAfterOverlays(SDL_Renderer* renderer);
void WidgetHookTextureDropped();
void WidgetHookRendererDestroyed();
void WidgetHookPlayerStart();
// Opens the overlay font and reads the window size; nothing calls it yet.
bool WidgetProbe(SDL_Window* window, int* width, int* height);
