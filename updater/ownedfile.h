#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <sys/types.h>

// Files in the temporary folder, which on this desktop may be shared by every
// user: a file is only trusted when it is a regular file of the current user,
// and symbolic links are never followed, neither to read nor to write. A
// special file (a FIFO, say) is refused without waiting on it.
namespace OwnedFile {

// Reads the whole file. On failure returns false and sets err.
bool read(const QString& path, QByteArray* data, QString* err);

// Creates the file (owner-only permissions) or replaces the contents of one
// that the user owns. Every byte must reach the file.
bool write(const QString& path, const QByteArray& data, QString* err);

// Opens for appending (created owner-only when missing); -1 on refusal, with err set.
int openAppend(const std::string& path, std::string* err);

// Creates the file anew, truncating one the user owns; -1 on refusal.
int openTruncate(const std::string& path, std::string* err);

// Opens the file (created owner-only when missing) and takes an exclusive
// advisory lock on it without waiting: the descriptor holds the lock until
// closed. -1 when refused (err set) or when another open of the file, in
// this process or another, holds the lock (*busy set).
int lockExclusive(const std::string& path, bool* busy, std::string* err);

// Whether path is a folder (not a link to one, also when the name ends in
// "/") of the current user that nobody else may enter or write.
bool isPrivateDir(const std::string& path);

// Makes path such a folder: created 0700 when missing; one that exists is
// taken only when it is a folder of the current user (not a link, also when
// the name ends in "/"), and is closed to others when it was open. False
// with err set otherwise.
bool makePrivateDir(const std::string& path, std::string* err);

// Identity of a file on disk, to tell it from another put in its place.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};
// The identity of the file open on fd.
FileId idOf(int fd);
// Whether path (not followed if a link) still names the file of that identity.
bool names(const std::string& path, const FileId& id);

// Creates, exclusively and never through a link, a file of a fresh name,
// prefix + 16 random hexadecimal digits + suffix, that nobody else has
// opened; mode as for open(). Returns its descriptor and sets *path; -1 with
// err set on failure.
int createUnique(const std::string& prefix, const std::string& suffix, mode_t mode, std::string* path,
                 std::string* err);

// Gives the file at from the name to unless something has that name already
// (a file, a folder, even a dangling link): 0 when done, EEXIST when the name
// is taken, another errno on failure. Nothing is ever replaced.
int renameNoReplace(const std::string& from, const std::string& to);

// Writes all bytes, retrying on interrupts and partial writes.
bool writeAll(int fd, const char* data, size_t size);

}  // namespace OwnedFile
