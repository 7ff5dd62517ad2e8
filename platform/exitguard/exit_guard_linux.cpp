// Linux: glibc's on_exit gives the handler exit()'s status. Exit handlers run
// in the reverse order of their registration, so the guard runs before the
// destructors of every object that existed when it was first armed;
// objects made later that threads share must not be destroyed at exit
// (they are made on the heap and kept).
#include "exitguard/exit_guard.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<ExitGuardLast> g_last{nullptr};
std::atomic<bool> g_armed{false};
bool g_registered = false;  // main thread only

void OnExit(int status, void*)
{
    if (!g_armed.exchange(false)) return;
    if (ExitGuardLast last = g_last.load()) last(status);
    _exit(status & 0xff);
}

}  // namespace

void ExitGuardArm(ExitGuardLast last)
{
    g_last = last;
    if (!g_registered) g_registered = on_exit(OnExit, nullptr) == 0;
    g_armed = g_registered;
}

void ExitGuardDisarm() { g_armed = false; }
