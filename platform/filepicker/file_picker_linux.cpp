// Linux: the desktop's "zenity --file-selection", started directly with an
// argument vector (no shell sees the title), in a process group of its own,
// its standard output read through a pipe (childprocess/). Exit status 0
// means a file was chosen; anything else, including a missing zenity or
// display, counts as cancelled. Closing ends each dialog's process group
// (SIGTERM, then SIGKILL after kCloseGraceMs) and waits at most as long
// again; a dialog's pid is signalled only while it is not reaped, so no
// other process can be hit.
#include "filepicker/file_picker.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "childprocess/child_process.h"
#include "system/cxlog.h"

namespace {

// How long a dialog may take to end after SIGTERM before it is killed, and
// then after SIGKILL before the close gives up waiting (a process the
// dialog moved out of its group may hold its output open).
constexpr int kCloseGraceMs = 500;
// The dialog's answer is one path and its line end: a longer one is no
// path (and would only grow the client's memory).
constexpr size_t kAnswerMaxBytes = 64 * 1024;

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
    // A group of its own, so that closing reaches whatever the dialog
    // starts.
    ChildProcessOptions options;
    options.ownGroup = true;
    options.readOutput = true;
    Dialogs& dialogs = TheDialogs();
    ChildProcess dialog;
    {
        // Spawned under the lock, so a close sees every dialog or refuses it.
        std::lock_guard<std::mutex> guard(dialogs.lock);
        if (dialogs.closed || !ChildProcessSpawn("zenity", args, options, &dialog)) return false;
        dialogs.running.insert(dialog.pid);
    }
    std::string text;
    const bool fit = ChildProcessReadOutput(&dialog, kAnswerMaxBytes, &text);
    // Waited for without reaping first: a close may still signal the group.
    ChildProcessAwaitEnd(dialog.pid);
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(dialogs.lock);
        dialogs.running.erase(dialog.pid);
        closed = dialogs.closed;
    }
    const int status = ChildProcessReap(dialog.pid);
    dialogs.ended.notify_all();
    if (!fit) {
        CXLogWarn("file picker: the dialog's answer passed %zu bytes: taken as cancelled", kAnswerMaxBytes);
        return false;
    }
    if (closed || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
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
