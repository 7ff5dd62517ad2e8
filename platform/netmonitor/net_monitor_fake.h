// Scripted fake of the network monitor for tests: installs itself as the
// driver; `report` hands a status to the callback the monitor was started
// with, on the caller's thread.
//
// `lock` guards `callback` and `running`; report runs the callback outside
// it, so a callback may stop the monitor.
#pragma once

#include <mutex>

#include "netmonitor/net_monitor.h"

struct NetMonitorFake {
    static NetMonitorFake& instance()
    {
        static NetMonitorFake fake;
        return fake;
    }

    void install()
    {
        static NetMonitorDriver driver = [] {
            NetMonitorDriver entries;
            entries.start = [](NetMonitorCallback callback) {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().callback = callback;
                instance().running = true;
                return true;
            };
            entries.stop = [] {
                std::lock_guard<std::mutex> guard(instance().lock);
                instance().callback = nullptr;
                instance().running = false;
            };
            return entries;
        }();
        NetMonitorSetDriver(&driver);
    }
    void uninstall() { NetMonitorSetDriver(nullptr); }

    // False when the monitor is not started.
    bool report(int status)
    {
        NetMonitorCallback cb;
        {
            std::lock_guard<std::mutex> guard(lock);
            cb = callback;
        }
        if (cb == nullptr) return false;
        cb(status);
        return true;
    }
    bool isRunning()
    {
        std::lock_guard<std::mutex> guard(lock);
        return running;
    }

    std::mutex lock;
    NetMonitorCallback callback = nullptr;
    bool running = false;
};
