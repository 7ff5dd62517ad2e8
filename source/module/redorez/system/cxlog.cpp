// The main logger: lines are formatted, copied into buffers of their size
// (short ones recycled), queued within a bound, and written (console echo
// and file) by a flush thread every kFlushPeriodMs or at once in the
// caller's thread when running synchronously.
#include "system/cxlog.h"

#include "system/cxlog_private.h"
#include "system/disk_room.h"
#include "system/log_limit.h"
#include "system/log_text.h"
#include "system/thread_start.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Set only by CXLogDisable and cleared by CXLogInit. Only LogIfEnabled reads it, so the CXLog
// members (Debug, Error, Ext and the rest) and CXLogInfoV still log after CXLogDisable.
std::atomic<bool> g_disabled{false};

// The default clock. CXLogSetClock falls back to it when it is given null.
std::time_t WallNow() { return std::time(nullptr); }

// Any thread that logs and the flush thread read it.
std::atomic<CXLogClock> g_clock{&WallNow};

// Low 32 bits of the thread handle, as a signed number.
int ThreadNumber() { return static_cast<int>(static_cast<uint32_t>((uintptr_t)pthread_self())); }

// Each word closes the bracket that the prefix opens, and %-7s pads it to seven columns. Any level
// not listed reads as INFO.
const char* LevelWord(int level)
{
    switch (level) {
    case CXLOG_DEBUG:
        return "DEBUG]";
    case CXLOG_PERF:
        return "PERF]";
    case CXLOG_INFO:
        return "INFO]";
    case CXLOG_NOTICE:
        return "NOTIC]";
    case CXLOG_WARN:
        return "WARN]";
    case CXLOG_ERROR:
        return "ERROR]";
    case CXLOG_FATAL:
        return "FATAL]";
    case CXLOG_EXT:
        return "EXT]";
    default:
        return "INFO]";
    }
}

// Turns variadic arguments into the va_list that CXLogBuffer::Format takes. The attribute lets the
// compiler check the arguments against the format.
void FormatInto(CXLogBuffer* b, int channelFlags, const char* format, ...) __attribute__((format(printf, 3, 4)));
void FormatInto(CXLogBuffer* b, int channelFlags, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    b->Format(format, channelFlags, args);
    va_end(args);
}

void LogIfEnabled(int level, int channel, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
// A line passes when its level shares a bit with the mask. The disable flag is checked before the
// mask, and both are checked before any formatting.
void LogIfEnabled(int level, int channel, const char* format, va_list args)
{
    if (g_disabled.load()) return;
    CXLog& log = CXLog::Instance();
    if ((log.LevelMask() & level) == 0) return;
    log.Log(level, channel, format, args);
}

void LogLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs the logger's own summary lines on channel 0, through the same disable and mask checks as
// any other line.
void LogLine(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogIfEnabled(level, 0, format, args);
    va_end(args);
}

}  // namespace

