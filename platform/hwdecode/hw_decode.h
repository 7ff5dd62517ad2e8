// Hardware video decoding of the machine: VideoToolbox on macOS, reached
// through FFmpeg. The decoder, the player and the renderer ask here instead
// of naming the platform's device or picture format themselves.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

// Whether the machine decodes the FFmpeg codec id in hardware.
bool HwDecodeIsSupported(int avCodecId);

// FFmpeg's name of the hardware decoding device; also the decoder type the
// player reports.
const char* HwDecodeDeviceName();

// Format of the pictures the hardware decoder hands out: such a picture
// carries its pixel buffer (pixelbuffer/pixel_buffer.h) in data[3] and is
// uploaded as NV12.
AVPixelFormat HwDecodePixelFormat();
