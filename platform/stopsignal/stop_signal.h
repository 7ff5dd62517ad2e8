// The requests to end the program that a launcher or a terminal sends
// (SIGTERM, SIGINT), the stand-in for the application's terminate request:
// once started, the callback hears each request on a thread of this
// module's own, never in a signal handler and never through SDL's event
// queue (which a flood of host requests can fill, losing SDL's quit event).
//
// The first request of each kind reaches the callback; a second of the
// same kind ends the process at once, as it would without the client's
// handler (a launcher that asks twice means it).
//
// Start and stop come from the main thread, before the threads that must
// hear a request start and after the run has ended.
#pragma once

typedef void (*StopSignalCallback)(int signal);

// Installs the handlers for SIGTERM and SIGINT and starts the thread that
// calls `callback` with the signal's number; false when that could not be
// set up (the signals keep the action they had).
bool StopSignalStart(StopSignalCallback callback);

// Stops the thread; a request that comes later is swallowed (the run is
// ending anyway), a second one of a kind still ends the process.
void StopSignalStop();

// The program's own request: the callback hears it on the module's thread
// as signal 0, after the requests before it. Any thread (async-signal-safe);
// nothing once the thread has stopped or when it never started.
void StopSignalRaise();