// Reads whichever clock CXLogSetClock installed. localtime_r fills a local tm, so threads
// formatting at the same time do not share static storage.
std::tm CXLogLocalNow()
{
    std::time_t now = g_clock.load()();
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// ---------------------------------------------------------------- buffer

CXLogBuffer::CXLogBuffer(int cap) : text(new char[static_cast<size_t>(cap)]), capacity(cap) { text[0] = '\0'; }

CXLogBuffer::~CXLogBuffer() { delete[] text; }

// Builds one line and returns the length of its prefix, so that the file writer can compare
// messages without their timestamps. The prefix is 29 characters plus the digits of the thread
// number: with thread 1234 it is 33, and the message starts at offset 33. The prefix is skipped
// under CXLOG_CHANNEL_NO_PREFIX, and then the returned offset is 0.
size_t CXLogBuffer::FormatLine(std::string& line, size_t limit, int level, const char* format, int channelFlags,
                               va_list args)
{
    line.clear();
    if ((channelFlags & CXLOG_CHANNEL_NO_PREFIX) == 0) {
        std::tm tm = CXLogLocalNow();
        char prefix[96];
        int n = std::snprintf(prefix, sizeof prefix, "[%04d%02d%02d-%02d:%02d:%02d <%d> %-7s", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ThreadNumber(),
                              LevelWord(level));
        // snprintf returns a negative value on error, and then no prefix is kept. Otherwise the
        // prefix is cut to the limit like the rest of the line.
        if (n > 0) line.assign(prefix, std::min(static_cast<size_t>(n), limit));
    }
    const size_t prefix = line.size();
    // A message that does not fit keeps what was stored: it is cut.
    LogTextAppend(line, limit, format, args);
    // Only the first newline becomes a space. The file writer adds the line's own newline.
    size_t nl = line.find('\n');
    if (nl != std::string::npos) line[nl] = ' ';
    return prefix;
}

void CXLogBuffer::Format(const char* format, int channelFlags, va_list args)
{
    std::string line;
    // The limit is capacity - 1, which leaves one byte for the NUL written below.
    messageOffset =
        static_cast<int>(FormatLine(line, static_cast<size_t>(capacity - 1), level, format, channelFlags, args));
    length = static_cast<int>(line.size());
    std::memcpy(text, line.data(), line.size());
    text[length] = '\0';
}

// Refuses when the newline and the NUL would not both fit. With capacity 8, a length of 6 becomes
// 7 and succeeds, while a length of 7 returns false and leaves the text unchanged.
bool CXLogBuffer::AppendNewline()
{
    if (length + 1 > capacity - 1) return false;
    text[length++] = '\n';
    text[length] = '\0';
    return true;
}

const char* CXLogBuffer::LevelName() const { return LevelWord(level); }

// ---------------------------------------------------------------- logger

CXLog& CXLog::Instance()
{
    // Never destroyed: threads that outlive main may still log at exit.
    static CXLog* instance = new CXLog();
    return *instance;
}

// Returns false, with running_ left false, unless opening the files set day_. Without
// CXLOG_MODE_FILES it always returns false.
bool CXLog::Init(const char* folder, const char* name, int levelMask, int mode)
{
    // Called before writeLock_ is taken, because Shutdown takes writeLock_ itself and std::mutex
    // cannot be locked twice by one thread.
    if (running_.load()) Shutdown();
    std::lock_guard<std::mutex> guard(writeLock_);
    name_ = name ? name : "";
    folder_ = folder ? folder : "";
    mode_ = mode;
    levelMask_ = levelMask;
    day_ = 0;
    // While the files open, async_ is false, so any line logged meanwhile is written in its
    // caller's thread.
    async_ = false;
    if (mode & CXLOG_MODE_FILES) {
        ReopenLocked();
        OpenChannelLocked(0, name_.c_str(), 0);
    }
    if (day_ == 0) return false;
    running_ = true;
    // Asynchronous writing needs both CXLOG_MODE_ASYNC and CXLOG_MODE_FILES.
    async_ = (mode & (CXLOG_MODE_ASYNC | CXLOG_MODE_FILES)) == (CXLOG_MODE_ASYNC | CXLOG_MODE_FILES);
    if (async_) {
        // Without a flush thread (the system refused one) each logging
        // thread writes its own lines.
        std::thread thread;
        std::string why;
        if (ThreadStartQuiet(
                thread, [this] { FlushThread(); }, &why)) {
            // Kept on the heap until Shutdown joins and deletes it. A non-null flushThread_ is how
            // Shutdown knows that a thread runs.
            flushThread_ = new std::thread(std::move(thread));
        } else {
            async_ = false;
            std::fprintf(stderr, "CXLog: cannot start the flush thread (%s): lines are written as they come\n",
                         why.c_str());
        }
    }
    return true;
}

// The order matters: the flush thread is stopped first, then what is queued is written and the
// files are closed under writeLock_, then lines queued after that last flush are recycled, and
// only then is the free list emptied.
void CXLog::Shutdown()
{
    running_ = false;
    if (flushThread_ != nullptr) {
        // Woken at once, not at its next period: what it has not written
        // yet is written below, in order.
        {
            std::lock_guard<std::mutex> guard(flushWakeLock_);
            flushStop_ = true;
        }
        flushWake_.notify_all();
        flushThread_->join();
        delete flushThread_;
        flushThread_ = nullptr;
        std::lock_guard<std::mutex> guard(flushWakeLock_);
        // Reset so that a later Init starts a flush thread that does not return at its first wait.
        flushStop_ = false;
    }
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        // From here on loggers write in their own thread; lines that were
        // queued while the flush thread stopped are still written.
        async_ = false;
        FlushLocked();
        CloseChannels();
        for (int i = 0; i < kChannels; ++i) {
            channelNames_[i].clear();
            channelFlags_[i].store(0, std::memory_order_relaxed);
        }
        day_ = 0;
        pathHead_.clear();
        pathTail_.clear();
    }
    std::list<CXLogBuffer*> late;
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        late.swap(pending_);
        pendingCount_ = 0;
        pendingBytes_ = 0;
    }
    // Recycle may move these buffers into free_, so this runs before free_ is emptied below; the
    // other way round they would stay in free_ after Shutdown.
    for (CXLogBuffer* b : late) Recycle(b);
    std::list<CXLogBuffer*> spare;
    {
        std::lock_guard<std::mutex> guard(freeLock_);
        spare.swap(free_);
        freeCount_ = 0;
    }
    for (CXLogBuffer* b : spare) DeleteBuffer(b);
}

