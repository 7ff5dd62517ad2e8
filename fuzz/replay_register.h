// Included ahead of each fuzz target built into a replay program (the
// compiler's -include, fuzz/CMakeLists.txt), which also renames the
// target's entry point after it and names it in FUZZ_REPLAY_NAME: enters
// the target into the replay driver's table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/replay_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
const FuzzReplayRegistration fuzz_replay_registration(FUZZ_REPLAY_NAME, LLVMFuzzerTestOneInput);
}  // namespace
