// Linux has no VideoToolbox: every codec is decoded in software.
#include "hwdecode/hwdecode.h"

bool HwDecodeIsSupported(int) { return false; }
