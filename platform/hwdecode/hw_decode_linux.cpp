// Linux has no VideoToolbox: every codec is decoded in software. Device and
// picture format stay VideoToolbox's, so that asking for hardware decoding
// fails as on a Mac without it, and a picture that carries a pixel buffer
// still takes the NV12 upload.
#include "hwdecode/hw_decode.h"

bool HwDecodeIsSupported(int) { return false; }

const char* HwDecodeDeviceName() { return "videotoolbox"; }

AVPixelFormat HwDecodePixelFormat() { return AV_PIX_FMT_VIDEOTOOLBOX; }
