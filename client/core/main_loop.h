// The SDL event loop of the main thread.
#pragma once

#include <SDL.h>

typedef void (*EventProcessor)(const SDL_Event& event);

// Runs until MainState's run flag is cleared. Quit (SDL_QUIT, which SIGINT
// and SIGTERM become) and user events are handed to `process` at any time,
// other events only once the window exists; dispatch events run the main
// thread's queued tasks. Returns false when `process` threw (the window
// could not be created), after logging the error.
bool RunMainLoop(EventProcessor process);
