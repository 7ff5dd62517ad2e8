// The main logger's folder: the day folder and the file names, a file that
// reaches its cap going on in a numbered continuation file, and the prune
// that keeps the folder within its cap.
#include "system/cxlog.h"
#include "system/cxlog_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxPath = 259;

bool PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void MakeDir(const std::string& path)
{
    if (!PathExists(path)) mkdir(path.c_str(), 0755);
}

}  // namespace

void CXLog::ReopenLocked()
{
    CloseChannels();
    std::tm tm = CXLogLocalNow();
    char day[32];
    std::snprintf(day, sizeof day, "%04d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    MakeDir(folder_);
    std::string dayFolder = folder_ + "/" + day;
    MakeDir(dayFolder);
    char tail[96];
    std::snprintf(tail, sizeof tail, "_%d_%04d%02d%02d_%02d%02d%02d.log", static_cast<int>(getpid()), tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The name is joined, not formatted in: a '%' in the folder stays a '%'.
    pathHead_ = dayFolder + "/";
    pathTail_ = tail;
    for (int i = 0; i < kChannels; ++i)
        if (channelFiles_[i] < 0 && !channelNames_[i].empty()) OpenFile(i);
    day_ = tm.tm_mday;
}

std::string CXLog::FilePath(int index, int part) const
{
    std::string path = pathHead_ + channelNames_[index] + pathTail_;
    if (part > 1) {
        // "name_pid_date_time.log" goes on in "name_pid_date_time.2.log".
        static const std::string kExtension = ".log";
        path.insert(path.size() - kExtension.size(), "." + std::to_string(part));
    }
    return path;
}

int CXLog::OpenFile(int index)
{
    FileState& file = files_[index];
    std::string path = FilePath(index, file.part);
    int fd = -1;
    int removed = 0;
    uint64_t removedBytes = 0;
    if (path.size() > static_cast<size_t>(kMaxPath)) {
        // A cut path would name some other file.
        errno = ENAMETOOLONG;
    } else {
        PruneFolder(1, &removed, &removedBytes);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) std::fprintf(stderr, "CXLog: open(\"%s\") failed = %s\n", path.c_str(), std::strerror(errno));
    channelFiles_[index] = fd;
    file.path = fd >= 0 ? path : std::string();
    file.bytes = 0;
    if (fd >= 0 && removed > 0)
        WriteNote(index, channelFlags_[index].load(std::memory_order_relaxed), CXLOG_WARN,
                  "CXLog: removed %d old log files (%llu bytes) to keep the log folder within %llu bytes", removed,
                  static_cast<unsigned long long>(removedBytes), static_cast<unsigned long long>(maxFolderBytes_));
    return fd;
}

namespace {

struct OldLog {
    std::string path;
    uint64_t size;
    struct timespec mtime;
};

bool EndsWith(const std::string& text, const char* end)
{
    size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// The ".log" files of a folder (regular files only), and its sub-folders.
void ListLogs(const std::string& folder, std::vector<OldLog>* logs, std::vector<std::string>* folders)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && folders != nullptr) folders->push_back(path);
        else if (S_ISREG(st.st_mode) && EndsWith(name, ".log"))
            logs->push_back(OldLog{path, static_cast<uint64_t>(st.st_size), st.st_mtim});
    }
    closedir(dir);
}

}  // namespace

void CXLog::PruneFolder(int opening, int* removed, uint64_t* removedBytes)
{
    *removed = 0;
    *removedBytes = 0;
    if (folder_.empty()) return;
    std::vector<OldLog> logs;
    std::vector<std::string> days;
    ListLogs(folder_, &logs, &days);
    for (const std::string& day : days) ListLogs(day, &logs, nullptr);
    // Open files are never removed; each counts at its cap.
    int open = opening;
    for (int i = 0; i < kChannels; ++i) {
        if (channelFiles_[i] < 0) continue;
        ++open;
        logs.erase(std::remove_if(logs.begin(), logs.end(), [&](const OldLog& l) { return l.path == files_[i].path; }),
                   logs.end());
    }
    const uint64_t reserved = maxFileBytes_ * static_cast<uint64_t>(open);
    const uint64_t budget = maxFolderBytes_ > reserved ? maxFolderBytes_ - reserved : 0;
    uint64_t total = 0;
    for (const OldLog& l : logs) total += l.size;
    std::sort(logs.begin(), logs.end(), [](const OldLog& a, const OldLog& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.path < b.path;
    });
    for (const OldLog& l : logs) {
        if (total <= budget) break;
        if (unlink(l.path.c_str()) != 0) continue;
        total -= l.size;
        ++*removed;
        *removedBytes += l.size;
    }
    // Day folders left empty go too (rmdir refuses any other), but not the
    // one the files are opened in.
    if (*removed > 0)
        for (const std::string& day : days)
            if (day + "/" != pathHead_) rmdir(day.c_str());
}

void CXLog::DayCheck()
{
    if (day_ != 0 && CXLogLocalNow().tm_mday != day_) ReopenLocked();
}

void CXLog::SetDiskLimits(uint64_t fileBytes, uint64_t folderBytes)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    maxFileBytes_ = fileBytes != 0 ? fileBytes : kMaxFileBytes;
    maxFolderBytes_ = folderBytes != 0 ? folderBytes : kMaxFolderBytes;
}

void CXLog::RotateFile(int index)
{
    FileState& file = files_[index];
    const int flags = ChannelFlags(index);
    const std::string old = file.path;
    const std::string next = FilePath(index, file.part + 1);
    const std::string nextName = next.substr(next.rfind('/') + 1);
    closingFile_ = true;
    WriteNote(index, flags, CXLOG_NOTICE, "CXLog: log file full at %llu bytes, continued in %s",
              static_cast<unsigned long long>(file.bytes), nextName.c_str());
    closingFile_ = false;
    close(channelFiles_[index]);
    channelFiles_[index] = -1;
    ++file.part;
    if (OpenFile(index) >= 0)
        WriteNote(index, flags, CXLOG_NOTICE, "CXLog: continued from %s", old.substr(old.rfind('/') + 1).c_str());
}
