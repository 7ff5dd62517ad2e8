/*
 * Shows decoded pictures and the statistics text through SDL2. init makes one SDL renderer per
 * window; renderFrame keeps a streaming texture matching each picture's format and size, uploads
 * it (NV12 from the hardware decoder, three YUV planes otherwise), copies it, draws overlays, runs
 * the view hook and presents. For overlay 0, setOverlay rasterises the text into a surface parked
 * in pending_, and drawOverlay turns that surface into a texture. The font search list and the
 * view hooks are process-wide and are read by every renderer.
 */
#include "media/renderer.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "modules/pictext/pictext_loader.h"
#include "system/cxlog.h"
#include "hwdecode/hw_decode.h"
#include "sdlnv12/sdl_nv12.h"

namespace {
constexpr int kFontPoints = 22;
constexpr int kWrapWidth = 1000;
constexpr SDL_Color kOverlayColour = {208, 208, 0, 255};

// Function pointers stored one by one: written before renderers exist,
// read on the main thread.
std::atomic<void (*)(SDL_Renderer*, SDL_Window*)> g_viewDraw{nullptr};
std::atomic<void (*)(SDL_Renderer*)> g_viewRendererGone{nullptr};

std::mutex g_fontPathsMutex;
// SetOverlayFontPaths replaces this whole list; the mutex keeps a concurrent FindOverlayFont from
// walking it while it changes.
std::vector<std::string> g_fontPaths = {"FreeSans.ttf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf"};

// Asks for an actual open for reading, so a path that exists but cannot be read is skipped like a
// missing one.
bool readable(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}
}  // namespace

void SetRendererViewHooks(const RendererViewHooks& hooks)
{
    g_viewDraw = hooks.draw;
    g_viewRendererGone = hooks.rendererGone;
}

void SetOverlayFontPaths(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> lock(g_fontPathsMutex);
    g_fontPaths = paths;
}

// The first readable path in list order; an empty string means no font, which leaves overlay 0 not
// ready and makes WidgetProbe fail.
std::string FindOverlayFont()
{
    std::lock_guard<std::mutex> lock(g_fontPathsMutex);
    for (const auto& path : g_fontPaths) {
        if (readable(path)) return path;
    }
    return {};
}

void OverlayManager::setOverlayText(int index, const std::string& text)
{
    // Only stores the text; it appears when drawOverlay next rasterises it.
    if (index < 0 || index >= kOverlays) return;
    overlays_[index].text = text;
}

SdlRenderer::SdlRenderer() { initOverlays(); }

SdlRenderer::~SdlRenderer()
{
    // Overlay textures and fonts go before the SDL renderer they were made with, and rendererGone
    // runs before SDL_DestroyRenderer so the view layer can free its own textures first.
    releaseOverlays();
    destroyTexture();
    if (renderer_) {
        if (auto gone = g_viewRendererGone.load()) gone(renderer_);
        SDL_DestroyRenderer(renderer_);
    }
    WidgetHookRendererDestroyed();
}

void SdlRenderer::initOverlays()
{
    fontPath_ = FindOverlayFont();
    if (fontPath_.empty()) return;
    // Only overlay 0 is ever marked ready, so setOverlay ignores indices 1 to 3.
    overlays_[0].ready = true;
    if (!Pictext().ttfWasInit()) {
        if (Pictext().ttfInit() != 0) {
            overlays_[0].ready = false;
            CXLogError("[SDL]: TTF_Init() failed: %s", SDL_GetError());
            return;
        }
        // Records that this renderer started TTF, so releaseOverlays quits it only in that case.
        ttfStarted_ = true;
    }
}

void SdlRenderer::releaseOverlays()
{
    for (int i = 0; i < kOverlays; ++i) {
        if (fonts_[i]) Pictext().closeFont(fonts_[i]);
        fonts_[i] = nullptr;
        if (overlayTextures_[i]) SDL_DestroyTexture(overlayTextures_[i]);
        overlayTextures_[i] = nullptr;
        SDL_FreeSurface(pending_[i].exchange(nullptr));
    }
    if (ttfStarted_) Pictext().ttfQuit();
    ttfStarted_ = false;
}

