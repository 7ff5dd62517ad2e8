// Owning System classes over the library's threads and reader/writer
// locks: construction throws System::SystemError on failure, destruction
// releases.
#ifndef REDOREZ_SYSTEM_THREAD_H
#define REDOREZ_SYSTEM_THREAD_H

#include "system/iassert.h"
#include "system/ithread.h"
#include "system/system_error.h"

#include <errno.h>

#include <string>

namespace System {

//---------------------------------------------------------------------
// ReadWriteLock: writer-preferring, not recursive.
//---------------------------------------------------------------------
class ReadWriteLock {
public:
    ReadWriteLock() : _rwlock(iposix_rwlock_new())
    {
        if (_rwlock == nullptr)
            throw SystemError("create ReadWriteLock failed", SYSTEM_ERROR_RWLOCK_CREATE, __LINE__, __FILE__);
    }
    virtual ~ReadWriteLock() { iposix_rwlock_delete(_rwlock); }

    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    void read_lock() { iposix_rwlock_r_lock(_rwlock); }
    void read_unlock() { iposix_rwlock_r_unlock(_rwlock); }
    void write_lock() { iposix_rwlock_w_lock(_rwlock); }
    void write_unlock() { iposix_rwlock_w_unlock(_rwlock); }

private:
    iposix_rwlock* _rwlock;
};

//---------------------------------------------------------------------
// Thread: the procedure is called again and again while it returns
// non-zero and the thread is not told to stop. Created stopped; must be
// stopped and joined before it is destroyed.
//---------------------------------------------------------------------
class Thread {
public:
    typedef int (*Procedure)(void* argument);

    Thread(Procedure procedure, void* argument, const char* name = nullptr)
        : _thread(iposix_thread_new(procedure, argument, name)), _name(name ? name : "NonameThread")
    {
        if (_thread == nullptr)
            throw SystemError("create Thread failed", SYSTEM_ERROR_THREAD_CREATE, __LINE__, __FILE__);
    }

    virtual ~Thread()
    {
        if (is_running()) IASSERT_FAIL("redorez/system/system", "! is_running()");
        iposix_thread_delete(_thread);
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start()
    {
        if (iposix_thread_start(_thread) != 0) {
            int error = errno;
            std::string text = "start thread(" + _name.substr(0, 100) + ") failed errno=" + std::to_string(error);
            throw SystemError(text.c_str(), SYSTEM_ERROR_THREAD_START, __LINE__, __FILE__);
        }
    }

    int join(long millisec = -1) { return iposix_thread_join(_thread, millisec); }
    void stop() { iposix_thread_stop(_thread); }
    void set_signal(int sig) { iposix_thread_set_signal(_thread, sig); }
    int get_signal() { return iposix_thread_get_signal(_thread); }
    bool is_running() const { return iposix_thread_is_running(_thread) != 0; }
    const char* name() const { return iposix_thread_get_name(_thread); }

private:
    iposix_thread* _thread;
    std::string _name;  // the whole name, for the start-failure text
};

}  // namespace System

#endif
