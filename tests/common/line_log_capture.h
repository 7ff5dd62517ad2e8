// The lines a printf-style log hook receives while a test runs: LogCapture
// installs its sink through the hook's setter (setCoreLogFunction for the
// session's log, ctrl_set_log_function for the control channel's) and
// takes it out again when it goes. Any thread may log; the lines are kept
// under a mutex and the test reads a copy or takes them. While it lives,
// every line reaches it: the bound on host-caused lines a second
// (system/log_limit.h) sees a second pass between any two lines; that
// bound's own tests set its clock themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "system/log_limit.h"

class LogCapture {
public:
    using Sink = void (*)(const char* format, ...);
    using Setter = void (*)(Sink sink);

    // Forgets the lines kept so far and keeps the hook's from now on.
    explicit LogCapture(Setter install) : install_(install)
    {
        Clear();
        LogLimitReset();
        LogLimitSetClock(&LogCapture::EverySecond);
        install_(&LogCapture::Keep);
    }
    // The hook is silent again.
    ~LogCapture()
    {
        install_(nullptr);
        LogLimitSetClock(nullptr);
        LogLimitReset();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Lock());
        Kept().clear();
    }
    // The lines kept so far, forgotten here.
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<std::string> out;
        out.swap(Kept());
        return out;
    }
    // The lines kept so far, still kept.
    static std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(Lock());
        return Kept();
    }
    // How many lines are exactly this one.
    static int Count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(Lock());
        return int(std::count(Kept().begin(), Kept().end(), line));
    }
    // How many lines hold the part.
    static int CountContaining(const std::string& part)
    {
        int n = 0;
        for (const auto& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static void Keep(const char* format, ...)
    {
        char line[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(Lock());
        Kept().push_back(line);
    }
    // A clock a second on at each look.
    static int64_t EverySecond()
    {
        static std::atomic<int64_t> now{0};
        return now += 1000;
    }

    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    // Guarded by Lock().
    static std::vector<std::string>& Kept()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    Setter install_;
};
