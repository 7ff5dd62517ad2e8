// Linux: the desktop's "zenity --file-selection", started directly with an
// argument vector (no shell sees the title), in a process group of its own,
// its standard output read through a pipe. Exit status 0 means a file was
// chosen; anything else, including a missing zenity or display, counts as
// cancelled. Closing ends each dialog's process group (SIGTERM, then
// SIGKILL after kCloseGraceMs) and waits at most as long again; a dialog's
// pid is signalled only while it is not reaped, so no other process can be
// hit.
#include "filepicker/file_picker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

// How long a dialog may take to end after SIGTERM before it is killed, and
// then after SIGKILL before the close gives up waiting (a process the
// dialog moved out of its group may hold its output open).
constexpr int kCloseGraceMs = 500;

// The dialogs running: `lock` guards `running` (pids not reaped yet) and
// `closed`; `ended` is notified when a dialog leaves `running`.
struct Dialogs {
    std::mutex lock;
    std::condition_variable ended;
    std::set<pid_t> running;
    bool closed = false;
};

Dialogs& TheDialogs()
{
    static Dialogs* dialogs = new Dialogs();  // never destroyed: any thread may close at exit
    return *dialogs;
}

bool ZenityPickFile(const FilePickerRequest& request, std::string* path)
{
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + request.title};
    if (!request.extension.empty()) args.push_back("--file-filter=*." + request.extension);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A group of its own, so that closing reaches whatever the dialog
    // starts; the signals the client ignores (a broken pipe, a file size
    // limit) act as usual in it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    Dialogs& dialogs = TheDialogs();
    pid_t pid = 0;
    int rc = -1;
    {
        // Spawned under the lock, so a close sees every dialog or refuses it.
        std::lock_guard<std::mutex> guard(dialogs.lock);
        if (!dialogs.closed) {
            rc = posix_spawnp(&pid, "zenity", &actions, &attributes, argv.data(), environ);
            if (rc == 0) dialogs.running.insert(pid);
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(out[0]);
    // Waited for without reaping first: a close may still signal the group.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(dialogs.lock);
        dialogs.running.erase(pid);
        closed = dialogs.closed;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    dialogs.ended.notify_all();
    if (closed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // One path and its line end; a path may itself hold other newlines.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return false;
    *path = text;
    return true;
}

void SignalAll(Dialogs& dialogs, int signal)
{
    for (pid_t pid : dialogs.running) kill(-pid, signal);
}

void ZenityCloseAll()
{
    Dialogs& dialogs = TheDialogs();
    std::unique_lock<std::mutex> guard(dialogs.lock);
    dialogs.closed = true;
    SignalAll(dialogs, SIGTERM);
    const auto grace = std::chrono::milliseconds(kCloseGraceMs);
    if (dialogs.ended.wait_for(guard, grace, [&] { return dialogs.running.empty(); })) return;
    SignalAll(dialogs, SIGKILL);
    dialogs.ended.wait_for(guard, grace, [&] { return dialogs.running.empty(); });
}

}  // namespace

void FilePickerSystemDriverInit(FilePickerDriver* driver)
{
    driver->pickFile = ZenityPickFile;
    driver->closeAll = ZenityCloseAll;
}
