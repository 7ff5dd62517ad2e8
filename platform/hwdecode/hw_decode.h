// Hardware video decoding capability of the machine (VideoToolbox on macOS).
#pragma once

// Whether the machine decodes the FFmpeg codec id in hardware.
bool HwDecodeIsSupported(int avCodecId);
