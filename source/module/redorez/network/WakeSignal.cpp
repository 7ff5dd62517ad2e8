#include "network/WakeSignal.h"

#include "system/iplatform.h"

namespace AsyncNet {

// Non-blocking: a Signal never stalls its sender, and a signal that could
// not grow is readable already.
WakeSignal::WakeSignal() { iplatform_wake_open(_fds); }

WakeSignal::~WakeSignal() { iplatform_wake_close(_fds); }

void WakeSignal::Signal()
{
    if (_fds[1] >= 0) iplatform_wake_raise(_fds[1]);
}

void WakeSignal::Clear()
{
    if (_fds[0] >= 0) iplatform_wake_clear(_fds[0]);
}

}  // namespace AsyncNet
