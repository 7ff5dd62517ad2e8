// The main logger's folder: the day folder and the file names, a file that
// reaches its cap going on in a numbered continuation file, and the prune
// that keeps the folder within its cap.
#include "system/cxlog.h"
#include "system/cxlog_private.h"
#include "system/iplatform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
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
    int64_t mtimeNs;
    std::string run;  // "<date>_<time>_<pid>_<name>": runs sort by their start
    int part;         // 1 for a run's first file
};

bool AllDigits(const std::string& text, size_t from, size_t count)
{
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A name the logger gives its files, "<name>_<pid>_<YYYYMMDD>_<HHMMSS>.log"
// or with ".<N>" before ".log", with <name> one of the channels' names:
// true with the file's run and part. Any other file in the folder (another
// program's log, a log a player copied there) is not the logger's to remove.
bool ParseLogName(const std::string& file, const std::vector<std::string>& names, std::string* run, int* part)
{
    static const std::string kExtension = ".log";
    if (file.size() <= kExtension.size() ||
        file.compare(file.size() - kExtension.size(), kExtension.size(), kExtension))
        return false;
    std::string stem = file.substr(0, file.size() - kExtension.size());
    *part = 1;
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) {
        const size_t digits = stem.size() - dot - 1;
        if (digits == 0 || digits > 9 || !AllDigits(stem, dot + 1, digits)) return false;
        *part = std::atoi(stem.c_str() + dot + 1);
        if (*part < 2) return false;
        stem.resize(dot);
    }
    // "_YYYYMMDD_HHMMSS" at the end, "_<pid>" before it.
    constexpr size_t kDateTime = 16;
    if (stem.size() < kDateTime + 2) return false;
    const size_t at = stem.size() - kDateTime;
    if (stem[at] != '_' || !AllDigits(stem, at + 1, 8) || stem[at + 9] != '_' || !AllDigits(stem, at + 10, 6))
        return false;
    const size_t pidEnd = at;
    const size_t pidStart = stem.rfind('_', pidEnd - 1);
    if (pidStart == std::string::npos || pidEnd - pidStart - 1 == 0 || pidEnd - pidStart - 1 > 10 ||
        !AllDigits(stem, pidStart + 1, pidEnd - pidStart - 1))
        return false;
    const std::string name = stem.substr(0, pidStart);
    if (name.empty() || std::find(names.begin(), names.end(), name) == names.end()) return false;
    *run = stem.substr(at + 1) + "_" + std::string(10 - (pidEnd - pidStart - 1), '0') +
           stem.substr(pidStart + 1, pidEnd - pidStart - 1) + "_" + name;
    return true;
}

// "YYYY_MM_DD", the day folders the logger makes.
bool IsDayFolderName(const std::string& name)
{
    return name.size() == 10 && AllDigits(name, 0, 4) && name[4] == '_' && AllDigits(name, 5, 2) && name[7] == '_' &&
           AllDigits(name, 8, 2);
}

// The logger's own files in a folder (regular files only, never what a link
// names), and its day folders (real folders only).
void ListLogs(const std::string& folder, const std::vector<std::string>& names, std::vector<OldLog>* logs,
              std::vector<std::string>* days)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        OldLog log{path, static_cast<uint64_t>(st.st_size), iplatform_file_mtime_ns(&st), std::string(), 1};
        if (S_ISDIR(st.st_mode) && days != nullptr && IsDayFolderName(name)) days->push_back(path);
        else if (S_ISREG(st.st_mode) && ParseLogName(name, names, &log.run, &log.part)) logs->push_back(log);
    }
    closedir(dir);
}

// True when no link lies on the way to the log folder (below the working
// folder, for a relative one): a log folder linked to a shared one holds
// other programs' files, which the prune must never reach.
bool FolderIsOwn(const std::string& folder)
{
    std::string lexical;
    if (folder[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        char* real = realpath(cwd, nullptr);
        if (real == nullptr) return false;
        lexical = real;
        std::free(real);
        if (lexical == "/") lexical.clear();
    }
    for (size_t at = 0; at <= folder.size();) {
        size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(at, end - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") lexical += "/" + part;
        at = end + 1;
    }
    if (lexical.empty()) lexical = "/";
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return false;
    const bool own = lexical == real;
    std::free(real);
    return own;
}

}  // namespace

void CXLog::PruneFolder(int opening, int* removed, uint64_t* removedBytes)
{
    *removed = 0;
    *removedBytes = 0;
    if (folder_.empty()) return;
    // Through a link only this run's own files are the prune's to remove.
    const bool own = FolderIsOwn(folder_);
    std::vector<std::string> names;
    for (int i = 0; i < kChannels; ++i)
        if (!channelNames_[i].empty()) names.push_back(channelNames_[i]);
    std::vector<OldLog> logs;
    std::vector<std::string> days;
    ListLogs(folder_, names, &logs, &days);
    for (const std::string& day : days) ListLogs(day, names, &logs, nullptr);
    // Kept whatever the folder holds: the open files (each counted at its
    // cap), this run's first files (its command line, settings and first
    // refusals), and the last run's first and last files (how it began and
    // how it ended). A flood then costs the middle parts.
    int open = opening;
    std::vector<std::string> openPaths, firstPaths;
    for (int i = 0; i < kChannels; ++i) {
        if (channelFiles_[i] >= 0) {
            ++open;
            openPaths.push_back(files_[i].path);
        }
        if (!channelNames_[i].empty() && !pathTail_.empty()) firstPaths.push_back(FilePath(i, 1));
    }
    auto among = [](const std::vector<std::string>& paths, const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    logs.erase(std::remove_if(logs.begin(), logs.end(), [&](const OldLog& l) { return among(openPaths, l.path); }),
               logs.end());
    std::set<std::string> thisRun;
    for (const std::string& path : firstPaths) {
        std::string run;
        int part = 0;
        if (ParseLogName(path.substr(path.rfind('/') + 1), names, &run, &part)) thisRun.insert(run);
    }
    std::string lastRun;
    int lastPart = 0;
    for (const OldLog& l : logs)
        if (thisRun.count(l.run) == 0 && l.run > lastRun) lastRun = l.run;
    for (const OldLog& l : logs)
        if (l.run == lastRun) lastPart = std::max(lastPart, l.part);
    uint64_t total = 0;
    std::vector<OldLog> removable;
    for (const OldLog& l : logs) {
        total += l.size;
        const bool last = !lastRun.empty() && l.run == lastRun && (l.part == 1 || l.part == lastPart);
        if (!last && !among(firstPaths, l.path) && (own || thisRun.count(l.run) != 0)) removable.push_back(l);
    }
    logs.swap(removable);
    const uint64_t reserved = maxFileBytes_ * static_cast<uint64_t>(open);
    const uint64_t budget = maxFolderBytes_ > reserved ? maxFolderBytes_ - reserved : 0;
    std::sort(logs.begin(), logs.end(), [](const OldLog& a, const OldLog& b) {
        if (a.mtimeNs != b.mtimeNs) return a.mtimeNs < b.mtimeNs;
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
