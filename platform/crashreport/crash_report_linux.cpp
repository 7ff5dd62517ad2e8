// Linux: there is no kit to send reports to, so the report goes to the
// main log: the extra values and a back-trace, written by the terminate
// handler that an uncaught exception reaches.
#include "crashreport/crash_report.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "system/cxlog.h"

namespace {

// `g_lock` guards `Values()`: written at start-up, read by the report.
std::mutex g_lock;
std::map<std::string, std::string>& Values()
{
    static std::map<std::string, std::string> values;
    return values;
}

[[noreturn]] void Report()
{
    std::string what = "unknown";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    CXLogFatal("crash report: uncaught exception: %s", what.c_str());
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& kv : Values()) CXLogFatal("crash report: %s=%s", kv.first.c_str(), kv.second.c_str());
    }
    void* frames[64];
    int count = backtrace(frames, 64);
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) CXLogFatal("crash report: #%d %s", i, symbols[i]);
        free(symbols);
    }
    CXLogShutdown();
    std::abort();
}

void SystemStart(const char* appKey)
{
    std::set_terminate(Report);
    CXLogInfo("crash report: started %s", *appKey != '\0' ? "with the app key" : "without an app key");
}

void SystemSetValue(const char* key, const char* value)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Values()[key] = value;
    }
    CXLogInfo("crash report: %s=%s", key, value);
}

}  // namespace

void CrashReportSystemDriverInit(CrashReportDriver* driver)
{
    driver->start = SystemStart;
    driver->setValue = SystemSetValue;
}
