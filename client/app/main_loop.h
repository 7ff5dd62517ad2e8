// The SDL event loop of the main thread.
#pragma once

#include <SDL.h>

typedef void (*EventProcessor)(const SDL_Event& event);

// Runs until MainState's run flag is cleared (a stop request clears it;
// SIGTERM, SIGINT and SIGHUP come through the stop signal's thread, never
// through SDL's queue, which a host can fill). Quit (SDL_QUIT) and user
// events are handed to `process` at any time, other events only once the
// window exists. A dispatch event runs the main thread's queued tasks after
// the events already waiting in SDL's queue (up to 256 a turn), so the
// player's input waits at most for the drain in progress, which runs only
// the tasks queued when it began; tasks whose dispatch event SDL's full
// queue refused run after the next event.
// Returns false when `process` threw (the window could not be created),
// after logging the error.
bool RunMainLoop(EventProcessor process);

// Hands one event to `process` as the loop does, for an event the main
// thread makes itself before the loop runs (the first window). Returns
// false when `process` threw, after logging the error.
bool ProcessLoopEvent(EventProcessor process, const SDL_Event& event);
