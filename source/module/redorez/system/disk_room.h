// The free-space floor every writer of host-sent files and the main logger
// keep: a write that would leave less than the floor free on the file's
// disk is refused, so a host can never fill the player's disk through
// pictures, exports, cursors or log lines.
//
// Any thread: the floor is one atomic word; the check asks the file system
// (fstatvfs) each time.
#pragma once

#include <cstdint>

// What a write must leave free on the disk.
constexpr uint64_t kDiskMinFreeBytes = uint64_t(512) << 20;

// True when writing `bytes` more to the open file `fd` leaves at least the
// floor free on its disk; false too when the disk cannot be asked.
bool DiskHasRoom(int fd, uint64_t bytes);

// The floor in force (kDiskMinFreeBytes unless a test changed it), and the
// change: tests set a floor above the disk's free space to see refusals
// without filling a disk.
uint64_t DiskMinFreeBytes();
void DiskSetMinFreeBytes(uint64_t bytes);
