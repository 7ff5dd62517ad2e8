// The core's log lines while a test runs: a sink for setCoreLogFunction
// that keeps each formatted line. Any thread may log; the lines are kept
// under a mutex and the test reads a copy.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_platform.h"

namespace corelog {

inline std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

// Guarded by Lock().
inline std::vector<std::string>& Kept()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void Sink(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(Lock());
    Kept().push_back(line);
}

// Forgets the lines kept so far and keeps the core's from now on.
inline void Start()
{
    {
        std::lock_guard<std::mutex> guard(Lock());
        Kept().clear();
    }
    setCoreLogFunction(Sink);
}

// The core is silent again.
inline void Stop() { setCoreLogFunction(nullptr); }

inline std::vector<std::string> Lines()
{
    std::lock_guard<std::mutex> guard(Lock());
    return Kept();
}

// How many lines hold the part.
inline int Count(const std::string& part)
{
    int n = 0;
    for (const auto& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace corelog
