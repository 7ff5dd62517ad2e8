// The handler of every message the game host sends: the control transport
// calls it on its own thread with the received bytes and their length. It
// acts at once where no window is involved (browser, folders, statistics,
// quit, voice) and hands the window's work (pointer warp, cursor, text
// input, title) and the clipboard to the main thread as tasks of the
// main-thread queue, one slot per kind, where only the last request counts.
//
// Nothing in the message is trusted: it is read through the bounds-checked
// reader, so a field past the received bytes reads as zero or empty.
#pragma once

#include <cstddef>

// Registered with the control transport as its replay handler. Any one
// transport thread at a time.
void sdlmsg_client_replay_callback(const void* message, int length);
