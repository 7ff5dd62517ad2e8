// Errors the window system reports about the client's requests (on Linux,
// X protocol errors): each is logged and the program goes on. Xlib's
// default handler prints the error and ends the process, so one request
// the X server refuses (a cursor picture it cannot take, a window gone
// away) would end the game.
//
// DisplayErrorsCatch: main thread, after SDL's video subsystem started
// (SDL puts a handler of its own in place then, which ends the process
// too). The handler runs on whichever thread made the failed request;
// DisplayErrorsCount from any thread.
#pragma once

// The first DISPLAY_ERRORS_LOGGED errors are logged one line each; after
// that a line at each power of ten says how many there were. A broken
// request repeated on every mouse motion must not fill the log.
constexpr unsigned long DISPLAY_ERRORS_LOGGED = 10;

void DisplayErrorsCatch();
// Errors seen since the process started.
unsigned long DisplayErrorsCount();
