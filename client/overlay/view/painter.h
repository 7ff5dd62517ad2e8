// Drawing of the view tree into an SDL renderer: the origin stack, the
// scale from window points to output pixels, and the caches of pictures
// and text the views draw (ResourceCache). It knows rectangles, pictures
// and texts, never views: the views call down into it.
//
// The process's ResourceCache owns every surface, texture and font it
// made (a renderer's textures until dropTextures for it); a Painter owns
// only its origin stack and borrows the renderer and the cache for one
// drawing of the tree. Main thread only: the host draws from the
// renderer's draw hook, and the views measure their texts when the
// dialog functions lay them out.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "overlay/view/view_types.h"

namespace ov {

enum class TextAlign { Left, Center };

// Pictures by file (surfaces, kept for the process), their textures and
// the textures of texts, for one renderer at a time, and the CJK font at
// each size. A missing picture file or font draws nothing.
class ResourceCache {
public:
    ResourceCache();
    ~ResourceCache();
    ResourceCache(const ResourceCache&) = delete;
    ResourceCache& operator=(const ResourceCache&) = delete;

    // Null when the file does not load (remembered: no retry per frame).
    SDL_Surface* image(const std::string& path);
    SDL_Texture* imageTexture(SDL_Renderer* renderer, const std::string& path);
    // Size of the text in pixels; false without a font.
    bool textSize(const std::string& text, int points, int* w, int* h);
    SDL_Texture* textTexture(SDL_Renderer* renderer, const std::string& text, int points, SDL_Color colour, int* w,
                             int* h);
    // Destroys every texture made for the renderer (before it goes).
    void dropTextures(SDL_Renderer* renderer);
    // Forgets loaded pictures, so changed files are read again.
    void dropImages();
    bool hasFont();

private:
    struct TextEntry {
        SDL_Texture* texture;
        int w, h;
    };
    TTF_Font* font(int points);
    void useRenderer(SDL_Renderer* renderer);

    bool ttfStarted_ = false;
    bool fontLooked_ = false;
    std::string fontFile_;
    std::map<int, TTF_Font*> fonts_;
    std::map<std::string, SDL_Surface*> images_;
    SDL_Renderer* renderer_ = nullptr;
    std::map<std::string, SDL_Texture*> imageTextures_;
    std::map<std::tuple<std::string, int, Uint32>, TextEntry> textTextures_;
};

// The process's cache (views measure their texts before they are drawn).
ResourceCache& SharedResources();

// Where a picture of w x h pixels goes in the rectangle: scaled down
// proportionally when it does not fit, and centred. Empty for an empty
// picture or rectangle.
Rect FitPicture(const Rect& r, int w, int h);

class Painter {
public:
    // scale: output pixels per window point on each axis.
    Painter(SDL_Renderer* renderer, ResourceCache& cache, float scaleX = 1, float scaleY = 1);

    void push(float dx, float dy);
    void pop();

    // The picture scaled down proportionally when it does not fit the
    // rectangle, and centred in it.
    void drawImage(const std::string& path, const Rect& local);
    // One line of text in the rectangle, centred vertically.
    void drawText(const std::string& text, int points, SDL_Color colour, TextAlign align, const Rect& local);

    SDL_Renderer* renderer() const { return renderer_; }

private:
    SDL_FRect toOutput(float x, float y, float w, float h) const;

    SDL_Renderer* renderer_;
    ResourceCache& cache_;
    float scaleX_, scaleY_;
    float ox_ = 0, oy_ = 0;
    std::vector<std::pair<float, float>> stack_;
};

}  // namespace ov
