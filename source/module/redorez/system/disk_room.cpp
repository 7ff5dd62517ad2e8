/*
 * Answers whether a write leaves its disk above a free-space floor, which any thread may read or
 * change at run time.
 */
#include "system/disk_room.h"

#include <sys/statvfs.h>

#include <atomic>

namespace {

std::atomic<uint64_t> g_minFree{kDiskMinFreeBytes};

}  // namespace

bool DiskHasRoom(int fd, uint64_t bytes)
{
    struct statvfs st;
    if (fd < 0 || fstatvfs(fd, &st) != 0) return false;
    // What an unprivileged writer may still use.
    const uint64_t free = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    const uint64_t floor = g_minFree.load();
    // Testing free >= floor first keeps the subtraction from wrapping below zero.
    return free >= floor && free - floor >= bytes;
}

uint64_t DiskMinFreeBytes() { return g_minFree.load(); }

void DiskSetMinFreeBytes(uint64_t bytes) { g_minFree = bytes; }
