// Collects the control channel's log lines for the tests.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "control/channel/ctrl_log.h"

// The lines and their mutex are function-local statics, so every instance and the static Clear,
// Take and Count share one list; Sink may run on any thread that logs.
class LogCapture {
public:
    LogCapture()
    {
        Clear();
        // Clearing first means a new capture never sees lines from an earlier one; the destructor
        // installs null again.
        ctrl_set_log_function(&LogCapture::Sink);
    }
    ~LogCapture() { ctrl_set_log_function(nullptr); }

    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().clear();
    }
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<std::string> out;
        // Swapping leaves the list empty, so each line is returned by one Take only.
        out.swap(Lines());
        return out;
    }
    static int Count(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(Lock());
        return int(std::count(Lines().begin(), Lines().end(), line));
    }

private:
    static void Sink(const char* format, ...)
    {
        // vsnprintf cuts a longer line to 2047 characters plus the terminator.
        char line[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(Lock());
        Lines().push_back(line);
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
};
