// SDL event loop.
#include "app/main_loop.h"

#include <exception>

#include "system/cxlog.h"
#include "state/main_state.h"
#include "maindispatch/main_dispatch.h"

namespace {

// Events served in one turn before the queued tasks run: what waits in
// SDL's queue when the turn starts comes first (a click waits at most for
// the drain in progress, which runs only the tasks queued when it began,
// never for a render queued after those), while a flood of events still
// lets the tasks run every this many.
constexpr int kEventsPerTurn = 256;

}  // namespace

bool RunMainLoop(EventProcessor process)
{
    MainState& state = MainState::instance();
    while (state.running.load()) {
        SDL_Event event;
        SDL_zero(event);
        if (SDL_WaitEvent(&event) == 0) continue;
        // The dispatch event only says that tasks wait: they run after the
        // player's input that is already queued, whatever came first.
        bool tasksDue = false;
        int served = 0;
        bool more = true;
        while (more) {
            if (MainDispatchIsEvent(event)) {
                tasksDue = true;
            } else if (state.window.load() != nullptr || event.type == SDL_USEREVENT || event.type == SDL_QUIT) {
                // Before the window exists only quit and user events matter.
                if (!ProcessLoopEvent(process, event)) return false;
            }
            more = ++served < kEventsPerTurn && state.running.load() && SDL_PollEvent(&event) == 1;
        }
        if (tasksDue) {
            MainDispatchDrain();
        } else {
            // Tasks whose dispatch event found SDL's queue full run here.
            MainDispatchDrainMissed();
        }
    }
    return true;
}

bool ProcessLoopEvent(EventProcessor process, const SDL_Event& event)
{
    try {
        process(event);
    } catch (const std::exception& e) {
        CXLogError("%s", e.what());
        return false;
    }
    return true;
}