void SdlRenderer::setOverlay(int index, bool visible, void* data)
{
    // Before a successful init renderer_ is null and the call is dropped whole, visibility
    // included.
    if (index < 0 || index >= kOverlays || !overlays_[index].ready || !renderer_) return;
    overlays_[index].visible = visible;
    overlays_[index].data = data;
    if (index != 0) return;
    // Opened lazily on first use and kept until releaseOverlays; on failure visibility stays set
    // but no surface is made.
    if (!fonts_[0]) {
        fonts_[0] = Pictext().openFont(fontPath_.c_str(), kFontPoints);
        if (!fonts_[0]) {
            CXLogError("[SDL]: TTF_OpenFont() failed: %s", SDL_GetError());
            return;
        }
    }
    // A surface not yet turned into a texture is dropped first; hidden or empty text then leaves
    // nothing pending.
    SDL_FreeSurface(pending_[0].exchange(nullptr));
    if (visible && !overlays_[0].text.empty()) {
        SDL_Surface* surface =
            Pictext().renderTextBlendedWrapped(fonts_[0], overlays_[0].text.c_str(), kOverlayColour, kWrapWidth);
        SDL_FreeSurface(pending_[0].exchange(surface));
    }
}

void SdlRenderer::drawOverlay(int index)
{
    if (index != 0 || !overlays_[0].visible || overlays_[0].text.empty()) return;
    // Each draw rasterises the current text again, so text changed through setOverlayText shows on
    // this same frame.
    setOverlay(0, overlays_[0].visible, nullptr);
    if (SDL_Surface* surface = pending_[0].exchange(nullptr)) {
        if (overlayTextures_[0]) SDL_DestroyTexture(overlayTextures_[0]);
        // Left edge, a third down the height given at init: at height 1080 the text starts at y
        // 360.
        destinations_[0] = SDL_Rect{0, height_ / 3, surface->w, surface->h};
        overlayTextures_[0] = SDL_CreateTextureFromSurface(renderer_, surface);
        SDL_FreeSurface(surface);
    }
    if (overlayTextures_[0]) SDL_RenderCopy(renderer_, overlayTextures_[0], nullptr, &destinations_[0]);
}

namespace {

// The driver named for the type, or -1 (SDL chooses).
int RendererDriverWanted(int type)
{
    // A hardware type with no "metal" driver gives -1, letting SDL_CreateRenderer pick.
    const char* wanted = type == RENDERER_TYPE_HARDWARE ? "metal" : "opengl";
    const int drivers = SDL_GetNumRenderDrivers();
    for (int i = 0; i < drivers; ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::strcmp(info.name, wanted) == 0) return i;
    }
    return -1;
}

}  // namespace

int SdlRendererDriverIndex(int type)
{
    const int wanted = RendererDriverWanted(type);
    // Predicts the driver SDL_CreateRenderer will use, so SdlRendererWindowFlag can match the
    // window to it.
    if (wanted >= 0) return wanted;
    // SDL's choice for -1: the hinted driver when it has one of that name,
    // else its first.
    const int drivers = SDL_GetNumRenderDrivers();
    if (const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER)) {
        for (int i = 0; i < drivers; ++i) {
            SDL_RendererInfo info;
            if (SDL_GetRenderDriverInfo(i, &info) == 0 && SDL_strcasecmp(info.name, hint) == 0) return i;
        }
    }
    return drivers > 0 ? 0 : -1;
}

Uint32 SdlRendererWindowFlag(int type)
{
    SDL_RendererInfo info;
    const int index = SdlRendererDriverIndex(type);
    if (index < 0 || SDL_GetRenderDriverInfo(index, &info) != 0) return 0;
    // A prefix match, so a driver named "opengles2" also asks for SDL_WINDOW_OPENGL.
    if (std::strncmp(info.name, "opengl", 6) == 0) return SDL_WINDOW_OPENGL;
#if SDL_VERSION_ATLEAST(2, 0, 14)
    if (std::strcmp(info.name, "metal") == 0) return SDL_WINDOW_METAL;
#endif
    return 0;
}

