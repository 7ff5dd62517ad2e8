// Process-wide cache of picture conversion contexts, one per source and
// destination geometry and pixel format. Meant for one thread (no lock).
#pragma once

extern "C" {
#include <libswscale/swscale.h>
}

// The cached context, or null when none exists.
SwsContext* FrameConverterLookup(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
                                 int dstFormat);
// The cached context, made (bicubic) and kept on first use; null when
// libswscale cannot convert between the two.
SwsContext* FrameConverterGet(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat);
