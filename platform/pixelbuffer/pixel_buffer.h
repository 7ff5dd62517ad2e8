// Stand-in for a Core Video pixel buffer: a bi-planar 4:2:0 picture (luma
// plane, interleaved chroma plane) that a decoder hands to the renderer.
// On macOS the planes live in GPU memory; here they are CPU memory.
#pragma once

#include <cstdint>

struct PixelBuffer {
    int width = 0;
    int height = 0;
    uint8_t* planes[2] = {nullptr, nullptr};
    int pitches[2] = {0, 0};
};

// Allocates an NV12 buffer of the given size (even sizes round up the
// chroma plane); null for non-positive sizes or when memory runs out.
PixelBuffer* PixelBufferCreateNV12(int width, int height);
void PixelBufferRelease(PixelBuffer* buffer);
// Width and height of plane 0 (luma) or 1 (chroma pairs); 0 for other planes.
int PixelBufferPlaneWidth(const PixelBuffer* buffer, int plane);
int PixelBufferPlaneHeight(const PixelBuffer* buffer, int plane);
