// The streaming client's process-wide main logger: printf-style level
// functions, a daily folder of log files, coloured console echo.
#pragma once

#include <cstdarg>

// Level bits (also the bits of the level mask).
enum CXLogLevel {
    CXLOG_DEBUG = 1,
    CXLOG_PERF = 2,
    CXLOG_INFO = 4,
    CXLOG_NOTICE = 8,
    CXLOG_WARN = 16,
    CXLOG_ERROR = 32,
    CXLOG_FATAL = 64,
    CXLOG_EXT = 128,
};

bool CXLogInit(const char* folder, const char* name, int levelMask, int mode);
void CXLogShutdown();
void CXLogDisable();

void CXLogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogPerf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CXLogExt(int channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void CXLogInfoV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void CXLogTimeBegin();
void CXLogTimeEnd(const char* label);