void CXLog::Reopen()
{
    std::lock_guard<std::mutex> guard(writeLock_);
    ReopenLocked();
}

int CXLog::OpenChannel(int index, const char* name, int flags)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    return OpenChannelLocked(index, name, flags);
}

// Returns -1 for an index out of range, for a channel already open under another name, and before
// Init has set a path. If the same name is opened twice, the second call returns the open
// descriptor. The name is stored even when the open fails; the flags are stored only on success.
int CXLog::OpenChannelLocked(int index, const char* name, int flags)
{
    if (index < 0 || index >= kChannels) return -1;
    std::string wanted = name ? name : "";
    if (channelFiles_[index] >= 0) return wanted == channelNames_[index] ? channelFiles_[index] : -1;
    channelNames_[index] = wanted;
    if (pathTail_.empty()) return -1;  // no path yet: the files were never opened
    int fd = OpenFile(index);
    if (fd >= 0) channelFlags_[index].store(flags, std::memory_order_relaxed);
    return fd;
}

void CXLog::CloseChannels()
{
    for (int i = 0; i < kChannels; ++i) {
        CloseFile(i);
        // Each file's state is reset after it closes, so counts and repeat tracking start fresh
        // when the file opens again.
        files_[i] = FileState();
    }
}

// What the file still owes is written (repeats) or said on standard error
// (lines lost or kept out), then it closes.
void CXLog::CloseFile(int index)
{
    FileState& file = files_[index];
    if (channelFiles_[index] >= 0) {
        // The repeat note is written while closingFile_ is set, so WriteFileLine does not rotate.
        // The note goes into the room kept by kFileNoteRoom.
        closingFile_ = true;
        WriteRepeats(index, ChannelFlags(index));
        closingFile_ = false;
        close(channelFiles_[index]);
        channelFiles_[index] = -1;
    }
    // Lines lost or refused that were never reported in the file are reported here on standard
    // error before the counts reset.
    if (file.lost != 0) std::fprintf(stderr, "log write failed (%llu lines lost)\n", file.lost);
    if (file.refused != 0)
        std::fprintf(stderr, "CXLog: %llu log lines not written: the log's disk was short of room\n", file.refused);
    file.lost = 0;
    file.writeFailing = false;
    file.refused = 0;
    file.belowFloor = false;
    file.hasLast = false;
    file.lastMessage.clear();
}

// Cuts the file at the current offset after a rewrite. If a 50-byte file is rewritten with 20
// bytes, the old last 30 bytes go away.
void CXLog::TruncateHere(int fd)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && ftruncate(fd, at) != 0) {
        // Nothing more to do: the next line is tried again.
    }
}

