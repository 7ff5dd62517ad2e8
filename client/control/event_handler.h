// The window's event handler: called by the main loop for every SDL event
// on the main thread. It is the only place that creates the main window.
#pragma once

#include <SDL.h>

void ProcessEvent(const SDL_Event& event);
