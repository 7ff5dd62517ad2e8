// The media client's answer to a consumer's refusal, as its sender watch
// gives it: a start-over at most once a second for each kind. The
// consumers' fuzz targets (the demuxer, the sound) install `ask` as the
// refusal hook, on a clock of their own.
#pragma once

#include <cstdint>

#include "source/SenderWatch.h"

namespace fuzz {

struct OwnerGrant {
    static constexpr uint64_t kEveryMs = LunaLight::SenderWatch::START_OVER_MIN_MS;
    const uint64_t* now = nullptr;  // the target's clock
    bool granted = false;
    uint64_t at = 0;
    uint32_t grants = 0;

    static bool ask(void* context)
    {
        OwnerGrant& g = *static_cast<OwnerGrant*>(context);
        if (g.granted && *g.now - g.at < kEveryMs) return false;
        g.granted = true;
        g.at = *g.now;
        ++g.grants;
        return true;
    }
};

}  // namespace fuzz