// ANSI SGR attribute pairs; for example "41;37" gives white text on a red background for ERROR.
const char* CXLog::LevelColor(int level)
{
    switch (level) {
    case CXLOG_DEBUG:
        return "01;36";
    case CXLOG_PERF:
        return "01;35";
    case CXLOG_INFO:
        return "22;37";
    case CXLOG_NOTICE:
        return "22;32";
    case CXLOG_WARN:
        return "22;33";
    case CXLOG_ERROR:
        return "41;37";
    case CXLOG_FATAL:
        return "22;37";
    case CXLOG_EXT:
        return "22;36";
    default:
        return "22;37";
    }
}

// ERROR and FATAL go to standard error and other levels to standard output. Each line resets the
// colour and is flushed at once, so it shows up even if the process dies right after.
void CXLog::Echo(int level, const char* text)
{
    FILE* stream = (level == CXLOG_ERROR || level == CXLOG_FATAL) ? stderr : stdout;
    std::fprintf(stream, "\33[%sm%s\33[0m\n", LevelColor(level), text);
    std::fflush(stream);
}

// Every buffer is made and freed through these two functions, so heldBytes_ always equals the
// total capacity of the live buffers.
CXLogBuffer* CXLog::NewBuffer(int capacity)
{
    heldBytes_ += static_cast<size_t>(capacity);
    return new CXLogBuffer(capacity);
}

void CXLog::DeleteBuffer(CXLogBuffer* buffer)
{
    heldBytes_ -= static_cast<size_t>(buffer->capacity);
    delete buffer;
}

// A buffer for a line of `size` bytes, its newline and NUL included.
CXLogBuffer* CXLog::TakeBuffer(size_t size)
{
    // A line too long for a small buffer gets a buffer of exactly its size, which Recycle later
    // deletes rather than keeps.
    if (size > static_cast<size_t>(kSmallBuffer)) return NewBuffer(static_cast<int>(size));
    {
        std::lock_guard<std::mutex> guard(freeLock_);
        if (!free_.empty()) {
            CXLogBuffer* b = free_.front();
            free_.pop_front();
            --freeCount_;
            return b;
        }
    }
    return NewBuffer(kSmallBuffer);
}

// Only buffers of capacity kSmallBuffer are kept, and at most kMaxFreeBuffers of them; any other
// buffer is deleted.
void CXLog::Recycle(CXLogBuffer* buffer)
{
    if (buffer->capacity == kSmallBuffer) {
        std::lock_guard<std::mutex> guard(freeLock_);
        if (freeCount_ < kMaxFreeBuffers) {
            free_.push_back(buffer);
            ++freeCount_;
            return;
        }
    }
    DeleteBuffer(buffer);
}

// The queue is bounded both by line count and by bytes. A refused buffer is counted in dropped_
// and recycled at once.
bool CXLog::Enqueue(CXLogBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        // Capacity, not length, is counted, so even a one-character line takes kSmallBuffer bytes
        // of kMaxPendingBytes.
        size_t bytes = static_cast<size_t>(buffer->capacity);
        if (pendingCount_.load() < kMaxPendingLines && pendingBytes_ + bytes <= kMaxPendingBytes) {
            pending_.push_back(buffer);
            pendingBytes_ += bytes;
            ++pendingCount_;
            return true;
        }
    }
    ++dropped_;
    Recycle(buffer);
    return false;
}

int CXLog::ChannelFlags(int channel) const
{
    return (channel >= 0 && channel < kChannels) ? channelFlags_[channel].load(std::memory_order_relaxed) : 0;
}

