/*
 * Resolves paths relative to the working folder one component at a time, opening each folder by
 * descriptor with O_NOFOLLOW so that a symbolic-link component fails the open. Missing folders are
 * made the same way. A process-wide count caps how many folders a session makes.
 * FileBridgeCapRefusals logs the first refusal and counts the rest until the session's end
 * summarises them and resets the count.
 */
#include "control/files/file_bridge_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "control/channel/ctrl_log.h"

namespace {

// The folders this session made; guarded by `lock`.
struct SessionFolders {
    std::mutex lock;
    size_t made = 0;
    FileBridgeCapRefusals refused{"FileBridgeMakeFolders"};
};

SessionFolders& Folders()
{
    // Allocated and never deleted, so a caller during exit never finds it destroyed.
    static auto* folders = new SessionFolders;
    return *folders;
}

// Counts one more folder about to be made: false (logged once) when the
// session made its share already.
bool MayMakeFolder(const std::string& path)
{
    SessionFolders& f = Folders();
    std::lock_guard<std::mutex> guard(f.lock);
    // The count goes up before mkdirat runs, so a failed or racing make still uses up one of the
    // session's share.
    if (f.made < FILE_BRIDGE_MAX_SESSION_FOLDERS) {
        f.made++;
        return true;
    }
    if (f.refused.note())
        ctrl_log(
            "FileBridgeMakeFolders refused %s: the session made %zu folders already; later folders are refused "
            "too\n",
            path.c_str(), f.made);
    return false;
}

}  // namespace

std::string FileBridgeWorkingFolder()
{
    char buf[PATH_MAX];
    // Falls back to "." when getcwd fails, for example on a path longer than PATH_MAX.
    return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

bool FileBridgeIsOneComponent(const std::string& name)
{
    // A NUL would end the name early when it reaches the system.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool FileBridgeSplitRelative(const std::string& path, std::vector<std::string>* components)
{
    components->clear();
    // Rejects empty paths and drive-letter forms such as "C:x". Because every part must be one
    // component, "/a", "a//b" and "a/" also fail on their empty part.
    if (path.empty() || (path.size() >= 2 && path[1] == ':')) return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!FileBridgeIsOneComponent(part)) {
            components->clear();
            return false;
        }
        components->push_back(part);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool FileBridgeSplitParent(const std::string& path, std::string* folder, std::string* name)
{
    std::vector<std::string> parts;
    if (!FileBridgeSplitRelative(path, &parts)) return false;
    *name = parts.back();
    parts.pop_back();
    folder->clear();
    // Example: "a\b\c" gives folder "a/b" and name "c"; a single component gives an empty folder.
    for (const std::string& p : parts) *folder += (folder->empty() ? "" : "/") + p;
    return true;
}

int FileBridgeFd::reset()
{
    int rc = 0;
    // The fd is -1 afterwards even when close fails; close's result is returned.
    if (fd_ >= 0) rc = close(fd_);
    fd_ = -1;
    return rc;
}

FileBridgeFd FileBridgeOpenFolder(const std::string& relativeFolder)
{
    FileBridgeFd folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An empty folder gives the working folder itself. When the first open fails, the invalid fd
    // keeps open's errno.
    if (!folder.valid() || relativeFolder.empty()) return folder;
    std::vector<std::string> components;
    if (!FileBridgeSplitRelative(relativeFolder, &components)) {
        errno = EINVAL;
        return FileBridgeFd();
    }
    for (const std::string& part : components) {
        FileBridgeFd next(openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // openat's errno is left for the caller.
        if (!next.valid()) return FileBridgeFd();
        folder = std::move(next);
    }
    return folder;
}

int FileBridgeMakeFolders(const std::string& relativeFolder)
{
    std::vector<std::string> components;
    if (!FileBridgeSplitRelative(relativeFolder, &components)) {
        errno = EINVAL;
        return -1;
    }
    FileBridgeFd folder(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return -1;
    bool created = false;
    for (const std::string& part : components) {
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        FileBridgeFd next(openat(folder.get(), part.c_str(), flags));
        // Reset for each component, so the result reflects only the last one.
        created = false;
        if (!next.valid()) {
            if (errno != ENOENT) return -1;
            if (!MayMakeFolder(relativeFolder)) {
                errno = EDQUOT;
                return -1;
            }
            // EEXIST means another maker won the race; the reopen below then takes its folder.
            created = mkdirat(folder.get(), part.c_str(), 0700) == 0;
            if (!created && errno != EEXIST) return -1;
            next = FileBridgeFd(openat(folder.get(), part.c_str(), flags));
            if (!next.valid()) return -1;
        }
        folder = std::move(next);
    }
    // Returns 0 only when the last component was made now, like mkdir. Example: for "a/b" with "a"
    // present, making "b" gives 0; when both exist the result is -1 with EEXIST.
    if (created) return 0;
    errno = EEXIST;
    return -1;
}

size_t FileBridgeFoldersMade()
{
    SessionFolders& f = Folders();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.made;
}

void FileBridgeFoldersEndSession()
{
    SessionFolders& f = Folders();
    std::lock_guard<std::mutex> guard(f.lock);
    f.refused.summarise("folders past the session's cap");
    f.made = 0;
}

// True only for the first refusal since the last summarise.
bool FileBridgeCapRefusals::note()
{
    if (logged_) {
        more_++;
        return false;
    }
    logged_ = true;
    return true;
}

void FileBridgeCapRefusals::summarise(const char* what)
{
    // Clears both fields so that the next session logs its first refusal again.
    if (more_ > 0) ctrl_log("%s refused %llu more %s\n", who_, static_cast<unsigned long long>(more_), what);
    logged_ = false;
    more_ = 0;
}
