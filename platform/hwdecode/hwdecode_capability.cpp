#include "hwdecode/hwdecode_capability.h"

#include "hwdecode/hwdecode.h"

HwDecodeCapability& HwDecodeCapability::instance()
{
    static HwDecodeCapability capability;
    return capability;
}

bool HwDecodeCapability::isSupported(int avCodecId) const { return HwDecodeIsSupported(avCodecId); }