// Log itself applies no level mask or disable flag: those are checked only in LogIfEnabled. The
// pending count is read here without pendingLock_, and Enqueue checks it again under the lock.
void CXLog::Log(int level, int channel, const char* format, va_list args)
{
    // Full: the line is lost anyway, so it is not even formatted.
    if (pendingCount_.load() >= kMaxPendingLines) {
        ++dropped_;
        return;
    }
    // Formatted once per thread into text that keeps its room, then copied
    // into a buffer of the line's size; a long line's room is not kept.
    thread_local std::string line;
    const size_t prefix =
        CXLogBuffer::FormatLine(line, static_cast<size_t>(kBufferSize - 1), level, format, ChannelFlags(channel), args);
    // Two bytes are added, for the newline and the NUL, to match what TakeBuffer expects.
    CXLogBuffer* b = TakeBuffer(line.size() + 2);
    b->messageOffset = static_cast<int>(prefix);
    std::memcpy(b->text, line.data(), line.size());
    b->length = static_cast<int>(line.size());
    b->text[b->length] = '\0';
    b->level = level;
    b->channel = channel;
    // Per-thread text that grew past four small buffers is freed, so one long line does not keep
    // that memory for the thread's life.
    if (line.capacity() > static_cast<size_t>(kSmallBuffer) * 4) std::string().swap(line);
    // A refused line does not flush: its drop is reported by the next FlushLocked.
    if (!Enqueue(b)) return;
    if (!async_.load()) {
        // When running synchronously, the caller writes everything pending, including other
        // threads' lines, under writeLock_.
        std::lock_guard<std::mutex> guard(writeLock_);
        FlushLocked();
    }
}

void CXLog::Flush()
{
    std::lock_guard<std::mutex> guard(writeLock_);
    FlushLocked();
}

bool CXLog::WriteLastWords(const char* message)
{
    // The flush thread holds the lock while it writes: its turn ends within
    // milliseconds, but a writer stuck for good must not hold the end of
    // the process, so the wait is bounded.
    std::unique_lock<std::mutex> guard(writeLock_, std::defer_lock);
    // try_lock is tried kLastWordsTries + 1 times, with 1 ms between tries. If every try fails,
    // nothing is written and the call returns false.
    for (int tries = 0; !guard.try_lock(); ++tries) {
        if (tries == kLastWordsTries) return false;
        usleep(1000);
    }
    // The queue is written first so that these words come last. They go straight to WriteBuffer
    // rather than through the queue.
    FlushLocked();
    CXLogBuffer* b = TakeBuffer(static_cast<size_t>(kSmallBuffer));
    b->level = CXLOG_ERROR;
    b->channel = 0;
    // The message is passed as an argument to "%s", so any '%' in it is printed as it is.
    FormatInto(b, ChannelFlags(0), "%s", message);
    WriteBuffer(b);
    return true;
}

// The caller must hold writeLock_. The loop repeats because other threads keep enqueueing while
// the batch is written. The batch moves to staging_ under pendingLock_, so the slow writes do not
// block Enqueue.
void CXLog::FlushLocked()
{
    while (pendingCount_.load() != 0 || dropped_.load() != 0) {
        if (mode_ & CXLOG_MODE_DAY_ROLL) DayCheck();
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            while (!pending_.empty()) {
                staging_.push_back(pending_.front());
                pending_.pop_front();
                --pendingCount_;
            }
            // Every queued buffer has just moved to staging_, so the queue holds no bytes.
            pendingBytes_ = 0;
        }
        // Lines dropped so far were refused while these waited: the drop
        // line follows them.
        unsigned long long lost = dropped_.exchange(0);
        for (CXLogBuffer* b : staging_) WriteBuffer(b);
        staging_.clear();
        if (lost != 0) WriteDropLine(lost);
    }
}

void CXLog::WriteDropLine(unsigned long long dropped)
{
    CXLogBuffer* b = TakeBuffer(static_cast<size_t>(kSmallBuffer));
    b->level = CXLOG_WARN;
    b->channel = 0;
    FormatInto(b, ChannelFlags(0), "CXLog: %llu log lines dropped, more were waiting than the writer could take",
               dropped);
    WriteBuffer(b);
}

// The line is echoed unless the channel sets NO_ECHO, even when no file is open. The buffer is
// always recycled, so the caller must not use it afterwards.
void CXLog::WriteBuffer(CXLogBuffer* b)
{
    int flags = ChannelFlags(b->channel);
    if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(b->level, b->text);
    if (b->channel >= 0 && b->channel < kChannels && channelFiles_[b->channel] >= 0) WriteToFile(b, flags);
    Recycle(b);
}

