// The window's event handler: called by the main loop for every SDL event
// on the main thread. It turns keyboard, mouse, wheel and text events into
// control messages for the host, reacts to window events, and carries out
// the user events of state/user_events.h (sleep and wake, the first window)
// and the player's requests that reach it through the main-thread task
// queue (window, renderer, audio, render). It is the only place that creates the
// main window. Until the window has the stream's size, keyboard, text,
// motion, button and wheel events reach no host (one log line says so);
// the overlay still takes its share of the pointer.
#pragma once

#include <SDL.h>

#include <chrono>
#include <string>

// The translation of input events into the host's messages, and the host's
// mouse-button swap (EventHandlerSetSwapMouse).
#include "control/desktop/input_translation.h"

void ProcessEvent(const SDL_Event& event);

// Sets the handlers of the player's slots in the main-thread task queue
// (the render step, the renderer, the audio device, the window's stream
// size) and gives the render timer the render step's slot. Start-up,
// before the player starts.
void EventHandlerInstall();

// The stream's size for the main window, as the player's create-window
// request brings it: the first one sizes the window for the stream (the
// largest size of its shape that fits a smaller display's usable area,
// centred there), a later other one follows it (a larger picture that no
// longer fits the display fits the window anew). Nothing without a window
// or a size. Main thread.
void EventHandlerStreamSize(int width, int height);

// The overlay's share of the mouse (installed by the overlay library, a
// layer above): called first for every motion and button event; true
// when the overlay takes the event, which then does not reach the host.
// Main thread; null (the default) leaves every event to the host.
using EventHandlerOverlayMouse = bool (*)(const SDL_Event& event);
void EventHandlerSetOverlayMouse(EventHandlerOverlayMouse handler);

// The main window's current size and the size of the video it shows, in
// which the host's positions are (0 until the stream's size is known); any
// thread, for the pointer warp.
struct EventHandlerSizes {
    int windowWidth, windowHeight, videoWidth, videoHeight;
};
EventHandlerSizes EventHandlerCurrentSizes();

// The window work of the host's cursor (with a cursor to show) and title,
// for the main-thread tasks that carry the host's requests
// (host_message_handler). Main thread.
void EventHandlerApplyCursor();
void EventHandlerSetTitle(const std::string& title);

// The clock of the render step's statistics and hint intervals; null puts
// the steady clock back. For tests; main thread.
using EventHandlerClock = std::chrono::steady_clock::time_point (*)();
void EventHandlerSetClock(EventHandlerClock now);

// Where a window may go on a display (SDL_GetDisplayUsableBounds's
// answer); null puts SDL's back. For tests under a video driver whose
// display is smaller than the pictures they stream (SDL's dummy one is
// 1024x768); main thread.
using EventHandlerUsableBounds = int (*)(int display, SDL_Rect* area);
void EventHandlerSetUsableBounds(EventHandlerUsableBounds bounds);

// Forgets the main window and every flag, clock and seam the handler keeps
// (the window itself is the caller's to destroy). For tests.
void EventHandlerReset();
