/*
 * Allocates and frees NV12 pictures in CPU memory. Each picture has a full-size luma plane and one
 * interleaved chroma plane of half width and half height, rounded up, whose rows hold U/V byte
 * pairs. The plane-size queries derive the same halved sizes from the stored width and height.
 */
#include "pixelbuffer/pixel_buffer.h"

#include <cstddef>
#include <new>

PixelBuffer* PixelBufferCreateNV12(int width, int height)
{
    if (width <= 0 || height <= 0) return nullptr;
    auto* buffer = new (std::nothrow) PixelBuffer;
    if (!buffer) return nullptr;
    buffer->width = width;
    buffer->height = height;
    // Odd sizes round up: a 5x3 picture gets 3x2 chroma pairs, a chroma pitch of 6 bytes and 12
    // chroma bytes.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    buffer->pitches[0] = width;
    buffer->pitches[1] = chromaWidth * 2;
    buffer->planes[0] = new (std::nothrow) uint8_t[static_cast<std::size_t>(width) * height];
    buffer->planes[1] = new (std::nothrow) uint8_t[static_cast<std::size_t>(chromaWidth) * 2 * chromaHeight];
    if (!buffer->planes[0] || !buffer->planes[1]) {
        PixelBufferRelease(buffer);
        return nullptr;
    }
    return buffer;
}

void PixelBufferRelease(PixelBuffer* buffer)
{
    if (!buffer) return;
    delete[] buffer->planes[0];
    delete[] buffer->planes[1];
    delete buffer;
}

int PixelBufferPlaneWidth(const PixelBuffer* buffer, int plane)
{
    if (!buffer) return 0;
    if (plane == 0) return buffer->width;
    if (plane == 1) return (buffer->width + 1) / 2;
    return 0;
}

int PixelBufferPlaneHeight(const PixelBuffer* buffer, int plane)
{
    if (!buffer) return 0;
    if (plane == 0) return buffer->height;
    if (plane == 1) return (buffer->height + 1) / 2;
    return 0;
}