// Repeat suppression for channels without REWRITE. If three lines with the same level and message
// come within kRepeatGapSeconds of each other, the first is written and the next two are counted.
// A different line then writes "last line repeated 2 times" before itself.
void CXLog::WriteToFile(CXLogBuffer* b, int flags)
{
    const int index = b->channel;
    FileState& file = files_[index];
    const size_t offset = std::min(static_cast<size_t>(b->messageOffset), static_cast<size_t>(b->length));
    const char* message = b->text + offset;
    const size_t messageLength = static_cast<size_t>(b->length) - offset;
    if ((flags & CXLOG_CHANNEL_REWRITE) == 0) {
        const std::time_t now = g_clock.load()();
        // lastSeen is updated for every line, so the gap is measured from the previous line,
        // whatever it said.
        const bool burst = now - file.lastSeen <= kRepeatGapSeconds;
        file.lastSeen = now;
        if (burst && file.hasLast && file.lastLevel == b->level && file.lastMessage.size() == messageLength &&
            file.lastMessage.compare(0, messageLength, message, messageLength) == 0) {
            ++file.repeats;
            // During a long burst the count is written every kRepeatReportSeconds, because
            // WriteRepeats also restarts repeatsSince.
            if (now - file.repeatsSince >= kRepeatReportSeconds) WriteRepeats(index, flags);
            return;
        }
        WriteRepeats(index, flags);
        file.hasLast = true;
        file.lastLevel = b->level;
        file.lastMessage.assign(message, messageLength);
        file.repeatsSince = now;
    }
    WriteFileLine(index, flags, b->text, static_cast<size_t>(b->length));
}

void CXLog::WriteRepeats(int index, int flags)
{
    FileState& file = files_[index];
    if (file.repeats == 0) return;
    const unsigned long long repeats = file.repeats;
    file.repeats = 0;
    file.repeatsSince = g_clock.load()();
    // The note takes the level of the repeated line.
    WriteNote(index, flags, file.lastLevel, "last line repeated %llu times", repeats);
}

