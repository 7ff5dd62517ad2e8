// A file the host sends (an export, a picture, an animated cursor), written
// whole or not at all: its bytes go to a partial file of our own beside the
// file's name, and replace the file only once all of them are on the disk
// (flushed, then renamed over the name). A refusal, an error or a kill at
// any point leaves the earlier copy as it was; a kill leaves at most the
// partial file, which the next start removes (HostFileRemoveLeftovers).
// The writer holds an advisory lock (flock) on its partial file while it
// writes, so that no other run's sweep takes it.
//
// Every write keeps the disk floor (system/disk_room.h).
//
// Threads: a writer belongs to the thread that began it (the control thread
// for exports and cursors, the download worker for pictures); the sweep runs
// at start-up, and the partial-name test is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HostFileWriter {
public:
    enum Result { HOST_FILE_OK, HOST_FILE_NO_ROOM, HOST_FILE_ERROR };

    HostFileWriter() = default;
    // A writer dropped before its commit removes its partial file.
    ~HostFileWriter() { discard(); }
    HostFileWriter(HostFileWriter&& other) noexcept;
    HostFileWriter& operator=(HostFileWriter&& other) noexcept;
    HostFileWriter(const HostFileWriter&) = delete;
    HostFileWriter& operator=(const HostFileWriter&) = delete;

    // Starts the file `name` in the folder open as `folderFd` (the writer
    // keeps a copy of the descriptor). False with errno set when the name
    // is taken by something other than a plain file (a link, a folder, a
    // FIFO are never replaced) or the partial file cannot be made; a writer
    // already begun is discarded first.
    bool begin(int folderFd, const std::string& name);
    // Appends the bytes: HOST_FILE_NO_ROOM (nothing written) when the disk
    // would keep less than its floor free, HOST_FILE_ERROR with errno set
    // when the write failed. Either way the caller discards the writer.
    Result write(const void* data, size_t length);
    // Flushes the partial file to the disk and renames it over the name.
    // False with errno set when that failed: the partial file is removed and
    // the earlier copy kept. The writer is idle afterwards either way.
    // kUnflushed renames without waiting for the disk: for files the host
    // sends again each session (cursors), whose flush would hold the
    // thread that also sends the player's input; the name still points at
    // the whole earlier copy or the whole new one while the system runs.
    enum Flush { kFlushed, kUnflushed };
    bool commit(Flush flush = kFlushed);
    // Removes the partial file; the earlier copy stays. Nothing when idle.
    void discard();

    bool active() const { return file_ >= 0; }
    uint64_t written() const { return written_; }
    // The folder's and the partial file's descriptors and the partial file's
    // name while active (-1 and empty when idle).
    int folder() const { return folder_; }
    int file() const { return file_; }
    const std::string& partialName() const { return partial_; }

private:
    void reset();

    int folder_ = -1;
    int file_ = -1;
    std::string name_;
    std::string partial_;
    uint64_t written_ = 0;
};

// True for the names of the partial files HostFileWriter makes, and of
// those earlier versions of the client made for pictures
// (".picture-<pid>-<n>.part").
bool HostFileIsPartialName(const std::string& name);

// Removes the partial files that earlier runs left in the folder open as
// `folderFd` and in its subfolders down to `depth` levels (0: the folder
// alone), never following a link; a partial file that a writer holds locked
// (a write under way, in this process or any other, whatever its PID
// namespace) is kept. Returns how many were removed.
size_t HostFileRemoveLeftovers(int folderFd, int depth);
