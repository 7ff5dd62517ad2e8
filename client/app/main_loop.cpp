// SDL event loop.
#include "app/main_loop.h"

#include <exception>

#include "system/cxlog.h"
#include "state/main_state.h"
#include "maindispatch/main_dispatch.h"

bool RunMainLoop(EventProcessor process)
{
    MainState& state = MainState::instance();
    while (state.running.load()) {
        SDL_Event event;
        SDL_zero(event);
        if (SDL_WaitEvent(&event) == 0) continue;
        if (MainDispatchIsEvent(event)) {
            MainDispatchDrain();
            continue;
        }
        // Tasks whose dispatch event found SDL's queue full run here.
        MainDispatchDrainMissed();
        // Before the window exists only quit and user events matter.
        if (state.window.load() == nullptr && event.type != SDL_USEREVENT && event.type != SDL_QUIT) continue;
        if (!ProcessLoopEvent(process, event)) return false;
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