namespace {

// A line of the logger's own, prefixed as the channel's lines are.
std::string NoteLine(int level, int flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Builds the logger's own notes, cut at kSmallBuffer characters.
std::string NoteLine(int level, int flags, const char* format, ...)
{
    std::string line;
    va_list args;
    va_start(args, format);
    CXLogBuffer::FormatLine(line, static_cast<size_t>(CXLog::kSmallBuffer), level, format, flags, args);
    va_end(args);
    return line;
}

}  // namespace

// The note goes through WriteFileLine, so it passes the same rotation and disk-room checks as any
// line.
void CXLog::WriteNote(int index, int flags, int level, const char* format, ...)
{
    std::string line;
    va_list args;
    va_start(args, format);
    CXLogBuffer::FormatLine(line, static_cast<size_t>(kSmallBuffer), level, format, flags, args);
    va_end(args);
    if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(level, line.c_str());
    WriteFileLine(index, flags, line.data(), line.size());
}

void CXLog::WriteFileLine(int index, int flags, const char* text, size_t length)
{
    FileState& file = files_[index];
    if (channelFiles_[index] < 0) return;
    // One byte is added for the newline that WriteRaw appends.
    const uint64_t need = static_cast<uint64_t>(length) + 1;
    // The room at the end is kept for the logger's own closing lines.
    if ((flags & CXLOG_CHANNEL_REWRITE) == 0 && !closingFile_ && file.bytes > 0 &&
        file.bytes + need + kFileNoteRoom > maxFileBytes_) {
        RotateFile(index);
        // Rotation may leave the channel closed, and then the line is not written.
        if (channelFiles_[index] < 0) return;
    }
    if (!DiskHasRoom(channelFiles_[index], need)) {
        if (!file.belowFloor) {
            // One line, in the file too: it is short, and says why the
            // file ends here.
            file.belowFloor = true;
            const std::string line = NoteLine(CXLOG_WARN, flags,
                                              "CXLog: less than %llu MiB would stay free on the log's disk: lines "
                                              "are not written to the file until there is room",
                                              static_cast<unsigned long long>(DiskMinFreeBytes() >> 20));
            if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(CXLOG_WARN, line.c_str());
            // WriteRaw skips the room check, so the warning is written once per stretch of short
            // room.
            WriteRaw(index, flags, line.data(), line.size());
        }
        ++file.refused;
        return;
    }
    if (file.belowFloor) {
        file.belowFloor = false;
        const std::string line =
            NoteLine(CXLOG_WARN, flags, "CXLog: %llu log lines not written while the log's disk was short of room",
                     file.refused);
        file.refused = 0;
        if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(CXLOG_WARN, line.c_str());
        WriteRaw(index, flags, line.data(), line.size());
    }
    // If the note of lost lines itself fails, this line is counted as lost too and is not tried.
    if (file.lost != 0) {
        // Writing works again: the count goes into the file first.
        const std::string line = NoteLine(CXLOG_WARN, flags, "log write failed (%llu lines lost)", file.lost);
        if (!WriteRaw(index, flags, line.data(), line.size())) {
            ++file.lost;
            return;
        }
        if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(CXLOG_WARN, line.c_str());
        file.lost = 0;
        file.writeFailing = false;
    }
    if (WriteRaw(index, flags, text, length)) return;
    // The warning on standard error is printed once per stretch of failures, not once per line.
    if (!file.writeFailing) {
        file.writeFailing = true;
        std::fprintf(stderr, "warning : error on write log file, please check your hard disk!\n");
    }
    ++file.lost;
}

// Writes the line and its newline in one writev. Under REWRITE the file starts again at offset 0,
// so it holds only the latest line. file.bytes grows only when the whole line is written, and it
// is the offset that a partial write is cut back to.
bool CXLog::WriteRaw(int index, int flags, const char* text, size_t length)
{
    FileState& file = files_[index];
    const int fd = channelFiles_[index];
    if (flags & CXLOG_CHANNEL_REWRITE) {
        if (lseek(fd, 0, SEEK_SET) < 0)
            std::fprintf(stderr, "warning : error on lseek log file error code:<%d>\n", errno);
        file.bytes = 0;
    }
    // A line cut at the buffer's size still gets its newline, written
    // beside it, so that the next line is not glued onto it.
    static char newline[] = "\n";
    iovec parts[2] = {{const_cast<char*>(text), length}, {newline, 1}};
    const ssize_t wrote = writev(fd, parts, 2);
    bool whole = wrote == static_cast<ssize_t>(length + 1);
    // When writev returns 0 or less, nothing was written and there is nothing to cut.
    if (wrote > 0 && !whole) {
        // Half a line would glue the next one onto it.
        if (ftruncate(fd, static_cast<off_t>(file.bytes)) != 0 ||
            lseek(fd, static_cast<off_t>(file.bytes), SEEK_SET) < 0) {
            // The next line is tried again all the same.
        }
    }
    if (whole) file.bytes += length + 1;
    if (flags & CXLOG_CHANNEL_REWRITE) TruncateHere(fd);
    return whole;
}

// The predicate is checked before each wait. A stop set while Flush runs therefore ends the loop
// at once, and a spurious wake-up does not. The period is read again each round, so a change takes
// effect from the next wait.
void CXLog::FlushThread()
{
    for (;;) {
        Flush();
        std::unique_lock<std::mutex> lock(flushWakeLock_);
        if (flushWake_.wait_for(lock, std::chrono::milliseconds(flushPeriodMs_.load()), [this] { return flushStop_; }))
            return;
    }
}

// Each member logs on channel 0 straight through Log, with no mask or disable check. Error also
// sets errorSeen_ before logging.
#define CXLOG_MEMBER(fn, lvl, pre)          \
    void CXLog::fn(const char* format, ...) \
    {                                       \
        pre;                                \
        va_list args;                       \
        va_start(args, format);             \
        Log(lvl, 0, format, args);          \
        va_end(args);                       \
    }
CXLOG_MEMBER(Debug, CXLOG_DEBUG, (void)0)
CXLOG_MEMBER(Perf, CXLOG_PERF, (void)0)
CXLOG_MEMBER(Info, CXLOG_INFO, (void)0)
CXLOG_MEMBER(Notice, CXLOG_NOTICE, (void)0)
CXLOG_MEMBER(Warn, CXLOG_WARN, (void)0)
CXLOG_MEMBER(Error, CXLOG_ERROR, errorSeen_ = true)
#undef CXLOG_MEMBER

void CXLog::Ext(int channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Log(CXLOG_EXT, channel, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- free functions

bool CXLogInit(const char* folder, const char* name, int levelMask, int mode)
{
    // Logging through the free functions works again after CXLogDisable.
    g_disabled = false;
    return CXLog::Instance().Init(folder, name, levelMask, mode);
}

// Passing null restores the wall clock.
void CXLogSetClock(CXLogClock now) { g_clock = now != nullptr ? now : &WallNow; }

void CXLogShutdown()
{
    // The limiter's summaries are logged while the logger still runs. They go through LogLine at
    // INFO, so a mask without INFO leaves them out.
    std::vector<LogLimitLeftOut> leftOut;
    LogLimitTakeAll(&leftOut);
    for (const LogLimitLeftOut& l : leftOut) LogLine(CXLOG_INFO, "%s", LogLimitLine(l).c_str());
    CXLog::Instance().Shutdown();
}

void CXLogDisable() { g_disabled = true; }

// Unlike the CXLog members, these check the disable flag and the level mask, and only this set has
// a FATAL entry.
#define CXLOG_FREE(fn, lvl)                 \
    void fn(const char* format, ...)        \
    {                                       \
        va_list args;                       \
        va_start(args, format);             \
        LogIfEnabled(lvl, 0, format, args); \
        va_end(args);                       \
    }
CXLOG_FREE(CXLogDebug, CXLOG_DEBUG)
CXLOG_FREE(CXLogPerf, CXLOG_PERF)
CXLOG_FREE(CXLogInfo, CXLOG_INFO)
CXLOG_FREE(CXLogNotice, CXLOG_NOTICE)
CXLOG_FREE(CXLogWarn, CXLOG_WARN)
CXLOG_FREE(CXLogError, CXLOG_ERROR)
CXLOG_FREE(CXLogFatal, CXLOG_FATAL)
#undef CXLOG_FREE

void CXLogExt(int channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogIfEnabled(CXLOG_EXT, channel, format, args);
    va_end(args);
}

// Goes straight to Log, so neither CXLogDisable nor the level mask stops it.
void CXLogInfoV(const char* format, va_list args) { CXLog::Instance().Log(CXLOG_INFO, 0, format, args); }

void CXLogV(int level, const char* format, va_list args) { LogIfEnabled(level, 0, format, args); }

void CXLogLimited(int level, const char* format, ...)
{
    std::vector<LogLimitLeftOut> leftOut;
    // The limiter is given the format only, not the arguments. Its summaries of left-out lines are
    // logged at this line's level, even when this line itself is refused.
    const bool pass = LogLimitPass(format, &leftOut);
    for (const LogLimitLeftOut& l : leftOut) {
        const std::string line = LogLimitLine(l);
        LogLine(level, "%s", line.c_str());
    }
    if (!pass) return;
    va_list args;
    va_start(args, format);
    LogIfEnabled(level, 0, format, args);
    va_end(args);
}

namespace {
// One stack per thread, so nested Begin and End pairs match innermost first.
thread_local std::vector<long long> t_timeStack;
}

void CXLogTimeBegin()
{
    t_timeStack.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void CXLogTimeEnd(const char* label)
{
    // An End without a matching Begin logs nothing.
    if (t_timeStack.empty()) return;
    long long begin = t_timeStack.back();
    t_timeStack.pop_back();
    long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Nanoseconds are cut to whole microseconds before the division: 1,234,567 ns becomes 1234 µs,
    // then 1.234 ms, printed as 1.23.
    float ms = static_cast<float>((now - begin) / 1000) / 1000.0f;
    CXLogPerf("<%s> use time: %.2f ms", label, static_cast<double>(ms));
}
