/*
 * Formats the message into memory from imem_alloc, prints it to standard error at once and frees
 * it in the destructor. A copy gets its own message, so each instance frees only its own.
 */
#include "quicknet/NetError.h"

#include <stdio.h>
#include <string.h>

#include "system/imembase.h"

namespace QuickNet {

NetError::NetError(const char* text, int code, int line, const char* file)
    : _file(file ? file : ""), _message(nullptr), _code(code), _line(line)
{
    // The 2048 spare bytes hold the file name, the numbers and the fixed text; snprintf cuts
    // anything longer, and a failed allocation leaves what() empty.
    size_t size = (text ? strlen(text) : 0) + 2048;
    _message = (char*)imem_alloc(size);
    if (_message != nullptr) {
        snprintf(_message, size, "%s:%d: error(%d): %s", _file, line, code, text ? text : "");
        fprintf(stderr, "%s\n", _message);
        fflush(stderr);
    }
}

NetError::NetError(const NetError& other)
    : std::exception(other), _file(other._file), _message(nullptr), _code(other._code), _line(other._line)
{
    if (other._message != nullptr) {
        size_t size = strlen(other._message) + 1;
        _message = (char*)imem_alloc(size);
        if (_message != nullptr) memcpy(_message, other._message, size);
    }
}

NetError::~NetError()
{
    if (_message != nullptr) imem_free(_message);
}

}  // namespace QuickNet
