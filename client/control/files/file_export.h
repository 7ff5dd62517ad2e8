// Game files the host exports (host message 20): an open message, any
// number of data messages and a close message per file, written below the
// working folder in a folder the message's flags choose. Without any of
// the folder flags 2, 8 and 16 the file goes below the user-data folder as
// with flags 2 and 4 (flag 2 alone when the account is no single path
// component): never among the working folder's own files.
//
// The message is read once, by the host-message reader
// (control/message/ctrl_host_msg.h, which holds its layout); its state
// byte is 0 open, 1 data, 2 close.
//
// Host names are never trusted: the file and account names must each be
// one path component, files are opened without following links (and only
// a plain file is written: never a FIFO or device of that name), at most
// FILE_EXPORT_MAX_OPEN exports are open at once, and a data message whose
// declared length runs past the bytes received is refused.
//
// A file is replaced whole or not at all (state/host_files/host_file_writer.h): its
// bytes go to a partial file beside it that takes its name only at the
// close message. An export that would pass FILE_EXPORT_MAX_FILE_BYTES, or
// leave less than the disk floor (system/disk_room.h) free, is refused with
// one line and its partial file removed, as is one that cannot be written;
// its later messages are ignored, and the earlier copy of the file stays.
// An export never closed replaces nothing.
//
// A session's exports are capped: at most FILE_EXPORT_MAX_SESSION_FILES
// files, holding at most FILE_EXPORT_MAX_SESSION_BYTES together. The first
// export past either is refused with a line, the later ones are counted and
// summarised when the session ends.
//
// Threads: the control transport's thread calls ClientProcessExportFileMsg;
// tests and the end of the session call the others. One mutex (in
// file_export.cpp) guards the table of open exports and the session's
// account of files and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/message/ctrl_host_msg.h"

constexpr size_t FILE_EXPORT_MAX_OPEN = 16;
// The most one exported file may hold. The sizes of the format bound only
// each message (16-bit length), not their number.
constexpr uint64_t FILE_EXPORT_MAX_FILE_BYTES = uint64_t(256) << 20;
// Files a session may export (each path counts once, however often it is
// exported again). A game saves a few files per account and slot; without
// a bound a host made tens of thousands of empty files in seconds.
constexpr size_t FILE_EXPORT_MAX_SESSION_FILES = 1024;
// What a session's exports may hold on the disk together (each file at its
// latest size, and the exports under way): four files at the size limit,
// where a game's saves are kilobytes to a few megabytes.
constexpr uint64_t FILE_EXPORT_MAX_SESSION_BYTES = uint64_t(1) << 30;

enum FileExportState : uint8_t { FILE_EXPORT_OPEN = 0, FILE_EXPORT_DATA = 1, FILE_EXPORT_CLOSE = 2 };

// Folder flags; the first of 2, 8 and 16 that is set decides.
constexpr uint32_t FILE_EXPORT_FLAG_USERDATA = 2;     // userdata\<title>\ ...
constexpr uint32_t FILE_EXPORT_FLAG_ACCOUNT = 4;      // ... and <account>\ below it
constexpr uint32_t FILE_EXPORT_FLAG_FACEDATA = 8;     // facedata\ ...
constexpr uint32_t FILE_EXPORT_FLAG_SELFIEDATA = 16;  // selfiedata\LightSettings\ ...

// An export's names in UTF-8 and its folder flags.
struct FileExportRecord {
    std::string fileName;
    std::string accountName;
    uint32_t folderFlags = 0;
};

// The relative path (separators '\\', UTF-8) the flags choose for the
// file, each folder created below the working folder on the way (a folder
// that cannot be made is logged and the build goes on).
std::string GetExportSavePath(const FileExportRecord& record);

// Host message 20 as the reader parsed it (its export in `exportFile`).
void ClientProcessExportFileMsg(const ctrl_host_message& message);

// Open exports, and dropping them all (tests): their partial files are
// removed, no file is replaced.
size_t FileExportOpenCount();
void FileExportCloseAll();
// The end of the session: drops the open exports as above, logs how many
// exports the session's caps refused past the first, and starts the
// session's account over.
void FileExportEndSession();

// The size limit of one exported file in force: FILE_EXPORT_MAX_FILE_BYTES
// unless a test lowered it, so that it need not send 256 MiB.
uint64_t FileExportMaxFileBytes();
void FileExportSetMaxFileBytes(uint64_t bytes);
// The same for FILE_EXPORT_MAX_SESSION_BYTES, so that a test need not
// send a gigabyte.
void FileExportSetMaxSessionBytes(uint64_t bytes);
