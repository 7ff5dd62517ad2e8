// The streaming client's process-wide main logger: printf-style level
// functions, a daily folder of log files, coloured console echo.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Level bits (also the bits of the level mask).
enum CXLogLevel {
    CXLOG_DEBUG = 1,
    CXLOG_PERF = 2,
    CXLOG_INFO = 4,
    CXLOG_NOTICE = 8,
    CXLOG_WARN = 16,
    CXLOG_ERROR = 32,
    CXLOG_FATAL = 64,
    CXLOG_EXT = 128,
};

// Channel flags, given to CXLog::OpenChannel.
enum CXLogChannelFlag {
    CXLOG_CHANNEL_REWRITE = 1,    // the file holds only the last line
    CXLOG_CHANNEL_NO_PREFIX = 2,  // the line is the message alone
    CXLOG_CHANNEL_NO_ECHO = 4,    // not echoed on the console
};

// Mode bits, given to CXLogInit.
enum CXLogMode {
    CXLOG_MODE_ASYNC = 1,     // with CXLOG_MODE_FILES: a flush thread writes
    CXLOG_MODE_FILES = 2,     // open the files at initialisation
    CXLOG_MODE_DAY_ROLL = 4,  // reopen in a new day folder after midnight
};

bool CXLogInit(const char* folder, const char* name, int levelMask, int mode);
void CXLogShutdown();
// The wall clock of line prefixes, file names and the day roll; null puts
// time() back. For tests; any thread.
using CXLogClock = std::time_t (*)();
void CXLogSetClock(CXLogClock now);
void CXLogDisable();

void CXLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogPerf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogExt(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void CXLogInfoV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// At a level (one CXLogLevel bit), subject to the level mask like the above.
void CXLogV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// A line that a host's message causes, at a level: held to the bound on
// host-caused lines (system/log_limit.h), its format being its kind; the
// counts of lines left out come first, each in a line of its own.
void CXLogLimited(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void CXLogTimeBegin();
void CXLogTimeEnd(const char* label);

// One formatted line.
class CXLogBuffer {
public:
    explicit CXLogBuffer(int capacity);
    virtual ~CXLogBuffer();
    CXLogBuffer(const CXLogBuffer&) = delete;
    CXLogBuffer& operator=(const CXLogBuffer&) = delete;

    // Prefix (unless CXLOG_CHANNEL_NO_PREFIX) and message; longer text is cut
    // at capacity - 1 characters; the first newline becomes a blank. Control
    // bytes that the arguments bring are written escaped (LogTextAppend).
    void Format(const char* format, int channelFlags, va_list args) __attribute__((format(printf, 2, 0)));
    // The same line as text, cut at `limit` characters; returns the length
    // of its prefix (where the message starts).
    static size_t FormatLine(std::string& line, size_t limit, int level, const char* format, int channelFlags,
                             va_list args) __attribute__((format(printf, 4, 0)));
    // Adds "\n" when it fits; false for a line cut at the capacity.
    bool AppendNewline();
    const char* LevelName() const;

    char* text;
    int channel = 0;
    int capacity;
    int length = 0;
    int level = CXLOG_INFO;
    // Where the message starts, after the prefix.
    int messageOffset = 0;
};

// Memory: a line's buffer is sized to the line (short lines share one size
// and are reused through a free list of at most kMaxFreeBuffers). At most
// kMaxPendingLines lines and kMaxPendingBytes of buffers wait to be
// written; lines past that are dropped and counted, and the next flush
// writes one line saying how many were lost. So a flood of lines that the
// writer cannot keep up with (a slow console, a full disk) costs a bounded
// amount of memory.
//
// Disk: a file that reaches kMaxFileBytes is closed and the channel goes
// on in a new file ("<first file's name without .log>.2.log", .3 ...),
// each file saying where it goes on or came from. Before a file is opened
// the oldest of the logger's own files (named as it names them, in the log
// folder and its day folders) are removed until what stays, with every
// open file at its cap, is within kMaxFolderBytes; the new file says how
// many went. The prune never removes this run's first file nor the last
// run's first and last files, so a flood costs the middle parts. When a
// link lies on the way to the log folder (a folder linked to a shared one
// holds other programs' files) it removes only this run's own files. A line that would
// leave less than the disk floor (system/disk_room.h) free is not written
// to the file: one line says so, one more how many were left out when
// there is room again. A line whose message repeats the one before it on
// its channel (same level) within kRepeatGapSeconds is not written to the
// file again; "last line repeated N times" follows when another line
// comes, the file closes or the run has lasted kRepeatReportSeconds. The
// console still gets every line. A failed write prints one warning; "log
// write failed (N lines lost)" follows once writing works again (in the
// file) or when the file closes (on standard error).
//
// Threads: any thread logs (the level functions, Log, Ext, Flush,
// OpenChannel). Init and Reopen run on the main thread at start, Shutdown at
// the end on the thread that ends the program (the main thread, or the
// stop-signal thread that runs the stop), never two of them at once;
// Shutdown wakes the flush thread out of its wait and joins it.
// In asynchronous mode only the flush thread writes files and console;
// otherwise the logging thread writes under writeLock_, which also guards
// the per-file state (files_, the disk limits). Lock order: writeLock_, then pendingLock_ or
// freeLock_ inside it; the two list locks are never held together.
class CXLog {
public:
    static constexpr int kChannels = 10;
    // The longest line plus its terminating NUL.
    static constexpr int kBufferSize = 65527;
    // Lines up to this size (newline and NUL included) take a buffer of it,
    // which is reused; longer lines take one of their own size.
    static constexpr int kSmallBuffer = 512;
    static constexpr size_t kMaxFreeBuffers = 256;
    static constexpr unsigned long long kMaxPendingLines = 8192;
    static constexpr size_t kMaxPendingBytes = 8u << 20;
    // What a flood can make the logger's buffers hold at most: the pending
    // lines, a batch of as much being written and the free list. A longest
    // line being formatted by each logging thread comes on top.
    static constexpr size_t kMaxHeldBytes = 2 * kMaxPendingBytes + kMaxFreeBuffers * kSmallBuffer;
    static_assert(kMaxHeldBytes <= (32u << 20), "a flood of log lines must cost far less than 64 MB");
    // How often the flush thread writes what was queued.
    static constexpr int kFlushPeriodMs = 50;
    // A whole session's log is a few hundred kB; a file this size holds
    // tens of thousands of lines, so only a flood makes the logger rotate.
    static constexpr uint64_t kMaxFileBytes = uint64_t(4) << 20;
    // Eight full files: the last sessions' logs stay, a flood cannot fill
    // the player's disk.
    static constexpr uint64_t kMaxFolderBytes = uint64_t(32) << 20;
    static_assert(kMaxFolderBytes >= 4 * kMaxFileBytes,
                  "the folder holds the open file, this run's first file and the last run's first and last files");
    // Room kept at the end of a file for the line that says where the log
    // goes on.
    static constexpr uint64_t kFileNoteRoom = 1024;
    // A line that repeats the one before it later than this is written
    // again: a line the program repeats now and then (a hint every few
    // seconds) stays in the log line by line; only a burst is summed up.
    static constexpr int kRepeatGapSeconds = 1;
    // A run of repeated lines is summed up at least this often, so that a
    // live log shows that the run goes on.
    static constexpr int kRepeatReportSeconds = 60;

    static CXLog& Instance();

    bool Init(const char* folder, const char* name, int levelMask, int mode);
    void Shutdown();
    void Reopen();
    int OpenChannel(int index, const char* name, int flags);
    void Log(int level, int channel, const char* format, va_list args) __attribute__((format(printf, 4, 0)));
    void Flush();
    // The last line of a process that ends at once (an exit() from a
    // library, maybe inside the dynamic loader): the lines waiting, then
    // `message` at error level, written on the calling thread. It starts no
    // thread and needs no thread-local state; it waits for another writer's
    // turn at most kLastWordsTries milliseconds, and returns false, with
    // nothing written, when that writer held on.
    static constexpr int kLastWordsTries = 500;
    bool WriteLastWords(const char* message);
    // Caller holds writeLock_ (the flush does).
    void WriteBuffer(CXLogBuffer* buffer);

    // Like the free functions but without the level-mask test.
    void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Perf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Ext(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The flush thread's period from its next wait on; tests make it long
    // to see that a stop does not wait for it.
    void SetFlushPeriodMs(int ms) { flushPeriodMs_ = ms; }
    // The file and folder caps from the next line on; tests make them
    // small. Zero puts the constant back.
    void SetDiskLimits(uint64_t fileBytes, uint64_t folderBytes);
    bool IsRunning() const { return running_.load(); }
    void SetErrorSeen(bool seen) { errorSeen_ = seen; }
    bool ErrorSeen() const { return errorSeen_.load(); }
    // Reads what Init set; not while Init or Shutdown runs.
    std::string Folder() const { return folder_; }
    int LevelMask() const { return levelMask_.load(); }
    // Lines waiting to be written, bytes of every buffer the logger holds
    // (pending, being written or free), and lines dropped since the last
    // drop line was written.
    unsigned long long PendingCount() const { return pendingCount_.load(); }
    size_t HeldBytes() const { return heldBytes_.load(); }
    unsigned long long DroppedCount() const { return dropped_.load(); }
    // Caller holds writeLock_, or no other thread logs. Sums up what each
    // file still owes (repeats, lost lines) before it closes.
    void CloseChannels();
    static void TruncateHere(int fd);
    static void Echo(int level, const char* text);
    static const char* LevelColor(int level);

private:
    CXLog() = default;
    ~CXLog() = default;

    CXLogBuffer* TakeBuffer(size_t size);
    CXLogBuffer* NewBuffer(int capacity);
    void DeleteBuffer(CXLogBuffer* buffer);
    void Recycle(CXLogBuffer* buffer);
    // False (the buffer recycled, the line counted as dropped) when full.
    bool Enqueue(CXLogBuffer* buffer);
    void WriteDropLine(unsigned long long dropped);
    void FlushLocked();
    void DayCheck();
    void ReopenLocked();
    int OpenChannelLocked(int index, const char* name, int flags);
    int OpenFile(int index);
    std::string FilePath(int index, int part) const;
    // Removes the oldest closed log files until they and `opening` more
    // open files at their cap fit the folder cap; the count and bytes
    // removed.
    void PruneFolder(int opening, int* removed, uint64_t* removedBytes);
    void CloseFile(int index);
    void RotateFile(int index);
    // The file part of a buffer: repeats, then WriteFileLine.
    void WriteToFile(CXLogBuffer* buffer, int flags);
    // The disk floor, lost-line accounting and rotation around WriteRaw.
    void WriteFileLine(int index, int flags, const char* text, size_t length);
    // A line of the logger's own (prefixed like the channel's lines).
    void WriteNote(int index, int flags, int level, const char* format, ...) __attribute__((format(printf, 5, 6)));
    void WriteRepeats(int index, int flags);
    // The line and a newline at the end of the channel's file; false when
    // it was not written whole (a part written is cut off again).
    bool WriteRaw(int index, int flags, const char* text, size_t length);
    void FlushThread();
    int ChannelFlags(int channel) const;

    // Guarded by pendingLock_; pendingCount_ mirrors its length so that
    // the flush loop and Shutdown can test it without the lock.
    std::list<CXLogBuffer*> pending_;
    size_t pendingBytes_ = 0;  // guarded by pendingLock_
    std::atomic<unsigned long long> pendingCount_{0};
    // Lines refused since the flush last reported them; any thread adds,
    // the flush takes them (under writeLock_).
    std::atomic<unsigned long long> dropped_{0};
    std::atomic<size_t> heldBytes_{0};
    std::vector<CXLogBuffer*> staging_;  // guarded by writeLock_
    std::mutex pendingLock_;
    // Guarded by freeLock_.
    std::list<CXLogBuffer*> free_;
    size_t freeCount_ = 0;
    std::mutex freeLock_;
    int day_ = 0;
    std::thread* flushThread_ = nullptr;  // Init and Shutdown only
    // The flush thread waits on flushWake_ between its flushes; Shutdown
    // sets flushStop_ (guarded by flushWakeLock_) and wakes it.
    std::mutex flushWakeLock_;
    std::condition_variable flushWake_;
    bool flushStop_ = false;
    std::atomic<int> flushPeriodMs_{kFlushPeriodMs};
    std::string name_;
    std::atomic<bool> running_{false};
    std::atomic<bool> async_{false};
    std::atomic<bool> errorSeen_{false};
    // Guards day_, name_, the path parts, the channel tables, folder_ and
    // mode_ while files are opened, written, rolled or closed. Log reads
    // channelFlags_ without it (ChannelFlags); those flags are atomic.
    std::mutex writeLock_;
    // Current file path = pathHead_ + channel name + pathTail_.
    std::string pathHead_;
    std::string pathTail_;
    std::string channelNames_[kChannels];
    int channelFiles_[kChannels] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // Written under writeLock_ (OpenChannel, Shutdown) but read by every
    // logging thread without it (Log formats with the flags): atomic.
    std::atomic<int> channelFlags_[kChannels] = {};
    std::string folder_;
    int mode_ = 0;
    std::atomic<int> levelMask_{0};
    // What the logger knows of each channel's current file; guarded by
    // writeLock_.
    struct FileState {
        std::string path;
        int part = 1;        // 1: the first file, named as the channel's file
        uint64_t bytes = 0;  // written to this file
        bool hasLast = false;
        int lastLevel = 0;
        std::string lastMessage;  // of the last line written
        unsigned long long repeats = 0;
        std::time_t repeatsSince = 0;
        std::time_t lastSeen = 0;  // when the last line came
        bool writeFailing = false;
        unsigned long long lost = 0;  // lines a failed write lost
        bool belowFloor = false;
        unsigned long long refused = 0;  // lines the disk floor kept out
    };
    FileState files_[kChannels];
    uint64_t maxFileBytes_ = kMaxFileBytes;      // guarded by writeLock_
    uint64_t maxFolderBytes_ = kMaxFolderBytes;  // guarded by writeLock_
    // Set while a file's closing lines are written: they may use the room
    // kept for them and never rotate. Guarded by writeLock_.
    bool closingFile_ = false;
};
