// The window's event handler: called by the main loop for every SDL event
// on the main thread. It hands keyboard, mouse, wheel and text events to
// the input translation (the overlay takes its share of the pointer first),
// reacts to window events, and carries out the user events of
// state/user_events.h (sleep and wake, the first window) and the player's
// requests that reach it through the main-thread task queue (window,
// renderer, audio, render). It is the only place that creates the main
// window (at start-up, at the stand-in size, with the flag the player's
// renderer needs so that SDL keeps it); its geometry (sizes, scale, the
// gate before the stream) is window_geometry's. The host's cursor pictures
// are checked before any decoding: one above 512 pixels a side or 4 MiB,
// without a readable header, or not a PNG, BMP, icon or cursor file is
// refused, in one line per file.
#pragma once

#include <SDL.h>

#include <chrono>
#include <string>

// The translation of input events into the host's messages, and the host's
// mouse-button swap (EventHandlerSetSwapMouse); the window's geometry
// (WindowGeometryNow, the usable area's seam for tests).
#include "control/desktop/input_translation.h"
#include "control/desktop/window_geometry.h"

void ProcessEvent(const SDL_Event& event);

// Sets the handlers of the player's slots in the main-thread task queue
// (the render step, the renderer, the audio device, the window's stream
// size) and gives the render timer the render step's slot. Start-up,
// before the player starts.
void EventHandlerInstall();

// The stream's size for the main window, as the player's window request
// brings it (WindowGeometryStreamSize): the first one sizes the window for
// the stream, puts the pointer at its centre and the size in its title; a
// later other one follows it. Nothing without a window or a size. Main
// thread.
void EventHandlerStreamSize(int width, int height);

// The overlay's share of the mouse (installed by the overlay library, a
// layer above): called first for every motion and button event; true
// when the overlay takes the event, which then does not reach the host.
// Main thread; null (the default) leaves every event to the host.
using EventHandlerOverlayMouse = bool (*)(const SDL_Event& event);
void EventHandlerSetOverlayMouse(EventHandlerOverlayMouse handler);

// The window work of the host's cursor (with a cursor to show) and title,
// for the main-thread tasks that carry the host's requests
// (host_message_handler). Main thread.
void EventHandlerApplyCursor();
void EventHandlerSetTitle(const std::string& title);

// The clock of the render step's statistics and hint intervals; null puts
// the steady clock back. For tests; main thread.
using EventHandlerClock = std::chrono::steady_clock::time_point (*)();
void EventHandlerSetClock(EventHandlerClock now);

// Forgets the main window, its geometry and every flag, clock and seam the
// handler keeps (the window itself is the caller's to destroy). For tests.
void EventHandlerReset();
