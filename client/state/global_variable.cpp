// Cursor table and animated-cursor collector.
#include "state/global_variable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/cxlog.h"
#include "system/disk_room.h"
#include "state/qx_config.h"

GlobalVariable& GlobalVariable::instance()
{
    // Never destroyed: detached threads may still ask for it at exit.
    static GlobalVariable* holder = new GlobalVariable();
    return *holder;
}

// Reads the configuration keys "0" upward into a packed table. A missing key is skipped when the
// next key exists, and the loop stops at the first two missing in a row. With keys 0, 1 and 3 set,
// key 3 becomes table index 2, and the loop breaks at 4 once 5 is also missing.
GlobalVariable::GlobalVariable()
{
    cursorTable_.max_load_factor(1.0f);
    char value[255];
    char next[255];
    for (int i = 0; i < 1024; ++i) {
        std::string key = std::to_string(i);
        std::string nextKey = std::to_string(i + 1);
        bool has = qx_config_get_string(key.c_str(), value, sizeof value) != nullptr;
        if (has) {
            // Example: a value of "\\cur\\a.png" gives the path "config\\cur\\a.png" and the
            // folder "config\\cur\\". A path with no separator becomes the folder whole, and each
            // later entry replaces the folder.
            std::string path = std::string("config") + value;
            // The host's paths use '\\'; a configuration may use '/'.
            size_t slash = path.find_last_of("\\/");
            cursorFolder_ = slash == std::string::npos ? path : path.substr(0, slash + 1);
            CXLogInfo("%s full_path_name:%s", "GlobalVariable", path.c_str());
            cursorTable_[cursorCount_] = path;
            ++cursorCount_;
        } else if (qx_config_get_string(nextKey.c_str(), next, sizeof next) == nullptr) {
            break;
        }
    }
    // The cursor in use starts as table entry 0, or empty when the configuration names none.
    auto first = cursorTable_.find(0);
    currentCursor_ = first == cursorTable_.end() ? std::string() : first->second;
}

GlobalVariable::~GlobalVariable() = default;

std::string GlobalVariable::currentCursor() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return currentCursor_;
}

void GlobalVariable::selectCursor(unsigned index)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Indices above 0xFFFF are rejected before the cast, so 65536 cannot wrap round to entry 0.
    auto it = index <= 0xFFFF ? cursorTable_.find(static_cast<uint16_t>(index)) : cursorTable_.end();
    currentCursor_ = it == cursorTable_.end() ? std::string() : it->second;
}

std::string GlobalVariable::cursorFolder() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return cursorFolder_;
}

std::string GlobalVariable::cursorPath(unsigned index) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = index <= 0xFFFF ? cursorTable_.find(static_cast<uint16_t>(index)) : cursorTable_.end();
    return it == cursorTable_.end() ? std::string() : it->second;
}

uint16_t GlobalVariable::cursorCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return cursorCount_;
}

std::string GlobalVariable::cursorFileFolder() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return cursorFileFolderLocked();
}

