#include "control/channel/input_block.h"

#include <atomic>

namespace {

// Only the flag itself is shared: nothing is published through it.
std::atomic<bool> g_inputBlocked{false};

}  // namespace

bool CrossInputBlocked() { return g_inputBlocked.load(std::memory_order_relaxed); }
void CrossSetInputBlocked(bool blocked) { g_inputBlocked.store(blocked, std::memory_order_relaxed); }
