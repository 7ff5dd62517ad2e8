#include "hwdecode/hw_decode_capability.h"

#include "hwdecode/hw_decode.h"

HwDecodeCapability& HwDecodeCapability::instance()
{
    // Never destroyed: threads may still use it while the process ends.
    static HwDecodeCapability* capability = new HwDecodeCapability();
    return *capability;
}

bool HwDecodeCapability::isSupported(int avCodecId) const { return HwDecodeIsSupported(avCodecId); }
