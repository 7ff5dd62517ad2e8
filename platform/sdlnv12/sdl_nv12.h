// Renderer entry that updates an NV12 texture from a decoder's pixel buffer
// (zero-copy on macOS; SDL's own NV12 upload of the two CPU planes on
// Linux). It has its own name so that it never clashes with SDL's own
// exports. The renderer is passed explicitly because SDL does not tell which
// renderer owns a texture.
#pragma once

#include <SDL.h>

#include "pixelbuffer/pixel_buffer.h"

// 0 on success (also when the window is hidden or the rectangle is empty),
// -1 with an SDL error text otherwise.
int SdlNv12UpdateTexture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* rect,
                         const PixelBuffer* pixelBuffer);
