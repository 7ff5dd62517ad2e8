// Interim console-only logger so that the layers above link; the file-backed
// logger with its flush thread replaces it.
#include "cxlog.h"

#include <cstdio>

namespace {
bool g_disabled = false;

void emit(const char* word, const char* format, va_list args)
{
    if (g_disabled) return;
    std::fprintf(stderr, "[%s ", word);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}
}  // namespace

bool CXLogInit(const char*, const char*, int, int) { g_disabled = false; return false; }
void CXLogShutdown() {}
void CXLogDisable() { g_disabled = true; }

#define CG_LEVEL_FN(fn, word)                  \
    void fn(const char* format, ...)           \
    {                                          \
        va_list args;                          \
        va_start(args, format);                \
        emit(word, format, args);              \
        va_end(args);                          \
    }
CG_LEVEL_FN(CXLogDebug, "DEBUG]")
CG_LEVEL_FN(CXLogPerf, "PERF]")
CG_LEVEL_FN(CXLogInfo, "INFO]")
CG_LEVEL_FN(CXLogNotice, "NOTIC]")
CG_LEVEL_FN(CXLogWarn, "WARN]")
CG_LEVEL_FN(CXLogError, "ERROR]")
CG_LEVEL_FN(CXLogFatal, "FATAL]")
#undef CG_LEVEL_FN

void CXLogExt(int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    emit("EXT]", format, args);
    va_end(args);
}

void CXLogInfoV(const char* format, va_list args) { emit("INFO]", format, args); }
void CXLogTimeBegin() {}
void CXLogTimeEnd(const char*) {}
