// Cursor table and animated-cursor collector.
#include "core/global_variable.h"

#include <cerrno>
#include <cstring>

#include "system/cxlog.h"
#include "system/disk_room.h"
#include "core/qx_config.h"

// The holder is never deleted, so the destructor below does not run for this instance and any open
// dynamic cursor file stays open at exit. Since C++11 the first call builds it exactly once, even
// when threads race to call it.
GlobalVariable& GlobalVariable::instance()
{
    // Never destroyed: detached threads may still ask for it at exit.
    static GlobalVariable* holder = new GlobalVariable();
    return *holder;
}

GlobalVariable::GlobalVariable()
{
    cursorTable_.max_load_factor(1.0f);
    char value[255];
    char next[255];
    // Keys "0" to "1023" are read in turn, and cursors are numbered densely in the order they are
    // found. A single missing key is skipped when the next one exists, and two missing keys in a
    // row end the scan. For example, with keys 0, 1 and 3 present, key 3's file becomes cursor 2,
    // and the scan stops when 4 and 5 are both missing.
    for (int i = 0; i < 1024; ++i) {
        std::string key = std::to_string(i);
        std::string nextKey = std::to_string(i + 1);
        bool has = qx_config_get_string(key.c_str(), value, sizeof value) != nullptr;
        if (has) {
            std::string path = std::string("config") + value;
            size_t slash = path.rfind('\\');
            // The folder is taken from the last cursor found and keeps its trailing backslash. A
            // path with no backslash is used whole.
            cursorFolder_ = slash == std::string::npos ? path : path.substr(0, slash + 1);
            CXLogInfo("%s full_path_name:%s", "GlobalVariable", path.c_str());
            cursorTable_[cursorCount_] = path;
            ++cursorCount_;
        } else if (qx_config_get_string(nextKey.c_str(), next, sizeof next) == nullptr) {
            break;
        }
    }
    auto first = cursorTable_.find(0);
    // With no configured cursors, the current cursor starts as an empty string.
    currentCursor_ = first == cursorTable_.end() ? std::string() : first->second;
}

GlobalVariable::~GlobalVariable()
{
    if (dynamicFile_) std::fclose(dynamicFile_);
}

std::string GlobalVariable::currentCursor() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return currentCursor_;
}

void GlobalVariable::selectCursor(unsigned index)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Indices above 0xFFFF map to "not found" rather than being truncated by the cast; otherwise
    // 65536 would become 0 and select the first cursor. An unknown index clears the current
    // cursor.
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

// Called with lock_ held and dynamicFile_ open. It deletes the partial file and takes its bytes
// out of the session total. The refused flag then silences the later fragments of this cursor
// until the next fragment 0.
void GlobalVariable::refuseDynamicLocked(const char* why)
{
    std::fclose(dynamicFile_);
    dynamicFile_ = nullptr;
    std::remove(dynamicPath_.c_str());
    auto it = dynamicSizes_.find(dynamicNumber_);
    if (it != dynamicSizes_.end()) {
        dynamicTotal_ -= it->second;
        dynamicSizes_.erase(it);
    }
    dynamicRefused_ = true;
    CXLogError("%s dynamic:%s refused: %s, the file is removed", "SaveDynamicCursor", dynamicPath_.c_str(), why);
}

int GlobalVariable::SaveDynamicCursor(int number, int fragmentIndex, int fragmentFlag, const void* data, int size)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Fragment 0 starts a cursor: it truncates or creates "dynamic<number>" in the cursor folder
    // and resets the per-cursor write count and flags. The size entry of an earlier file with this
    // number is dropped only when the open succeeds.
    if (fragmentIndex == 0) {
        dynamicPath_ = cursorFolder_ + "dynamic" + std::to_string(number);
        dynamicNumber_ = number;
        if (dynamicFile_) std::fclose(dynamicFile_);
        dynamicFile_ = std::fopen(dynamicPath_.c_str(), "wb");
        dynamicWritten_ = 0;
        dynamicCapped_ = false;
        dynamicRefused_ = false;
        if (dynamicFile_ == nullptr) {
            int err = errno;
            CXLogError("%s open fail dynamic:%s errno:%d error:%s", "SaveDynamicCursor", dynamicPath_.c_str(), err,
                       std::strerror(err));
        } else {
            // Opening emptied an earlier file of this number.
            auto it = dynamicSizes_.find(number);
            if (it != dynamicSizes_.end()) {
                dynamicTotal_ -= it->second;
                dynamicSizes_.erase(it);
            }
        }
    }
    // Covers a failed open, a refused cursor, and fragments that arrive without a fragment 0 or
    // after the last one. The method returns 0 on every path.
    if (dynamicFile_ == nullptr) {
        // A refused cursor was logged once; its later fragments go quietly.
        if (!dynamicRefused_)
            CXLogError("%s file not open dynamic:%s coursorCount = %d fragIndex:%d fragSize:%d fragFlag:%d",
                       "SaveDynamicCursor", dynamicPath_.c_str(), number, fragmentIndex, size, fragmentFlag);
        return 0;
    }
    CXLogInfo("%s save dynamic:%s coursorCount = %d fragIndex:%d fragSize:%d fragFlag:%d", "SaveDynamicCursor",
              dynamicPath_.c_str(), number, fragmentIndex, size, fragmentFlag);
    if (data != nullptr && size > 0) {
        // The host decides how many fragments come: the file is capped, and
        // what passes the cap is dropped with one line per cursor.
        size_t room = kDynamicCursorLimit - dynamicWritten_;
        // For example, with 100 bytes of room left, a 300-byte fragment writes 100 bytes and drops
        // 200. Once the room reaches 0, n is 0 and nothing more is written.
        size_t n = static_cast<size_t>(size) < room ? static_cast<size_t>(size) : room;
        char why[96];
        // The session limit is checked before disk space. Either failure deletes the whole file,
        // not just this fragment.
        if (n > 0 && dynamicTotal_ + n > kDynamicCursorSessionLimit) {
            std::snprintf(why, sizeof why, "the session's cursor files would pass %zu bytes",
                          kDynamicCursorSessionLimit);
            refuseDynamicLocked(why);
            return 0;
        }
        if (n > 0 && !DiskHasRoom(fileno(dynamicFile_), n)) {
            std::snprintf(why, sizeof why, "the disk would keep less than %llu bytes free",
                          static_cast<unsigned long long>(DiskMinFreeBytes()));
            refuseDynamicLocked(why);
            return 0;
        }
        if (n > 0) std::fwrite(data, 1, n, dynamicFile_);
        dynamicWritten_ += n;
        dynamicSizes_[dynamicNumber_] += n;
        dynamicTotal_ += n;
        // dynamicCapped_ keeps the overflow message to one line per cursor.
        if (n < static_cast<size_t>(size) && !dynamicCapped_) {
            dynamicCapped_ = true;
            CXLogError("%s dynamic:%s passes %zu bytes, the rest is dropped", "SaveDynamicCursor", dynamicPath_.c_str(),
                       kDynamicCursorLimit);
        }
    }
    // Flag 2 marks the last fragment. The finished file is stored under the key equal to
    // cursorCount_, which this method does not advance, so cursorPath(cursorCount()) finds it. The
    // next finished cursor replaces it there.
    if (fragmentFlag == 2) {
        std::fclose(dynamicFile_);
        dynamicFile_ = nullptr;
        cursorTable_[cursorCount_] = dynamicPath_;
    }
    return 0;
}
