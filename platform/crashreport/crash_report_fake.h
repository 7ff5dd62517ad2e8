// Recording fake of the crash-reporting kit for tests: installs itself as
// the driver and keeps the key it was started with and every value.
//
// `lock` guards every member.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "crashreport/crash_report.h"

struct CrashReportFake {
    static CrashReportFake& instance()
    {
        static CrashReportFake fake;
        return fake;
    }

    void install()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            started = false;
            appKey.clear();
            values.clear();
        }
        static CrashReportDriver driver = [] {
            CrashReportDriver entries;
            entries.start = [](const char* key) {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().started = true;
                instance().appKey = key;
            };
            entries.setValue = [](const char* key, const char* value) {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().values[key] = value;
            };
            return entries;
        }();
        CrashReportSetDriver(&driver);
    }
    void uninstall() { CrashReportSetDriver(nullptr); }

    std::mutex lock;
    bool started = false;
    std::string appKey;
    std::map<std::string, std::string> values;
};
