// The window's event handler: called by the main loop for every SDL event
// on the main thread. It turns keyboard, mouse, wheel and text events into
// control messages for the host, reacts to window events, and carries out
// the user events other threads push (window, renderer, cursor, title,
// audio). It is the only place that creates the main window.
#pragma once

#include <SDL.h>

#include <chrono>
#include <string>

// The translation of input events into the host's messages, and the host's
// mouse-button swap (EventHandlerSetSwapMouse).
#include "control/desktop/input_translation.h"

void ProcessEvent(const SDL_Event& event);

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

// SDL_USEREVENT_SET_TITLE carries a heap copy of the new title in data1
// (a std::string the handler deletes); this pushes one. Any thread.
bool EventHandlerPushTitle(const char* title);

// The window work of SDL_USEREVENT_SET_CURSOR (with a cursor to show) and
// SDL_USEREVENT_SET_TITLE, for the main-thread tasks that carry the host's
// requests (host_message_handler): they do it at once instead of pushing
// the event back into the loop. Main thread.
void EventHandlerApplyCursor();
void EventHandlerSetTitle(const std::string& title);

// Takes the user events still in SDL's queue when the run has ended and
// frees the title copies they carry. Main thread, before SDL_Quit.
void EventHandlerDropPendingEvents();

// The clock of the render step's statistics and hint intervals; null puts
// the steady clock back. For tests; main thread.
using EventHandlerClock = std::chrono::steady_clock::time_point (*)();
void EventHandlerSetClock(EventHandlerClock now);

// Forgets the main window and every flag and clock the handler keeps (the
// window itself is the caller's to destroy). For tests.
void EventHandlerReset();
