// Linux has no VideoToolbox: every codec is decoded in software.
#include "hwdecode/hw_decode.h"

bool HwDecodeIsSupported(int) { return false; }
