// The program's stop: one request for every cause, one owner that runs the
// stop once, and beside each start-up step that starts something the undo
// the stop runs for it.
//
// Asking. Every cause calls StopRequest with its exit status: SIGTERM,
// SIGINT and SIGHUP (caught from the program's first step, heard on the
// stop-signal thread once StopStart has started it: 0); the window
// closed, the quit dialog, the host's quit and the connection-lost toast
// (MainState::stop: 0); a start-up step that failed (the main thread: -1,
// or -4 for the first control connection). The first request fixes the
// status, later ones change nothing; a signal repeated while the stop runs
// is such a later request. The request is taken in one step: its line (a
// signal's) is written, what must not begin after it is barred
// (StopHooks::taken), and only then is it seen as asked. It then ends the
// start-up's waits at once (StopHooks::onRequest, and SleepUnlessStopped),
// and from then on the start-up starts nothing more: each step checks
// first (StartStep; a thread a step started, or a start outside the gate,
// StartMayBegin). A start that writes its line as it checks (StartMayBegin
// with a line) is in the log before the request's line or not at all, so
// the log's order is the truth: what comes after the request's line belongs
// to a start whose line came before it.
//
// Starting. Each start-up step that starts something (a thread, the network
// monitor, the render timer, the player, the run flag) runs through
// StartStep under the start gate, only while no stop is asked for, and
// hands its undo with it. A start made outside the gate (SDL's, which may
// take long, and the stop must not wait for it; the configuration's, before
// anything runs beside it) keeps its undo with KeepUndo before it begins.
//
// Stopping. The owner passes the gate (a step under way ends first, none
// begins after it), then runs the stages: the first (StopHooks::first: what
// must end before anything is undone, the player halted), every undo kept,
// the last kept first, and the last stage (StopHooks::last: the log
// closed); then the process ends with the request's status. Which thread
// owns the stop is fixed for the whole run:
// - where the process ends at once after the stop (the shipped build), the
//   stop-signal thread: a request from any other thread reaches it as
//   signal 0. It waits for nothing of the main thread's, so the stop never
//   waits for the main thread's current step (a window or a renderer being
//   made, a picture drawn by software GL, a display server that does not
//   answer); the main thread, once it learns of the stop, lets go what it
//   must (StopHooks::mainThreadLeaves) and waits for the process's end;
// - in sanitizer builds (whose stop releases everything, for their leak
//   check at exit) and when the stop-signal thread could not start, the
//   main thread, at its next check (EndRun): it then returns from main.
//
// Bound. From its request the stop has kStopBoundMs: past it a repeated
// stop signal is no longer a request but takes its default action (one that
// came meanwhile at once), so a stuck stop can still be ended.
#pragma once

#include <functional>

// The stop's bound, from its request. The shipped client's whole stop
// takes well under a second; the parts that wait on a host are bounded far
// below it (an open file prompt 1 s, the control channel's last messages
// 1 s). A sanitized client stops on its main thread after the step in hand
// (seconds of software GL on a loaded machine) and then releases
// everything, each several times slower: ten times the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kStopBoundMs = 30000;
#else
constexpr int kStopBoundMs = 3000;
#endif

// What the program does at the stop's fixed points. Set once, before the
// stop can be asked for.
struct StopHooks {
    // Any thread, once, as the first request is taken, right after its
    // line and before anyone sees it asked for: what must not begin after
    // the line is barred (the next stage of a session being started). It
    // must not block nor ask for the stop.
    std::function<void()> taken;
    // Any thread, once, at the first request: the start-up's waits end and
    // the event loop wakes.
    std::function<void()> onRequest;
    // The owner, first: what must end before anything is undone.
    std::function<void()> first;
    // The owner, last: the log closed.
    std::function<void()> last;
    // The main thread, where another thread owns the stop, before it waits
    // for the process's end.
    std::function<void()> mainThreadLeaves;
};

// Main thread, before anything that can ask for the stop: settles the
// owner and starts hearing the stop signals. False when their thread could
// not start (logged): the main thread then owns the stop, and the caller
// ends the start-up (FailStartup).
bool StopStart(const StopHooks& hooks);

// Any thread: asks for the stop with an exit status. `line`, when given,
// goes to the log as the request is taken (only the first is).
void StopRequest(int status, const char* line = nullptr);
bool StopAsked();

// Runs `start` under the start gate unless a stop was asked for, and then
// keeps `undo` (when given) for the stop; false when a stop came first.
bool StartStep(const std::function<void()>& start, std::function<void()> undo = nullptr);

// Before a start's work begins (on a thread a start-up step started, or a
// start outside the gate): false when a stop was asked for (nothing is
// started then). Checked in the request's order, as one step with writing
// `line` (when given) to the log: the line comes before the request's, or
// is not written.
bool StartMayBegin(const char* line = nullptr);

// Main thread: keeps the undo of a start made outside the gate, before that
// start begins (so the undo must tell itself whether there is anything to
// undo). One kept after the owner has run the undos is not run.
void KeepUndo(std::function<void()> undo);

// Waits `ms`, or less when a stop is asked for.
void SleepUnlessStopped(int ms);

// Whether the stop releases everything before the process ends (sanitizer
// builds, for their leak check) rather than leaving it to the process's
// end; such a stop runs on the main thread.
bool StopReleasesAll();

// In an undo: whether the stop runs on the main thread, which alone may
// touch the window and SDL.
bool StopOnMainThread();

// Main thread, once it learns of the stop: runs it where it owns it and
// returns the status main returns; otherwise lets go what it must and waits
// for the process's end.
int EndRun();

// Main thread: a start-up step failed; the stop, with its status.
int FailStartup(int status);
