// The exception of the System wrappers.
#ifndef REDOREZ_SYSTEM_SYSTEM_ERROR_H
#define REDOREZ_SYSTEM_SYSTEM_ERROR_H

#include <stdio.h>
#include <string.h>

#include <utility>

namespace System {

// Codes of the System classes; callers and logs tell failures apart by
// them, so a value never changes meaning.
enum SystemErrorCode {
    SYSTEM_ERROR_RWLOCK_CREATE = 10002,   // ReadWriteLock constructor
    SYSTEM_ERROR_THREAD_CREATE = 10003,   // Thread constructor
    SYSTEM_ERROR_THREAD_START = 10004,    // Thread::start
    SYSTEM_ERROR_MEMNODE_CREATE = 10006,  // MemNode constructor
    SYSTEM_ERROR_MEMNODE_INDEX = 90001,   // MemNode::node
};

//---------------------------------------------------------------------
// SystemError: a system object could not be made or an index was wrong.
// The formatted line reaches standard error when the error is built.
//---------------------------------------------------------------------
class SystemError {
public:
    SystemError(const char* message, int code, int line, const char* file) : m_file(file), m_code(code), m_line(line)
    {
        size_t need = (message ? strlen(message) : 0) + 2048;
        m_text = new char[need];
        snprintf(m_text, need, "%s:%d: error(%d): %s", file ? file : "(null)", line, code,
                 message ? message : "(null)");
        fprintf(stderr, "%s\n", m_text);
        fflush(stderr);
    }

    SystemError(const SystemError& other) : m_file(other.m_file), m_code(other.m_code), m_line(other.m_line)
    {
        size_t n = strlen(other.m_text) + 1;
        m_text = new char[n];
        memcpy(m_text, other.m_text, n);
    }

    SystemError& operator=(const SystemError& other)
    {
        if (this != &other) {
            SystemError copy(other);
            std::swap(m_text, copy.m_text);
            m_file = other.m_file;
            m_code = other.m_code;
            m_line = other.m_line;
        }
        return *this;
    }

    virtual ~SystemError() { delete[] m_text; }

    const char* what() const { return m_text; }
    int code() const { return m_code; }
    int line() const { return m_line; }
    const char* file() const { return m_file; }

private:
    const char* m_file;
    char* m_text;
    int m_code;
    int m_line;
};

}  // namespace System

#endif
