// The end of the process when something calls exit() while the client's
// threads run: a library's fatal-error handler (Xlib's, when the display
// goes away), a module whose start calls exit() inside dlopen, or any other
// exit() from any thread. exit() would run the static destructors while
// other threads still use those objects; once the guard is armed, it writes
// one line ("exit(N) while the client runs: the process ends here") and
// ends the process with exit()'s status, without destructors.
//
// exit() may come from inside the dynamic loader (a module's constructor
// during dlopen), which then holds the loader's locks: the guard starts no
// thread, sets up no thread-local state and waits for no lock, and so must
// the writer it is given.
//
// Arm and disarm come from the main thread: armed as early as possible at
// start, disarmed by the normal end, whose exit handlers (the sanitizer
// builds' leak check among them) then run as usual.
#pragma once

// Writes the guard's line (no newline) to the log, on the thread that
// called exit(); false when it could not without waiting, and the line
// then goes to standard error.
typedef bool (*ExitGuardWriteLine)(const char* line);

void ExitGuardArm(ExitGuardWriteLine write);
void ExitGuardDisarm();
