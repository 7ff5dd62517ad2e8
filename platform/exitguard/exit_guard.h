// The end of the process when something calls exit() while the client's
// threads run: a library's fatal-error handler (Xlib's, when the display
// goes away), or any other exit() from any thread. exit() would run the
// static destructors while other threads still use those objects; once the
// guard is armed, it runs `last` (which logs and flushes the log) and ends
// the process with exit()'s status, without destructors.
//
// Arm and disarm come from the main thread: armed as early as possible at
// start, disarmed by the normal end, whose exit handlers (the sanitizer
// builds' leak check among them) then run as usual.
#pragma once

// Called with exit()'s status on the thread that called exit().
typedef void (*ExitGuardLast)(int status);

void ExitGuardArm(ExitGuardLast last);
void ExitGuardDisarm();
