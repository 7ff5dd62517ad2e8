// Runs a piece of a test in a child process that cannot start threads: the
// child becomes the unprivileged user "nobody" with a process limit of 0,
// so every thread it asks for fails as on a machine out of threads or
// address space. Needs root; the caller skips the test without it.
// (The real client gets the same treatment from its test's child set-up,
// with a limit above 0: tests/client/app/test_exit_status.cpp.)
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// The body's result as the child's exit status (0 to 255); 125 when the
// body let an exception out (the program would end there), 126 when the
// child could not drop its rights, -1 when no child ran, and 128 + the
// signal that ended the child (an abort is 134).
inline int RunWithoutThreads(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const rlimit none = {0, 0};
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(126);
        try {
            _exit(body() & 255);
        } catch (...) {
            _exit(125);
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
