// The player's input as the host's control messages, on the main thread:
// key, text, mouse motion, button and wheel events become input records
// for ctrl_client_sendmsg, positions scaled from the main window to the
// host's picture with the scale of the window's geometry
// (window_geometry.h), with the host's button swap. Keys keep their local
// actions (statistics overlay, clipboard, relative mouse) in every case.
// The event handler (event_handler.h) hands every such event here.
//
// The host gets only input the player made, and whole:
// - until the window has the stream's size (the geometry's gate), nothing
//   (one log line says so);
// - a key or button pressed before that is not the host's: its repeats and
//   release are dropped, and a held button is left out of a motion's button
//   state; pressed again, it goes whole;
// - a key repeats only when the host saw it pressed;
// - a motion that moves nothing is SDL's report of where the pointer is
//   (after the window changed under it, a warp), not a move of the
//   player's: not sent; except the pointer's first position after it came
//   into the window, which is where the player brought it: sent, unless
//   the entry was the window's or a warp's doing (the window moved,
//   changed size or showed itself under a still pointer, or the pointer
//   was put there), told by the changes and warps noted below.
#pragma once

#include <SDL.h>

// Main thread: the relative-mouse state (0 relative mode on, 1 off; 1 at
// first).
void InputSetRelativeState(int state);

// Main thread: one event each, translated and sent. Motion and buttons the
// overlay took do not come here.
void InputKeyDown(const SDL_KeyboardEvent& ev);
void InputKeyUp(const SDL_KeyboardEvent& ev);
void InputText(const SDL_TextInputEvent& ev);
void InputMouseMotion(const SDL_MouseMotionEvent& ev);
void InputMouseButton(const SDL_MouseButtonEvent& ev);
void InputWheel(const SDL_MouseWheelEvent& ev);
// A motion the overlay took instead: an entry's position is spent on it.
void InputMouseMotionTaken();

// Main thread: the pointer's crossings of the main window (the window
// events ENTER and LEAVE), in the order SDL reports them.
void InputPointerEntered(Uint32 windowId);
void InputPointerLeft(Uint32 windowId);
// Main thread: the main window moved, changed size or was shown, hidden or
// uncovered (as the window system reports it, or as the client makes it
// without a report), or SDL put the pointer somewhere: the entries into
// the window this made are not the player's. Every entry of the main
// window already in SDL's queue, once the window system's reports of the
// change are in (SDL's calls wait for them), counts as the change's.
void InputWindowChanged();
// Main thread: puts the pointer at (x, y) of the window (the host's warp,
// the client's centring) and notes it as such a change.
void InputWarpPointer(SDL_Window* window, int x, int y);

// The host's mouse-button swap (host message 29); any thread.
void EventHandlerSetSwapMouse(bool swap);
bool EventHandlerSwapMouse();

// Forgets the swap and the flags. For tests, through EventHandlerReset.
void InputTranslationReset();
