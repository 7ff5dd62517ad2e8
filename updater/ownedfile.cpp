#include "ownedfile.h"

#include <QFile>

#include <cerrno>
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
    // O_NOFOLLOW reports a link as ELOOP.
    if (e == ELOOP) return "the file is a symbolic link";
    return std::strerror(e);
}

// Opens with the given flags and accepts the result only when it is a
// regular file owned by this user.
int openChecked(const std::string& path, int flags, std::string* err)
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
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

}  // namespace

int lockExclusive(const std::string& path, bool* busy, std::string* err)
{
    *busy = false;
    const int fd = openChecked(path, O_WRONLY | O_APPEND | O_CREAT, err);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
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
