// The main logger: lines are formatted into recycled buffers, queued, and
// written (console echo and file) by a flush thread every 50 ms or at once
// in the caller's thread when running synchronously.
#include "system/cxlog.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_disabled{false};

constexpr int kMaxPath = 259;

// Bounded formatter: the count written, -1 when the text did not fit, 0 for
// a null buffer, size or format.
int BoundedFormat(char* out, int size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
int BoundedFormat(char* out, int size, const char* format, va_list args)
{
    if (out == nullptr || size <= 0 || format == nullptr) return 0;
    int n = std::vsnprintf(out, static_cast<size_t>(size), format, args);
    if (n < 0 || n >= size) return -1;
    return n;
}

std::tm LocalNow()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void MakeDir(const std::string& path)
{
    if (!PathExists(path)) mkdir(path.c_str(), 0755);
}

// Low 32 bits of the thread handle, as a signed number.
int ThreadNumber() { return static_cast<int>(static_cast<uint32_t>((uintptr_t)pthread_self())); }

const char* LevelWord(int level)
{
    switch (level) {
    case CXLOG_DEBUG: return "DEBUG]";
    case CXLOG_PERF: return "PERF]";
    case CXLOG_INFO: return "INFO]";
    case CXLOG_NOTICE: return "NOTIC]";
    case CXLOG_WARN: return "WARN]";
    case CXLOG_ERROR: return "ERROR]";
    case CXLOG_FATAL: return "FATAL]";
    case CXLOG_EXT: return "EXT]";
    default: return "INFO]";
    }
}

void LogIfEnabled(int level, int channel, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void LogIfEnabled(int level, int channel, const char* format, va_list args)
{
    if (g_disabled.load()) return;
    CXLog& log = CXLog::Instance();
    if ((log.LevelMask() & level) == 0) return;
    log.Log(level, channel, format, args);
}

}  // namespace

// ---------------------------------------------------------------- buffer

CXLogBuffer::CXLogBuffer(int cap) : text(new char[static_cast<size_t>(cap)]), capacity(cap)
{
    text[0] = '\0';
}

CXLogBuffer::~CXLogBuffer() { delete[] text; }

void CXLogBuffer::Format(const char* format, int channelFlags, va_list args)
{
    length = 0;
    if ((channelFlags & CXLOG_CHANNEL_NO_PREFIX) == 0) {
        std::tm tm = LocalNow();
        int n = std::snprintf(text, static_cast<size_t>(capacity), "[%04d%02d%02d-%02d:%02d:%02d <%d> %-7s",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              ThreadNumber(), LevelName());
        length = n < 0 ? 0 : (n >= capacity ? capacity - 1 : n);
    }
    int room = capacity - length;
    int n = BoundedFormat(text + length, room, format, args);
    // A message that did not fit keeps what was stored: it is cut.
    length += n < 0 ? room - 1 : n;
    text[length] = '\0';
    if (char* nl = static_cast<char*>(std::memchr(text, '\n', static_cast<size_t>(length)))) *nl = ' ';
}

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

bool CXLog::Init(const char* folder, const char* name, int levelMask, int mode)
{
    if (running_.load()) Shutdown();
    std::lock_guard<std::mutex> guard(writeLock_);
    name_ = name ? name : "";
    folder_ = folder ? folder : "";
    mode_ = mode;
    levelMask_ = levelMask;
    day_ = 0;
    async_ = false;
    if (mode & CXLOG_MODE_FILES) {
        ReopenLocked();
        OpenChannelLocked(0, name_.c_str(), 0);
    }
    if (day_ == 0) return false;
    running_ = true;
    async_ = (mode & (CXLOG_MODE_ASYNC | CXLOG_MODE_FILES)) == (CXLOG_MODE_ASYNC | CXLOG_MODE_FILES);
    if (async_) flushThread_ = new std::thread([this] { FlushThread(); });
    return true;
}

void CXLog::Shutdown()
{
    while (running_.load() && async_.load() && pendingCount_.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running_ = false;
    if (flushThread_ != nullptr) {
        flushThread_->join();
        delete flushThread_;
        flushThread_ = nullptr;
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
    }
    for (CXLogBuffer* b : late) Recycle(b);
    std::list<CXLogBuffer*> spare;
    {
        std::lock_guard<std::mutex> guard(freeLock_);
        spare.swap(free_);
        freeCount_ = 0;
    }
    for (CXLogBuffer* b : spare) delete b;
}

void CXLog::Reopen()
{
    std::lock_guard<std::mutex> guard(writeLock_);
    ReopenLocked();
}

void CXLog::ReopenLocked()
{
    CloseChannels();
    std::tm tm = LocalNow();
    char day[32];
    std::snprintf(day, sizeof day, "%04d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    MakeDir(folder_);
    std::string dayFolder = folder_ + "/" + day;
    MakeDir(dayFolder);
    char tail[96];
    std::snprintf(tail, sizeof tail, "_%d_%04d%02d%02d_%02d%02d%02d.log", static_cast<int>(getpid()),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The name is joined, not formatted in: a '%' in the folder stays a '%'.
    pathHead_ = dayFolder + "/";
    pathTail_ = tail;
    for (int i = 0; i < kChannels; ++i)
        if (channelFiles_[i] < 0 && !channelNames_[i].empty()) OpenFile(i);
    day_ = tm.tm_mday;
}

int CXLog::OpenFile(int index)
{
    std::string path = pathHead_ + channelNames_[index] + pathTail_;
    int fd = -1;
    if (path.size() > static_cast<size_t>(kMaxPath)) {
        // A cut path would name some other file.
        errno = ENAMETOOLONG;
    } else {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) std::fprintf(stderr, "CXLog: open(\"%s\") failed = %s\n", path.c_str(), std::strerror(errno));
    channelFiles_[index] = fd;
    return fd;
}

int CXLog::OpenChannel(int index, const char* name, int flags)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    return OpenChannelLocked(index, name, flags);
}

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
    for (int& fd : channelFiles_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void CXLog::TruncateHere(int fd)
{
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && ftruncate(fd, at) != 0) {
        // Nothing more to do: the next line is tried again.
    }
}

const char* CXLog::LevelColor(int level)
{
    switch (level) {
    case CXLOG_DEBUG: return "01;36";
    case CXLOG_PERF: return "01;35";
    case CXLOG_INFO: return "22;37";
    case CXLOG_NOTICE: return "22;32";
    case CXLOG_WARN: return "22;33";
    case CXLOG_ERROR: return "41;37";
    case CXLOG_FATAL: return "22;37";
    case CXLOG_EXT: return "22;36";
    default: return "22;37";
    }
}

void CXLog::Echo(int level, const char* text)
{
    FILE* stream = (level == CXLOG_ERROR || level == CXLOG_FATAL) ? stderr : stdout;
    std::fprintf(stream, "\33[%sm%s\33[0m\n", LevelColor(level), text);
    std::fflush(stream);
}

CXLogBuffer* CXLog::TakeBuffer()
{
    {
        std::lock_guard<std::mutex> guard(freeLock_);
        if (!free_.empty()) {
            CXLogBuffer* b = free_.front();
            free_.pop_front();
            --freeCount_;
            return b;
        }
    }
    return new CXLogBuffer(kBufferSize);
}

void CXLog::Recycle(CXLogBuffer* buffer)
{
    std::lock_guard<std::mutex> guard(freeLock_);
    free_.push_back(buffer);
    ++freeCount_;
}

void CXLog::Enqueue(CXLogBuffer* buffer)
{
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.push_back(buffer);
    ++pendingCount_;
}

int CXLog::ChannelFlags(int channel) const
{
    return (channel >= 0 && channel < kChannels) ? channelFlags_[channel].load(std::memory_order_relaxed) : 0;
}

void CXLog::Log(int level, int channel, const char* format, va_list args)
{
    CXLogBuffer* b = TakeBuffer();
    b->length = 0;
    b->level = level;
    b->Format(format, ChannelFlags(channel), args);
    b->channel = channel;
    Enqueue(b);
    if (!async_.load()) {
        std::lock_guard<std::mutex> guard(writeLock_);
        FlushLocked();
    }
}

void CXLog::Flush()
{
    std::lock_guard<std::mutex> guard(writeLock_);
    FlushLocked();
}

void CXLog::DayCheck()
{
    if (day_ != 0 && LocalNow().tm_mday != day_) ReopenLocked();
}

void CXLog::FlushLocked()
{
    while (pendingCount_.load() != 0) {
        if (mode_ & CXLOG_MODE_DAY_ROLL) DayCheck();
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            while (!pending_.empty()) {
                staging_.push_back(pending_.front());
                pending_.pop_front();
                --pendingCount_;
            }
        }
        for (CXLogBuffer* b : staging_) WriteBuffer(b);
        staging_.clear();
    }
}

void CXLog::WriteBuffer(CXLogBuffer* b)
{
    int flags = ChannelFlags(b->channel);
    if ((flags & CXLOG_CHANNEL_NO_ECHO) == 0) Echo(b->level, b->text);
    int fd = (b->channel >= 0 && b->channel < kChannels) ? channelFiles_[b->channel] : -1;
    if (fd >= 0) {
        // A line cut at the buffer's size still gets its newline, written
        // beside it, so that the next line is not glued onto it.
        bool inBuffer = b->AppendNewline();
        if ((flags & CXLOG_CHANNEL_REWRITE) && lseek(fd, 0, SEEK_SET) < 0)
            std::fprintf(stderr, "warning : error on lseek log file error code:<%d>\n", errno);
        static char newline[] = "\n";
        iovec parts[2] = {{b->text, static_cast<size_t>(b->length)}, {newline, 1}};
        if (writev(fd, parts, inBuffer ? 1 : 2) < 0)
            std::fprintf(stderr, "warning : error on write log file, please check your hard disk!\n");
        if (flags & CXLOG_CHANNEL_REWRITE) TruncateHere(fd);
    }
    Recycle(b);
}

void CXLog::FlushThread()
{
    while (running_.load()) {
        Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

#define CXLOG_MEMBER(fn, lvl, pre)             \
    void CXLog::fn(const char* format, ...)    \
    {                                          \
        pre;                                   \
        va_list args;                          \
        va_start(args, format);                \
        Log(lvl, 0, format, args);             \
        va_end(args);                          \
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
    g_disabled = false;
    return CXLog::Instance().Init(folder, name, levelMask, mode);
}

void CXLogShutdown() { CXLog::Instance().Shutdown(); }

void CXLogDisable() { g_disabled = true; }

#define CXLOG_FREE(fn, lvl)                    \
    void fn(const char* format, ...)           \
    {                                          \
        va_list args;                          \
        va_start(args, format);                \
        LogIfEnabled(lvl, 0, format, args);    \
        va_end(args);                          \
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

void CXLogInfoV(const char* format, va_list args) { CXLog::Instance().Log(CXLOG_INFO, 0, format, args); }

namespace {
thread_local std::vector<long long> t_timeStack;
}

void CXLogTimeBegin()
{
    t_timeStack.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count());
}

void CXLogTimeEnd(const char* label)
{
    if (t_timeStack.empty()) return;
    long long begin = t_timeStack.back();
    t_timeStack.pop_back();
    long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
    float ms = static_cast<float>((now - begin) / 1000) / 1000.0f;
    CXLogPerf("<%s> use time: %.2f ms", label, static_cast<double>(ms));
}
