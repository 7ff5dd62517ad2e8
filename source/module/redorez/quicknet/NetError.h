// Exception of the QuickNet packet buffers and session table: source file,
// line, numeric code and message, formatted "%s:%d: error(%d): %s" and
// written to standard error when it is built.
#ifndef REDOREZ_QUICKNET_NETERROR_H
#define REDOREZ_QUICKNET_NETERROR_H

#include <exception>

namespace QuickNet {

class NetError : public std::exception {
public:
    NetError(const char* text, int code, int line, const char* file);
    NetError(const NetError& other);
    NetError& operator=(const NetError& other) = delete;
    virtual ~NetError();

    const char* what() const noexcept override { return _message ? _message : ""; }
    int code() const { return _code; }
    int line() const { return _line; }
    const char* file() const { return _file; }

private:
    const char* _file;
    char* _message;
    int _code;
    int _line;
};

}  // namespace QuickNet

#define QUICKNET_THROW(text, code, file) throw QuickNet::NetError((text), (code), __LINE__, (file))

#endif
