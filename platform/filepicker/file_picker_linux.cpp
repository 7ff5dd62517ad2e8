// Linux: the desktop's "zenity --file-selection", started directly with an
// argument vector (no shell sees the title), its standard output read
// through a pipe. Exit status 0 means a file was chosen; anything else,
// including a missing zenity or display, counts as cancelled.
#include "filepicker/file_picker.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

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
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    // One path and its line end; a path may itself hold other newlines.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) return false;
    *path = text;
    return true;
}

}  // namespace

void FilePickerSystemDriverInit(FilePickerDriver* driver) { driver->pickFile = ZenityPickFile; }
