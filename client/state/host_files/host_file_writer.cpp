#include "state/host_files/host_file_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/disk_room.h"

namespace {

constexpr const char kPartialPrefix[] = ".hostfile-";
// What earlier versions called a picture download's partial file.
constexpr const char kOldPicturePrefix[] = ".picture-";
constexpr const char kPartialSuffix[] = ".part";
// Tries at a free partial name before giving up: another process of ours
// writing in the same folder is the only one that takes names of this form.
constexpr int kPartialNameTries = 100;

std::atomic<unsigned> g_partialCounter{0};

// Preserves errno across the clean-up calls that follow a failure.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The process id in a partial name ("<prefix><pid>-<n>.part"), 0 when the
// name is not one.
pid_t PartialOwner(const std::string& name)
{
    const char* prefix = StartsWith(name, kPartialPrefix)      ? kPartialPrefix
                         : StartsWith(name, kOldPicturePrefix) ? kOldPicturePrefix
                                                               : nullptr;
    const size_t suffix = sizeof kPartialSuffix - 1;
    if (prefix == nullptr || name.size() <= strlen(prefix) + suffix ||
        name.compare(name.size() - suffix, suffix, kPartialSuffix) != 0)
        return 0;
    const std::string middle = name.substr(strlen(prefix), name.size() - strlen(prefix) - suffix);
    const size_t dash = middle.find('-');
    if (dash == std::string::npos || !AllDigits(middle.substr(0, dash)) || !AllDigits(middle.substr(dash + 1)) ||
        dash > 9)
        return 0;
    return pid_t(std::atol(middle.substr(0, dash).c_str()));
}

// True when the partial file at `st` is still the one named `name` in the
// folder: a sweep may have removed it between its creation and its lock.
bool StillNamed(int folderFd, const std::string& name, const struct stat& st)
{
    struct stat named;
    return fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino;
}

}  // namespace

HostFileWriter::HostFileWriter(HostFileWriter&& other) noexcept { *this = std::move(other); }

HostFileWriter& HostFileWriter::operator=(HostFileWriter&& other) noexcept
{
    if (this != &other) {
        discard();
        folder_ = other.folder_;
        file_ = other.file_;
        name_ = std::move(other.name_);
        partial_ = std::move(other.partial_);
        written_ = other.written_;
        other.folder_ = other.file_ = -1;
        other.partial_.clear();
        other.written_ = 0;
    }
    return *this;
}

bool HostFileWriter::begin(int folderFd, const std::string& name)
{
    discard();
    struct stat st;
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    folder_ = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0) return false;
    for (int attempt = 0; attempt < kPartialNameTries; attempt++) {
        std::string partial = std::string(kPartialPrefix) + std::to_string(getpid()) + "-" +
                              std::to_string(g_partialCounter++) + kPartialSuffix;
        file_ = openat(folder_, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file_ >= 0) {
            // Held while the file is written: another run's start-up sweep
            // (maybe in another PID namespace, where our pid means nothing)
            // removes only partial files it can lock. One that a sweep took
            // before the lock is left to it and another name tried. On a file
            // system without locks no sweep can lock it either: it is kept.
            struct stat st;
            const bool taken = flock(file_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (taken || fstat(file_, &st) != 0 || !StillNamed(folder_, partial, st)) {
                close(file_);
                file_ = -1;
                continue;
            }
            name_ = name;
            partial_ = partial;
            written_ = 0;
            return true;
        }
        if (errno != EEXIST) break;
    }
    ErrnoKeeper keep;
    reset();
    return false;
}

HostFileWriter::Result HostFileWriter::write(const void* data, size_t length)
{
    if (file_ < 0) {
        errno = EBADF;
        return HOST_FILE_ERROR;
    }
    if (!DiskHasRoom(file_, length)) return HOST_FILE_NO_ROOM;
    const char* p = static_cast<const char*>(data);
    for (size_t left = length; left > 0;) {
        ssize_t n = ::write(file_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return HOST_FILE_ERROR;
        }
        p += n;
        left -= size_t(n);
    }
    written_ += length;
    return HOST_FILE_OK;
}

bool HostFileWriter::commit(Flush flush)
{
    if (file_ < 0) {
        errno = EBADF;
        return false;
    }
    // The bytes reach the disk before the name points at them: a crash
    // after the rename then finds the whole new file, not an empty one.
    bool ok = flush == kUnflushed || fsync(file_) == 0;
    // Renamed while still locked: once closed, a sweep may take it.
    if (ok) ok = renameat(folder_, partial_.c_str(), folder_, name_.c_str()) == 0;
    close(file_);
    file_ = -1;
    if (!ok) {
        ErrnoKeeper keep;
        unlinkat(folder_, partial_.c_str(), 0);
        reset();
        return false;
    }
    // The rename itself reaches the disk with the folder; that it might not
    // yet leaves the earlier copy, never a part of either.
    if (flush == kFlushed) fsync(folder_);
    reset();
    return true;
}

void HostFileWriter::discard()
{
    if (folder_ < 0) return;
    ErrnoKeeper keep;
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    if (!partial_.empty()) unlinkat(folder_, partial_.c_str(), 0);
    reset();
}

void HostFileWriter::reset()
{
    if (file_ >= 0) close(file_);
    if (folder_ >= 0) close(folder_);
    file_ = folder_ = -1;
    name_.clear();
    partial_.clear();
    written_ = 0;
}

bool HostFileIsPartialName(const std::string& name) { return PartialOwner(name) > 0; }

size_t HostFileRemoveLeftovers(int folderFd, int depth)
{
    // fdopendir takes the descriptor it is given: it reads a copy.
    int copy = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return 0;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return 0;
    }
    std::vector<std::string> leftovers, folders;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (PartialOwner(name) > 0) {
            leftovers.push_back(name);
        } else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
            folders.push_back(name);
        }
    }
    closedir(dir);
    size_t removed = 0;
    for (const std::string& name : leftovers) {
        // Only a plain file of that name (never a folder or what a link
        // names) that no writer holds: a writer locks its partial file for
        // as long as it writes, whichever process or namespace it runs in.
        const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            StillNamed(folderFd, name, st) && unlinkat(folderFd, name.c_str(), 0) == 0)
            removed++;
        close(fd);
    }
    for (const std::string& name : folders) {
        int sub = openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        removed += HostFileRemoveLeftovers(sub, depth - 1);
        close(sub);
    }
    return removed;
}
