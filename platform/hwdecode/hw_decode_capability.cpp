#include "hwdecode/hw_decode_capability.h"

#include "hwdecode/hw_decode.h"

HwDecodeCapability& HwDecodeCapability::instance()
{
    static HwDecodeCapability capability;
    return capability;
}

bool HwDecodeCapability::isSupported(int avCodecId) const { return HwDecodeIsSupported(avCodecId); }
