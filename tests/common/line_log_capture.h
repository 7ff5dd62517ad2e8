// The lines a printf-style log hook receives while a test runs: LogCapture
// installs its sink through the hook's setter (setCoreLogFunction for the
// session's log, ctrl_set_log_function for the control channel's) and
// takes it out again when it goes. Any thread may log; the lines are kept
// under a mutex and the test reads a copy or takes them.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    using Sink = void (*)(const char* format, ...);
    using Setter = void (*)(Sink sink);

    // Forgets the lines kept so far and keeps the hook's from now on.
    explicit LogCapture(Setter install) : install_(install)
    {
        Clear();
        install_(&LogCapture::Keep);
    }
    // The hook is silent again.
    ~LogCapture() { install_(nullptr); }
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
