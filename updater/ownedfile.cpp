#include "ownedfile.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnedFile {
namespace {

const char* kNotOwned = "the file is not a regular file of the current user";

std::string openError(int e)
{
    // O_NOFOLLOW reports a link as ELOOP; a non-blocking write-only open of a
    // FIFO nobody reads (or of a socket) fails with ENXIO.
    if (e == ELOOP) return "the file is a symbolic link";
    if (e == ENXIO) return kNotOwned;
    return std::strerror(e);
}

// Opens with the given flags and accepts the result only when it is a
// regular file owned by this user. Never waits: a FIFO planted at the name
// would otherwise hold the open until someone opens its other end.
int openChecked(const std::string& path, int flags, std::string* err)
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = openError(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        *err = kNotOwned;
        return -1;
    }
    return fd;
}

// The name without trailing slashes: "dir/" resolves a link at dir and
// names its target, which O_NOFOLLOW and lstat would then not see.
std::string withoutTrailingSlashes(const std::string& path)
{
    const size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

}  // namespace

int lockExclusive(const std::string& path, bool* busy, std::string* err)
{
    *busy = false;
    // Read-only is all a lock needs; the file is never written.
    const int fd = openChecked(path, O_RDONLY | O_CREAT, err);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool isPrivateDir(const std::string& name)
{
    const std::string path = withoutTrailingSlashes(name);
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

bool makePrivateDir(const std::string& name, std::string* err)
{
    const std::string path = withoutTrailingSlashes(name);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = std::strerror(errno);
        return false;
    }
    // The checks and the mode change act on what was opened, never through a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        if (fd >= 0) ::close(fd);
        *err = "the folder is not a folder of the current user";
        return false;
    }
    bool ok = true;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        *err = std::strerror(errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

FileId idOf(int fd)
{
    FileId id;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool names(const std::string& path, const FileId& id)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

int createUnique(const std::string& prefix, const std::string& suffix, mode_t mode, std::string* path, std::string* err)
{
    // A taken name is only met by chance; a few tries are plenty.
    for (int attempt = 0; attempt < 16; ++attempt) {
        char letters[17];
        std::snprintf(letters, sizeof letters, "%016llx",
                      static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
        const std::string name = prefix + letters + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    *err = std::strerror(errno);
    return -1;
}

int renameNoReplace(const std::string& from, const std::string& to)
{
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#elif defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
    if (errno != ENOTSUP) return errno;
#endif
    // A file system without a no-replace rename: a new link fails on a taken
    // name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int openAppend(const std::string& path, std::string* err)
{
    return openChecked(path, O_WRONLY | O_APPEND | O_CREAT, err);
}

int openTruncate(const std::string& path, std::string* err)
{
    // Truncate only after the owner check, so a foreign file is never emptied.
    const int fd = openChecked(path, O_WRONLY | O_CREAT, err);
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
        *err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read(const QString& path, QByteArray* data, QString* err)
{
    std::string e;
    const int fd = openChecked(QFile::encodeName(path).toStdString(), O_RDONLY, &e);
    if (fd < 0) {
        *err = QString::fromLocal8Bit(e.c_str());
        return false;
    }
    data->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data->append(buf, static_cast<int>(n));
    }
    ::close(fd);
    return true;
}

bool write(const QString& path, const QByteArray& data, QString* err)
{
    std::string e;
    const int fd = openTruncate(QFile::encodeName(path).toStdString(), &e);
    if (fd < 0) {
        *err = QString::fromLocal8Bit(e.c_str());
        return false;
    }
    bool ok = writeAll(fd, data.constData(), static_cast<size_t>(data.size()));
    if (!ok) *err = QString::fromLocal8Bit(std::strerror(errno));
    if (::close(fd) != 0 && ok) {
        *err = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    return ok;
}

}  // namespace OwnedFile
