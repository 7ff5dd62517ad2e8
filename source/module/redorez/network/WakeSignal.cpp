#include "network/WakeSignal.h"

#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace AsyncNet {

// Non-blocking: a Signal never stalls its sender, and a counter that could
// not grow is readable already.
WakeSignal::WakeSignal() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal()
{
    if (_fd >= 0) close(_fd);
}

void WakeSignal::Signal()
{
    if (_fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(_fd, &one, sizeof one);
    (void)written;  // EAGAIN: the counter is full, so already readable
}

void WakeSignal::Clear()
{
    if (_fd < 0) return;
    uint64_t count = 0;
    ssize_t taken = read(_fd, &count, sizeof count);
    (void)taken;  // EAGAIN: nothing was signalled
}

}  // namespace AsyncNet
