// Recording fake of the desktop bridge for tests: installs itself as the
// driver and keeps every request, opening and copying nothing. Its openers
// end at once unless held, and the pace runs on the fake's clock, which
// only `advance` moves: the limits of desktop_bridge.h hold for it as for
// the system's driver.
//
// Calls may come from any thread: `lock` guards the three lists, `held`
// and `running`; `nowMs` is atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktopbridge/desktop_bridge.h"

struct DesktopBridgeFake {
    static DesktopBridgeFake& instance()
    {
        static DesktopBridgeFake fake;
        return fake;
    }

    // Installs the fake with empty lists, its openers ended and a fresh pace.
    void install()
    {
        clear();
        static DesktopBridgeDriver driver = [] {
            DesktopBridgeDriver entries;
            entries.openUrl = [](const char* url) { return instance().start(&DesktopBridgeFake::urls, url); };
            entries.openPath = [](const char* path) { return instance().start(&DesktopBridgeFake::paths, path); };
            entries.setClipboard = [](const char* text) { instance().add(&DesktopBridgeFake::clipboard, text); };
            return entries;
        }();
        DesktopBridgeSetDriver(&driver);
    }
    void uninstall()
    {
        DesktopBridgeSetDriver(nullptr);
        DesktopBridgeSetClock(nullptr);
    }
    // Empty lists, every held opener ended, openers end at once again and
    // the pace starts over with a whole burst.
    void clear()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            urls.clear();
            paths.clear();
            clipboard.clear();
            held = false;
        }
        endOpeners();
        DesktopBridgeSetClock([] { return instance().nowMs.load(); });
    }
    std::vector<std::string> get(std::vector<std::string> DesktopBridgeFake::*list)
    {
        std::lock_guard<std::mutex> guard(lock);
        return this->*list;
    }

    // Openers from now on run until endOpeners.
    void hold()
    {
        std::lock_guard<std::mutex> guard(lock);
        held = true;
    }
    // Ends up to `count` held openers (all of them by default).
    void endOpeners(int count = -1)
    {
        int ending = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            ending = count < 0 || count > running ? running : count;
            running -= ending;
        }
        for (; ending > 0; ending--) DesktopBridgeOpenerEnded();
    }
    void advance(int64_t ms) { nowMs += ms; }

    std::mutex lock;
    std::vector<std::string> urls;
    std::vector<std::string> paths;
    std::vector<std::string> clipboard;
    bool held = false;
    int running = 0;  // held openers not ended yet
    std::atomic<int64_t> nowMs{0};

private:
    void add(std::vector<std::string> DesktopBridgeFake::*list, const char* text)
    {
        std::lock_guard<std::mutex> guard(lock);
        (this->*list).push_back(text);
    }
    bool start(std::vector<std::string> DesktopBridgeFake::*list, const char* text)
    {
        bool ends = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            (this->*list).push_back(text);
            ends = !held;
            if (held) running++;
        }
        if (ends) DesktopBridgeOpenerEnded();
        return true;
    }
};
