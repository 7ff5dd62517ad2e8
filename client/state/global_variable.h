// Process-wide holder of the run's cursor pictures: the cursor files named
// in the configuration, the cursor the host selected, the custom-cursor
// switch and the file that collects an animated cursor sent in fragments
// (bounded per file and per session; SaveDynamicCursor says how).
//
// Used from the control thread (host messages) and the main thread (event
// handler): every field is read and replaced under one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "state/host_files/host_file_writer.h"

class GlobalVariable {
public:
    // The process-wide instance, built from the configuration on first use.
    static GlobalVariable& instance();

    // Reads the cursor table from the configuration keys "0" to "1023".
    GlobalVariable();
    virtual ~GlobalVariable();
    GlobalVariable(const GlobalVariable&) = delete;
    GlobalVariable& operator=(const GlobalVariable&) = delete;

    // Path of the cursor picture in use (empty when there is none).
    std::string currentCursor() const;
    // The host selects cursor `index` of the table; no entry gives "".
    void selectCursor(unsigned index);
    bool customCursor() const { return customCursor_.load(); }
    void setCustomCursor(bool on) { customCursor_ = on; }

    std::string cursorFolder() const;
    std::string cursorPath(unsigned index) const;  // "" without an entry
    uint16_t cursorCount() const;

    // One fragment of an animated cursor; flag 2 marks the last one. The
    // file ("dynamic" and the number, in the cursor folder with its '\\'
    // read as '/', where the cursor is loaded from) is replaced whole at the
    // last fragment or not at all (state/host_files/host_file_writer.h). A cursor file
    // holds at most kDynamicCursorLimit bytes. The cursor files of the
    // session hold at most kDynamicCursorSessionLimit bytes together, and
    // none is written that would leave less than the disk floor
    // (system/disk_room.h) free: a cursor past either, or one that cannot be
    // written, is refused with one line, its partial file removed (an
    // earlier file of its number stays) and its later fragments dropped.
    //
    // A session writes at most kDynamicCursorSessionFiles cursor files (each
    // number counts once, however often it is sent again); the first cursor
    // past it is refused with a line, the later ones counted and summed up
    // at the session's end. The files are renamed into place without
    // waiting for the disk (HostFileWriter::kUnflushed): this runs on the
    // control thread, which also sends the player's input, and a host's
    // stream of cursors held it for seconds in the flushes.
    int SaveDynamicCursor(int number, int fragmentIndex, int fragmentFlag, const void* data, int size);
    // The session's end: drops the cursor still being received (its
    // partial file removed, the earlier file of its number kept), logs how
    // many cursors past the count were refused after the first, and starts
    // the session's account of them over.
    void EndDynamicCursorSession();
    // Lowers the count of files (tests).
    void SetDynamicCursorSessionFiles(size_t files);
    // The folder the cursor files are written to, relative to the working
    // folder ("" for the working folder itself).
    std::string cursorFileFolder() const;
    static constexpr size_t kDynamicCursorLimit = 4u << 20;
    static constexpr size_t kDynamicCursorSessionLimit = 32u << 20;
    // As for exports: a game has a few dozen cursors; without a bound a
    // host made 20 000 files of one byte.
    static constexpr size_t kDynamicCursorSessionFiles = 1024;

private:
    // Drops the cursor file being written, with one line.
    void refuseDynamicLocked(const char* why);
    // Whether a new cursor file may begin (the session's count); refuses it
    // otherwise.
    bool admitDynamicLocked(int number);
    std::string cursorFileFolderLocked() const;

    mutable std::mutex lock_;
    std::string cursorFolder_;
    std::string dynamicPath_;
    HostFileWriter dynamicWriter_;  // active while a cursor is received
    bool dynamicCapped_ = false;    // its cap was reached and logged
    bool dynamicRefused_ = false;   // it was refused: its fragments are dropped
    // Bytes each cursor number's file holds on disk, and their sum: the
    // host picks the 16-bit number, so the per-file cap alone bounds nothing.
    // A cursor being received counts as replacing its number's file.
    std::unordered_map<int, size_t> dynamicSizes_;
    size_t dynamicTotal_ = 0;
    int dynamicNumber_ = 0;
    size_t dynamicFilesLimit_ = kDynamicCursorSessionFiles;
    // Cursors refused past the count since the first was logged.
    bool countRefusalLogged_ = false;
    uint64_t countRefusedMore_ = 0;
    std::unordered_map<uint16_t, std::string> cursorTable_;
    std::string currentCursor_;
    uint16_t cursorCount_ = 0;
    std::atomic<bool> customCursor_{true};
};
