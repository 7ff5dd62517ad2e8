// The System class over the library's select notifier.
#ifndef REDOREZ_SYSTEM_SYSTEM_NOTIFY_H
#define REDOREZ_SYSTEM_SYSTEM_NOTIFY_H

#include "system/inetsock.h"
#include "system/itoolbox.h"

namespace System {

//---------------------------------------------------------------------
// SelectNotify: a wait on many descriptors that another thread can cut
// short. When the wake-up pipe cannot be had, waits still watch the
// descriptors (only the early wake is lost) and wake reports -1.
//---------------------------------------------------------------------
class SelectNotify {
public:
    SelectNotify() : _sn(select_notify_new()) {}
    virtual ~SelectNotify()
    {
        if (_sn) select_notify_delete(_sn);
    }

    SelectNotify(const SelectNotify&) = delete;
    SelectNotify& operator=(const SelectNotify&) = delete;

    int wait(const int* fds, const int* event, int* revent, int count, long millisec)
    {
        if (_sn == nullptr) return isocket_poll_many(fds, event, revent, count, millisec);
        return select_notify_wait(_sn, fds, event, revent, count, millisec);
    }

    int wake() { return _sn ? select_notify_wake(_sn) : -1; }

    bool valid() const { return _sn != nullptr; }

private:
    select_notify* _sn;
};

}  // namespace System

#endif
