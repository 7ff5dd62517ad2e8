// The mutex of the class layers.
#ifndef REDOREZ_SYSTEM_CRITICAL_SECTION_H
#define REDOREZ_SYSTEM_CRITICAL_SECTION_H

#include <pthread.h>

namespace System {

//---------------------------------------------------------------------
// CriticalSection: the non-recursive mutex of the class layers. Meets
// BasicLockable, so std::lock_guard<System::CriticalSection> holds it.
//---------------------------------------------------------------------
class CriticalSection {
public:
    CriticalSection() { pthread_mutex_init(&_mutex, nullptr); }
    virtual ~CriticalSection() { pthread_mutex_destroy(&_mutex); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    void unlock() { pthread_mutex_unlock(&_mutex); }

private:
    pthread_mutex_t _mutex;
};

}  // namespace System

#endif