// The caller holds lock_. Example: "config\\cur\\" becomes "config/cur", and a folder of only
// separators becomes "".
std::string GlobalVariable::cursorFileFolderLocked() const
{
    // Configured names use '\\' between folders; the cursor is loaded with
    // them read as '/'.
    std::string folder = cursorFolder_;
    for (char& c : folder)
        if (c == '\\') c = '/';
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

// The caller holds lock_. Setting dynamicRefused_ makes SaveDynamicCursor drop this cursor's later
// fragments without a line each.
void GlobalVariable::refuseDynamicLocked(const char* why)
{
    dynamicWriter_.discard();
    dynamicRefused_ = true;
    CXLogError("%s dynamic:%s refused: %s, the partial file is removed", "SaveDynamicCursor", dynamicPath_.c_str(),
               why);
}

void GlobalVariable::SetDynamicCursorSessionFiles(size_t files)
{
    std::lock_guard<std::mutex> guard(lock_);
    dynamicFilesLimit_ = files;
}

// A number already in dynamicSizes_ is always admitted, since it replaces its own file. Only a new
// number counts against the limit, and only the first refusal is logged until
// EndDynamicCursorSession clears the flag.
bool GlobalVariable::admitDynamicLocked(int number)
{
    if (dynamicSizes_.count(number) == 0 && dynamicSizes_.size() >= dynamicFilesLimit_) {
        if (countRefusalLogged_) {
            ++countRefusedMore_;
        } else {
            countRefusalLogged_ = true;
            CXLogError(
                "%s dynamic:%s refused: the session wrote %zu cursor files already; later new ones are refused "
                "too",
                "SaveDynamicCursor", dynamicPath_.c_str(), dynamicSizes_.size());
        }
        return false;
    }
    return true;
}

// Only the refusal log state starts over here: dynamicSizes_ and dynamicTotal_ keep their values
// into the next session.
void GlobalVariable::EndDynamicCursorSession()
{
    std::lock_guard<std::mutex> guard(lock_);
    // A cursor still being received is never finished: its partial file
    // goes (an earlier file of its number stays), and fragments that still
    // come for it are dropped.
    if (dynamicWriter_.active()) {
        dynamicWriter_.discard();
        dynamicRefused_ = true;
    }
    if (countRefusedMore_ > 0)
        CXLogError("%s refused %llu more cursors past the session's file count", "SaveDynamicCursor",
                   static_cast<unsigned long long>(countRefusedMore_));
    countRefusalLogged_ = false;
    countRefusedMore_ = 0;
}

// Fragment 0 starts a cursor and resets the per-cursor flags. Later fragments go into the writer
// it began, and are dropped when that writer is idle: refused, failed, already committed or never
// begun. Every path returns 0.
int GlobalVariable::SaveDynamicCursor(int number, int fragmentIndex, int fragmentFlag, const void* data, int size)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (fragmentIndex == 0) {
        const std::string name = "dynamic" + std::to_string(number);
        dynamicPath_ = cursorFolder_ + name;
        dynamicNumber_ = number;
        dynamicWriter_.discard();
        dynamicCapped_ = false;
        dynamicRefused_ = false;
        if (!admitDynamicLocked(number)) {
            dynamicRefused_ = true;
            return 0;
        }
        // The folder is the configuration's, not the host's: opened as named.
        const std::string folder = cursorFileFolderLocked();
        // The descriptor is only needed by begin, which keeps its own copy, so it is closed right
        // after.
        const int folderFd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0 || !dynamicWriter_.begin(folderFd, name)) {
            int err = errno;
            CXLogError("%s open fail dynamic:%s errno:%d error:%s", "SaveDynamicCursor", dynamicPath_.c_str(), err,
                       std::strerror(err));
        }
        if (folderFd >= 0) close(folderFd);
    }
    if (!dynamicWriter_.active()) {
        // A refused cursor was logged once; its later fragments go quietly.
        if (!dynamicRefused_)
            CXLogLimited(CXLOG_ERROR,
                         "%s file not open dynamic:%s coursorCount = %d fragIndex:%d fragSize:%d fragFlag:%d",
                         "SaveDynamicCursor", dynamicPath_.c_str(), number, fragmentIndex, size, fragmentFlag);
        return 0;
    }
    // One line per fragment the host sends: held to the bound on host lines.
    CXLogLimited(CXLOG_INFO, "%s save dynamic:%s coursorCount = %d fragIndex:%d fragSize:%d fragFlag:%d",
                 "SaveDynamicCursor", dynamicPath_.c_str(), number, fragmentIndex, size, fragmentFlag);
    if (data != nullptr && size > 0) {
        // The host decides how many fragments come: the file is capped, and
        // what passes the cap is dropped with one line per cursor.
        const size_t written = static_cast<size_t>(dynamicWriter_.written());
        // This cannot underflow: every write is cut to the room left, so written never passes
        // kDynamicCursorLimit. Example: with 100 bytes of room and a 500-byte fragment, 100 bytes
        // are written and 400 dropped.
        size_t room = kDynamicCursorLimit - written;
        size_t n = static_cast<size_t>(size) < room ? static_cast<size_t>(size) : room;
        char why[96];
        auto earlier = dynamicSizes_.find(dynamicNumber_);
        // The number's earlier file is subtracted because committing this cursor replaces it.
        const size_t replaced = earlier != dynamicSizes_.end() ? earlier->second : 0;
        // Example: with the session total at 31 MiB, including 1 MiB for this number, and nothing
        // written yet, a 2 MiB fragment sums to exactly 32 MiB and passes. One byte more is
        // refused.
        if (n > 0 && dynamicTotal_ - replaced + written + n > kDynamicCursorSessionLimit) {
            std::snprintf(why, sizeof why, "the session's cursor files would pass %zu bytes",
                          kDynamicCursorSessionLimit);
            refuseDynamicLocked(why);
            return 0;
        }
        if (n > 0) {
            switch (dynamicWriter_.write(data, n)) {
            case HostFileWriter::HOST_FILE_OK:
                break;
            case HostFileWriter::HOST_FILE_NO_ROOM:
                std::snprintf(why, sizeof why, "the disk would keep less than %llu bytes free",
                              static_cast<unsigned long long>(DiskMinFreeBytes()));
                refuseDynamicLocked(why);
                return 0;
            case HostFileWriter::HOST_FILE_ERROR:
                std::snprintf(why, sizeof why, "the file could not be written: %s", std::strerror(errno));
                refuseDynamicLocked(why);
                return 0;
            }
        }
        // dynamicCapped_ is reset at fragment 0, so the cap is logged once per cursor.
        if (n < static_cast<size_t>(size) && !dynamicCapped_) {
            dynamicCapped_ = true;
            CXLogError("%s dynamic:%s passes %zu bytes, the rest is dropped", "SaveDynamicCursor", dynamicPath_.c_str(),
                       kDynamicCursorLimit);
        }
    }
    if (fragmentFlag == 2) {
        // The size is read before commit, because commit resets the writer's count to 0.
        const size_t bytes = static_cast<size_t>(dynamicWriter_.written());
        if (!dynamicWriter_.commit(HostFileWriter::kUnflushed)) {
            int err = errno;
            CXLogError("%s close fail dynamic:%s errno:%d error:%s", "SaveDynamicCursor", dynamicPath_.c_str(), err,
                       std::strerror(err));
            // After a failed commit the writer is idle and the earlier file is kept, so the size
            // records stay as they were.
            return 0;
        }
        // For a new number, operator[] inserts 0, so the sum gains exactly the new file's bytes.
        size_t& kept = dynamicSizes_[dynamicNumber_];
        dynamicTotal_ = dynamicTotal_ - kept + bytes;
        kept = bytes;
        // The committed path goes into the slot just past the configured entries, without raising
        // cursorCount_. Each committed cursor therefore takes the same slot, and
        // cursorPath(cursorCount()) returns the latest one.
        cursorTable_[cursorCount_] = dynamicPath_;
    }
    return 0;
}
