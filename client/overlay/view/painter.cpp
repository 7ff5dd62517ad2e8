#include "overlay/view/painter.h"

#include <algorithm>

#include "state/host_files/picture_header.h"
#include "modules/pictext/pictext_loader.h"
#include "system/cxlog.h"

namespace ov {

namespace {

// An overlay picture is drawn inside the window: none needs more than a 4K
// screen a side, and the file may be such a picture as an uncompressed
// bitmap. The files ship with the client, but a decoder allocates what
// their header says.
constexpr PictureLimits kOverlayPictureLimits = {4096, 64u << 20};

}  // namespace

ResourceCache& SharedResources()
{
    // Never destroyed: threads may still use it while the process ends.
    static ResourceCache* cache = new ResourceCache();
    return *cache;
}

ResourceCache::ResourceCache() = default;

ResourceCache::~ResourceCache()
{
    // Textures are not freed here: their renderer may already be gone
    // (SDL frees a renderer's textures with it).
    dropImages();
    for (auto& f : fonts_)
        if (f.second) Pictext().closeFont(f.second);
    if (ttfStarted_) Pictext().ttfQuit();
}

SDL_Surface* ResourceCache::image(const std::string& path)
{
    auto it = images_.find(path);
    if (it != images_.end()) return it->second;
    std::string why;
    SDL_Surface* surface = PictureLoadBounded(path, kOverlayPictureLimits, &why);
    // A missing picture is allowed (its view draws nothing); one that is
    // there and refused is said once, as the result is kept.
    if (surface == nullptr && !why.empty())
        CXLogError("%s refused the overlay picture %s: %s", "ResourceCache", path.c_str(), why.c_str());
    images_[path] = surface;
    return surface;
}

void ResourceCache::useRenderer(SDL_Renderer* renderer)
{
    if (renderer != renderer_) {
        // Textures of another renderer: that renderer is still alive (its
        // owner drops them before destroying it), so free them now.
        dropTextures(renderer_);
        renderer_ = renderer;
    }
}

SDL_Texture* ResourceCache::imageTexture(SDL_Renderer* renderer, const std::string& path)
{
    useRenderer(renderer);
    auto it = imageTextures_.find(path);
    if (it != imageTextures_.end()) return it->second;
    SDL_Surface* surface = image(path);
    SDL_Texture* texture = surface ? SDL_CreateTextureFromSurface(renderer, surface) : nullptr;
    if (texture) SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    imageTextures_[path] = texture;
    return texture;
}

bool ResourceCache::hasFont()
{
    if (!fontLooked_) {
        fontLooked_ = true;
        fontFile_ = PictextCjkFontFile();
    }
    return !fontFile_.empty();
}

TTF_Font* ResourceCache::font(int points)
{
    if (!hasFont()) return nullptr;
    auto it = fonts_.find(points);
    if (it != fonts_.end()) return it->second;
    if (!ttfStarted_) {
        if (Pictext().ttfInit() != 0) return nullptr;
        ttfStarted_ = true;
    }
    TTF_Font* f = Pictext().openFont(fontFile_.c_str(), points);
    fonts_[points] = f;
    return f;
}

bool ResourceCache::textSize(const std::string& text, int points, int* w, int* h)
{
    TTF_Font* f = font(points);
    if (!f || Pictext().sizeUtf8(f, text.c_str(), w, h) != 0) return false;
    return true;
}

SDL_Texture* ResourceCache::textTexture(SDL_Renderer* renderer, const std::string& text, int points, SDL_Color colour,
                                        int* w, int* h)
{
    useRenderer(renderer);
    const Uint32 rgba = Uint32(colour.r) << 24 | Uint32(colour.g) << 16 | Uint32(colour.b) << 8 | colour.a;
    const auto key = std::make_tuple(text, points, rgba);
    auto it = textTextures_.find(key);
    if (it == textTextures_.end()) {
        TextEntry entry{nullptr, 0, 0};
        TTF_Font* f = text.empty() ? nullptr : font(points);
        if (SDL_Surface* s = f ? Pictext().renderUtf8Blended(f, text.c_str(), colour) : nullptr) {
            entry.texture = SDL_CreateTextureFromSurface(renderer, s);
            entry.w = s->w;
            entry.h = s->h;
            SDL_FreeSurface(s);
        }
        // Label texts change (latency every second): keep the cache small.
        if (textTextures_.size() > 256) {
            for (auto& t : textTextures_)
                if (t.second.texture) SDL_DestroyTexture(t.second.texture);
            textTextures_.clear();
        }
        it = textTextures_.emplace(key, entry).first;
    }
    *w = it->second.w;
    *h = it->second.h;
    return it->second.texture;
}

void ResourceCache::dropTextures(SDL_Renderer* renderer)
{
    if (renderer && renderer == renderer_) {
        for (auto& t : imageTextures_)
            if (t.second) SDL_DestroyTexture(t.second);
        for (auto& t : textTextures_)
            if (t.second.texture) SDL_DestroyTexture(t.second.texture);
    }
    if (renderer == renderer_) {
        imageTextures_.clear();
        textTextures_.clear();
        renderer_ = nullptr;
    }
}

void ResourceCache::dropImages()
{
    for (auto& i : images_)
        if (i.second) SDL_FreeSurface(i.second);
    images_.clear();
}

Rect FitPicture(const Rect& r, int w, int h)
{
    if (w <= 0 || h <= 0 || r.w <= 0 || r.h <= 0) return {r.x, r.y, 0, 0};
    const float scale = std::min(1.0f, std::min(r.w / float(w), r.h / float(h)));
    const float fw = w * scale, fh = h * scale;
    return {r.x + (r.w - fw) / 2, r.y + (r.h - fh) / 2, fw, fh};
}

Painter::Painter(SDL_Renderer* renderer, ResourceCache& cache, float scaleX, float scaleY)
    : renderer_(renderer), cache_(cache), scaleX_(scaleX), scaleY_(scaleY)
{
}

void Painter::push(float dx, float dy)
{
    stack_.emplace_back(ox_, oy_);
    ox_ += dx;
    oy_ += dy;
}

void Painter::pop()
{
    if (stack_.empty()) return;
    ox_ = stack_.back().first;
    oy_ = stack_.back().second;
    stack_.pop_back();
}

SDL_FRect Painter::toOutput(float x, float y, float w, float h) const
{
    return SDL_FRect{(ox_ + x) * scaleX_, (oy_ + y) * scaleY_, w * scaleX_, h * scaleY_};
}

void Painter::drawImage(const std::string& path, const Rect& r)
{
    SDL_Texture* texture = cache_.imageTexture(renderer_, path);
    if (!texture) return;
    int tw = 0, th = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th);
    const Rect fit = FitPicture(r, tw, th);
    if (fit.w <= 0 || fit.h <= 0) return;
    const SDL_FRect dst = toOutput(fit.x, fit.y, fit.w, fit.h);
    SDL_RenderCopyF(renderer_, texture, nullptr, &dst);
}

void Painter::drawText(const std::string& text, int points, SDL_Color colour, TextAlign align, const Rect& r)
{
    int w = 0, h = 0;
    SDL_Texture* texture = cache_.textTexture(renderer_, text, points, colour, &w, &h);
    if (!texture) return;
    // Pixels of the rendered text, drawn at one pixel per point.
    const float x = align == TextAlign::Center ? r.x + (r.w - w) / 2 : r.x + 2;
    const float y = r.y + (r.h - h) / 2;
    const SDL_FRect dst = toOutput(x, y, float(w), float(h));
    SDL_RenderCopyF(renderer_, texture, nullptr, &dst);
}

}  // namespace ov
