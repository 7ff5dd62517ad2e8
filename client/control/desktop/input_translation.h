// The player's input as the host's control messages, on the main thread:
// key, mouse motion, button and wheel events become input records for
// ctrl_client_sendmsg, positions scaled from the window they happen in to
// the host's picture (the event handler keeps each window's sizes here),
// with the host's button swap. Keys keep their local actions (statistics
// overlay, clipboard, relative mouse). The event handler
// (event_handler.h) hands every such event here.
#pragma once

#include <SDL.h>

// A window the input is scaled for (two indices; the main window is 0):
// its current size and the size of the picture it shows, in which the
// host's positions are.
struct InputWindowSizes {
    int width = 0, height = 0;              // current
    int sourceWidth = 0, sourceHeight = 0;  // the video the host's positions are in
};

// Main thread: which window index a window id is (a window that is not
// mapped is not ours: its input is not forwarded), the sizes of an index (0
// or 1), and the relative-mouse state (0 relative mode on, 1 off; 1 at first).
void InputMapWindow(Uint32 windowId, int index);
int InputWindowIndex(Uint32 windowId);
InputWindowSizes& InputSizes(int index);
void InputSetRelativeState(int state);
// Whether keys may reach the host (the window has the stream's size).
void InputSetHostReady(bool ready);

// Main thread: one event each, translated and sent. Motion and buttons the
// overlay took do not come here.
void InputKeyDown(const SDL_KeyboardEvent& ev);
void InputKeyUp(const SDL_KeyboardEvent& ev);
void InputMouseMotion(const SDL_MouseMotionEvent& ev);
void InputMouseButton(const SDL_MouseButtonEvent& ev);
void InputWheel(const SDL_MouseWheelEvent& ev);

// The host's mouse-button swap (host message 29); any thread.
void EventHandlerSetSwapMouse(bool swap);
bool EventHandlerSwapMouse();

// Forgets the windows, the swap and the flags. For tests, through
// EventHandlerReset.
void InputTranslationReset();
