// The fuzz targets a replay program holds: each one's entry point (its
// LLVMFuzzerTestOneInput, renamed when they are built into one program) by
// the target's name. Each target enters itself before main runs
// (replay_register.h); the driver looks the name it is given up here.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzReplayTarget {
    const char* name;
    int (*run)(const uint8_t* data, size_t size);
};

// The target named so, or null.
const FuzzReplayTarget* fuzz_replay_find(const char* name);

// A static object that enters a target into the table.
struct FuzzReplayRegistration {
    FuzzReplayRegistration(const char* name, int (*run)(const uint8_t* data, size_t size));
};
