/*
 * Checks the texture and renderer and skips hidden or minimized windows. It then hands SDL the
 * buffer's two planes, offset to the rectangle's top-left corner, so the texture's rectangle is
 * filled from the same rectangle of the buffer.
 */
#include "sdlnv12/sdl_nv12.h"

int SdlNv12UpdateTexture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* rect,
                         const PixelBuffer* pixelBuffer)
{
    Uint32 format = 0;
    int width = 0;
    int height = 0;
    // The texture's format and size are read here; its width and height become the rectangle when
    // none is given.
    if (!texture || SDL_QueryTexture(texture, &format, nullptr, &width, &height) != 0) {
        return SDL_SetError("Invalid texture");
    }
    SDL_RendererInfo info;
    if (!renderer || SDL_GetRendererInfo(renderer, &info) != 0) {
        return SDL_SetError("Invalid renderer");
    }
    SDL_Window* window = SDL_RenderGetWindow(renderer);
    if (window && (SDL_GetWindowFlags(window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED))) {
        return 0;
    }
    if (!pixelBuffer) {
        return SDL_SetError("Parameter '%s' is invalid", "plane");
    }
    if (format != SDL_PIXELFORMAT_NV12) {
        return SDL_SetError("Texture format must by YV12 or IYUV");
    }
    SDL_Rect whole = {0, 0, width, height};
    if (!rect) rect = &whole;
    if (rect->w == 0 || rect->h == 0) return 0;
    if (!pixelBuffer->planes[0] || !pixelBuffer->planes[1] || rect->x < 0 || rect->y < 0 ||
        pixelBuffer->width < rect->x + rect->w || pixelBuffer->height < rect->y + rect->h) {
        // The buffer must cover the rectangle: SDL reads rect-sized planes.
        return SDL_SetError("Parameter '%s' is invalid", "plane");
    }
    const Uint8* luma = pixelBuffer->planes[0] + rect->y * pixelBuffer->pitches[0] + rect->x;
    // Chroma rows and pairs are half-sized, so both offsets are halved: a rectangle at x=5, y=3
    // starts at chroma row 1, pair 2, which is byte 4 of that row.
    const Uint8* chroma = pixelBuffer->planes[1] + (rect->y / 2) * pixelBuffer->pitches[1] + (rect->x / 2) * 2;
    return SDL_UpdateNVTexture(texture, rect, luma, pixelBuffer->pitches[0], chroma, pixelBuffer->pitches[1]);
}
