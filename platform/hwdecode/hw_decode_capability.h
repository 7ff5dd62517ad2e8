// The hardware-decoding capability of the machine.
#pragma once

class HwDecodeCapability {
public:
    static HwDecodeCapability& instance();
    bool isSupported(int avCodecId) const;
    void refresh() {}
};
