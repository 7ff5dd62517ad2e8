// The stage runner's state (session::StageRunner), for the runner
// (connection.cpp) and for the one connection that holds it
// (connection_record.cpp).
#pragma once

#include <atomic>
#include <mutex>

#include "session/session_types.h"

namespace session {

// `lock` serialises startConnection and stopConnection (the program's stop
// may come from another thread while the connection thread still starts);
// `stage` (the newest stage reached: the runner's record of what started,
// which the stop undoes newest first) and the swapped-in `actions` are
// guarded by it; `startCancelled` is set from any thread by the program's
// stop: no stage starts any more.
struct StageRunner {
    std::mutex lock;
    int stage = STAGE_NONE;
    std::atomic<bool> startCancelled{false};
    // A test's own actions, used in place of the real ones while `swapped`.
    bool swapped = false;
    StageAction actions[STAGE_MAX];
};

}  // namespace session
