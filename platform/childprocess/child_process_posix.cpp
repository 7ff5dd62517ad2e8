// POSIX: posix_spawnp with the output on a close-on-exec pipe from the
// system seam (the child gets it as its standard output through a dup, so
// no other child inherits it), waitpid and waitid to wait and reap.
#include "childprocess/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "system/iplatform.h"

extern char** environ;

namespace {

// Starts the child with the file actions and attributes made; the spawn's
// result.
int SpawnWith(const char* program, const std::vector<std::string>& args, const ChildProcessOptions& options,
              int outputFd, pid_t* pid)
{
    // posix_spawnp takes non-const char pointers, so the arguments are copied and argv points into
    // the copies. The copies must outlive the spawn call.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's write end is close-on-exec, but the dup2 copy on descriptor 1 is not. Only this
    // child keeps it, as its standard output.
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // setsigdefault takes effect only with this flag. It puts SIGPIPE and SIGXFSZ back to their
    // default action, so a child writing to a closed pipe ends.
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        // Group 0 means the child's own pid becomes its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    const int rc = posix_spawnp(pid, program, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

bool ChildProcessSpawn(const char* program, const std::vector<std::string>& args, const ChildProcessOptions& options,
                       ChildProcess* child)
{
    *child = ChildProcess();
    int out[2] = {-1, -1};
    // Without readOutput both ends stay -1, so SpawnWith adds no dup2 and nothing is closed below.
    if (options.readOutput && iplatform_pipe_cloexec(out) != 0) return false;
    pid_t pid = -1;
    const int rc = SpawnWith(program, args, options, out[1], &pid);
    // The parent drops its write end whether or not the spawn worked. Otherwise the read loop
    // would never see end of file.
    if (out[1] >= 0) close(out[1]);
    if (rc != 0) {
        if (out[0] >= 0) close(out[0]);
        return false;
    }
    child->pid = pid;
    child->output = out[0];
    return true;
}

bool ChildProcessReadOutput(ChildProcess* child, size_t limit, std::string* output)
{
    output->clear();
    // With no pipe there is nothing to read, and that counts as fitting.
    if (child->output < 0) return true;
    bool fit = true;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(child->output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The output never exceeds `limit`, so the subtraction cannot wrap. For example, with
        // limit 10000 and 8192 bytes kept, a read of 4096 keeps only 1808 and stops.
        if (size_t(n) > limit - output->size()) {
            output->append(buf, limit - output->size());
            fit = false;
            break;
        }
        output->append(buf, size_t(n));
    }
    close(child->output);
    child->output = -1;
    return fit;
}

void ChildProcessAwaitEnd(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped. An error other than EINTR returns at once.
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

int ChildProcessReap(pid_t pid)
{
    int status = 0;
    pid_t hr;
    while ((hr = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // This gives -1 when waitpid fails with anything but EINTR.
    return hr == pid ? status : -1;
}

bool ChildProcessReapIfEnded(pid_t pid)
{
    int status = 0;
    const pid_t hr = waitpid(pid, &status, WNOHANG);
    // WNOHANG gives 0 while the child runs.
    return hr == pid || (hr < 0 && errno == ECHILD);
}

bool ChildProcessRun(const char* program, const std::vector<std::string>& args, ChildProcessOptions options,
                     size_t limit, std::string* output, bool* fit, int* status)
{
    output->clear();
    options.readOutput = true;
    ChildProcess child;
    if (!ChildProcessSpawn(program, args, options, &child)) return false;
    const bool whole = ChildProcessReadOutput(&child, limit, output);
    // The child is reaped only after its output is read or closed. A child blocked on a full pipe
    // would otherwise never end.
    const int waited = ChildProcessReap(child.pid);
    if (fit != nullptr) *fit = whole;
    if (status != nullptr) *status = waited;
    return true;
}