bool SdlRenderer::init(const RendererSettings& settings)
{
    width_ = settings.width;
    height_ = settings.height;
    // Made ahead of the stream for this window: the same one serves, with
    // the stream's sizes now.
    if (renderer_) return window_ == settings.window && type_ == settings.type;
    window_ = settings.window;
    type_ = settings.type;
    const int drivers = SDL_GetNumRenderDrivers();
    for (int i = 0; i < drivers; ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0) CXLogInfo("[SDL]: renderer(%d): %s", i, info.name);
    }
    renderer_ = SDL_CreateRenderer(window_, RendererDriverWanted(settings.type), SDL_RENDERER_ACCELERATED);
    if (!renderer_) {
        CXLogError("[SDL]: SDL_CreateRenderer() failed.");
        return false;
    }
    // The window shows black from the start rather than whatever it held before the first picture.
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderPresent(renderer_);
    return true;
}

bool SdlRenderer::attachDecoder(AVCodecContext*) { return true; }

void SdlRenderer::destroyTexture()
{
    if (!texture_) return;
    SDL_DestroyTexture(texture_);
    texture_ = nullptr;
    textureWidth_ = textureHeight_ = 0;
    textureFormat_ = 0;
    WidgetHookTextureDropped();
}

void SdlRenderer::renderFrame(const AVFramePtr& picture)
{
    if (!renderer_) return;
    if (picture) {
        Uint32 format = 0;
        // The hardware decoder's frames carry a pixel buffer in data[3]; any format other than
        // these two gives 0, which drops the texture so nothing is presented.
        if (picture->format == HwDecodePixelFormat()) format = SDL_PIXELFORMAT_NV12;
        else if (picture->format == AV_PIX_FMT_YUV420P) format = SDL_PIXELFORMAT_YV12;
        // The texture follows the picture: a new size or format (a new
        // stream configuration) gets a new texture, so no upload reads past
        // a smaller picture.
        if (texture_ && (format == 0 || format != textureFormat_ || picture->width != textureWidth_ ||
                         picture->height != textureHeight_)) {
            destroyTexture();
        }
        if (!texture_ && format != 0 && picture->width > 0 && picture->height > 0) {
            texture_ =
                SDL_CreateTexture(renderer_, format, SDL_TEXTUREACCESS_STREAMING, picture->width, picture->height);
            if (texture_) {
                textureFormat_ = format;
                textureWidth_ = picture->width;
                textureHeight_ = picture->height;
            }
        }
    }
    // With no texture this returns before presenting, so the overlays and the view hook are
    // skipped too.
    if (!texture_) return;
    if (picture) {
        if (textureFormat_ == SDL_PIXELFORMAT_NV12) {
            SdlNv12UpdateTexture(renderer_, texture_, nullptr, reinterpret_cast<const PixelBuffer*>(picture->data[3]));
        } else {
            SDL_UpdateYUVTexture(texture_, nullptr, picture->data[0], picture->linesize[0], picture->data[1],
                                 picture->linesize[1], picture->data[2], picture->linesize[2]);
        }
        // Cleared only for a new picture; a null picture copies the texture's existing contents
        // again.
        SDL_RenderClear(renderer_);
    }
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    drawOverlays();
    // The view layer goes over everything, also when no text shows.
    if (auto draw = g_viewDraw.load()) draw(renderer_, window_);
    SDL_RenderPresent(renderer_);
}

void SdlRenderer::reset()
{
    if (!renderer_) return;
    destroyTexture();
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    SDL_RenderPresent(renderer_);
}

void SdlRenderer::drawOverlays()
{
    // Overlays are drawn only over a picture, and only when at least one is visible and the
    // before-overlays hook agrees.
    if (!renderer_ || !texture_) return;
    bool any = false;
    for (const auto& overlay : overlays_) any = any || overlay.visible;
    if (!any || !WidgetHookBeforeOverlays(renderer_)) return;
    for (int i = 0; i < kOverlays; ++i) drawOverlay(i);
    WidgetHookAfterOverlays(renderer_);
}

int SdlRenderer::hitTest(int, int) { return 0; }

bool WidgetHookBeforeOverlays(SDL_Renderer*) { return true; }
void WidgetHookAfterOverlays(SDL_Renderer*) {}
void WidgetHookTextureDropped() {}
void WidgetHookRendererDestroyed() {}
void WidgetHookPlayerStart() {}

bool WidgetProbe(SDL_Window* window, int* width, int* height)
{
    const std::string path = FindOverlayFont();
    // Fails with no readable font or no window; otherwise it writes the window's size into width
    // and height.
    if (path.empty() || !window) return false;
    SDL_GetWindowSize(window, width, height);
    return true;
}
