// The requests to end the program that a launcher or a terminal sends
// (SIGTERM, SIGINT, and SIGHUP when the terminal that started the program
// closes), the stand-in for the application's terminate request: once
// started, the callback hears each request on a thread of this module's
// own, never in a signal handler and never through SDL's event queue (which
// a flood of host requests can fill, losing SDL's quit event).
//
// A request repeated while the stop runs is a request like the first: it
// changes nothing (launchers repeat theirs). Only a stop that overruns its
// bound gives the signals their default action back, so a stuck stop can
// still be ended: a request that came during the stop takes it then, and
// any later one at once.
//
// A program started with SIGHUP ignored (under nohup) keeps ignoring it.
//
// There is one form, for every POSIX system, and no fake: the tests send
// real signals to a program that hears them
// (tests/platform/stop_signal_probe.cpp).
//
// Catch, start and stop come from the main thread: the catch first of all
// (a request that comes before it takes the signal's default action, and
// the program ends by it), the start before the threads that must hear a
// request start, the stop after the stop has ended.
#pragma once

typedef void (*StopSignalCallback)(int signal);

// Installs the handlers, as the program's first step: from then on a
// request never takes the signal's default action (until a stop overruns)
// but waits, as one byte of a pipe, for the thread StopSignalStart starts.
// It sets up only what the handler needs (the pipe), in a few system
// calls. False when the pipe could not be made (the signals keep the
// action they had). Again after a catch, nothing.
bool StopSignalCatch();

// Installs the handlers unless StopSignalCatch did, and starts the thread
// that calls `callback` with the signal's number (first for each request
// that came since the catch, in order), and the one that keeps the stop's
// bound. False when that could not be set up: the signals get back the
// action they had before the catch, and a request that came meanwhile is
// dropped (the caller ends the program with its own status).
bool StopSignalStart(StopSignalCallback callback);

// The stop has begun (any thread; the first call counts until
// StopSignalStop): from now on a signal no longer reaches the callback (the
// program's own request still does). When `boundMs` have passed and the
// process still runs, the stop has overrun: the signals' default actions
// come back, a request that came during the stop takes its default action
// at once, and `overrun` (when given) is called on the bound's thread
// after that.
void StopSignalStopping(int boundMs, void (*overrun)());

// The stop has ended: the callback's thread stops and the bound is
// dropped. A request that comes later is swallowed (the process is ending
// anyway); a later start catches the signals afresh.
void StopSignalStop();

// The program's own request: the callback hears it on the module's thread
// as signal 0, after the requests before it. Any thread (async-signal-safe);
// nothing once the thread has stopped or when it never started.
void StopSignalRaise();
