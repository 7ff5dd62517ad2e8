// The fuzz targets the replay program holds: each one's entry point (its
// LLVMFuzzerTestOneInput, renamed when they are built into one program) by
// the target's name. The table ends with a null name.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzReplayTarget {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

extern const FuzzReplayTarget kFuzzReplayTargets[];
