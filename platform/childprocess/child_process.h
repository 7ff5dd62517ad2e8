// Starting a program as a child process and reading what it writes: the
// program gets an argument vector, never a shell, so no text in it is
// taken as shell syntax. The signals the client ignores (a broken pipe, a
// file size limit) act as usual in the child.
//
// Any thread may call these, each on children it started itself; a child
// is reaped once, by the thread that waits for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct ChildProcessOptions {
    // A process group of its own (its id the child's pid), so that a
    // signal to the group also reaches what the program starts.
    bool ownGroup = false;
    // Its standard output goes to a pipe the caller reads
    // (ChildProcessReadOutput); else it shares the client's.
    bool readOutput = false;
};

struct ChildProcess {
    pid_t pid = -1;
    int output = -1;  // the pipe's read end when the output is read
};

// Starts `program` (looked for on PATH unless it holds a '/') with `args`
// (args[0] is the name the program sees); false when it could not start.
bool ChildProcessSpawn(const char* program, const std::vector<std::string>& args, const ChildProcessOptions& options,
                       ChildProcess* child);

// Reads the child's output until the child closes it, keeping at most
// `limit` bytes; true when the whole output fit. Past the limit the pipe is
// closed at once (the child's next write fails, and its broken-pipe signal
// ends it), so neither memory nor the wait grows with what it writes. The
// descriptor is closed either way.
bool ChildProcessReadOutput(ChildProcess* child, size_t limit, std::string* output);

// Waits until the child has ended, without reaping it: until it is reaped,
// its pid and its group stay its own, so a signal cannot reach another
// process.
void ChildProcessAwaitEnd(pid_t pid);

// Waits for the child and reaps it: its wait status, or -1 when it is no
// child of this process (anymore).
int ChildProcessReap(pid_t pid);

// Reaps the child when it has ended: true then, or when it is no child of
// this process (anymore); false while it runs.
bool ChildProcessReapIfEnded(pid_t pid);

// Starts the program with its output read (the options' readOutput is
// set), reads at most `limit` bytes of it and reaps it. False when it
// could not start; `fit` (when given) tells whether the whole output fit,
// `status` (when given) gets its wait status.
bool ChildProcessRun(const char* program, const std::vector<std::string>& args, ChildProcessOptions options,
                     size_t limit, std::string* output, bool* fit = nullptr, int* status = nullptr);
