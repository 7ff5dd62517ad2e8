// Linux: glibc's on_exit gives the handler exit()'s status. Exit handlers run
// in the reverse order of their registration, so the guard runs before the
// destructors of every object that existed when it was first armed;
// objects made later that threads share must not be destroyed at exit
// (they are made on the heap and kept).
#include "exitguard/exit_guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<ExitGuardWriteLine> g_write{nullptr};
std::atomic<bool> g_armed{false};
bool g_registered = false;  // main thread only

void OnExit(int status, void*)
{
    if (!g_armed.exchange(false)) return;
    // Formatted on the stack: snprintf takes no lock for a string.
    char line[96];
    snprintf(line, sizeof line, "exit(%d) while the client runs: the process ends here", status);
    ExitGuardWriteLine write = g_write.load();
    if (write == nullptr || !write(line)) {
        const size_t length = strlen(line);
        line[length] = '\n';
        if (::write(2, line, length + 1) < 0) {
        }
    }
    // What the program printed, unless another thread is printing (a
    // stdout nobody reads can hold that thread for ever).
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    _exit(status & 0xff);
}

}  // namespace

void ExitGuardArm(ExitGuardWriteLine write)
{
    g_write = write;
    if (!g_registered) g_registered = on_exit(OnExit, nullptr) == 0;
    g_armed = g_registered;
}

void ExitGuardDisarm() { g_armed = false; }
