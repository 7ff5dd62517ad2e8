// Recording fake of the desktop bridge for tests: installs itself as the
// driver and keeps every request, opening and copying nothing.
//
// Calls may come from any thread: `lock` guards the three lists.
#pragma once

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

    // Installs the fake with empty lists.
    void install()
    {
        clear();
        static const DesktopBridgeDriver driver = [] {
            DesktopBridgeDriver entries;
            entries.openUrl = [](const char* url) { return instance().add(&DesktopBridgeFake::urls, url); };
            entries.openPath = [](const char* path) { return instance().add(&DesktopBridgeFake::paths, path); };
            entries.setClipboard = [](const char* text) { instance().add(&DesktopBridgeFake::clipboard, text); };
            return entries;
        }();
        DesktopBridgeSetDriver(&driver);
    }
    void uninstall() { DesktopBridgeSetDriver(nullptr); }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        urls.clear();
        paths.clear();
        clipboard.clear();
    }
    std::vector<std::string> get(std::vector<std::string> DesktopBridgeFake::*list)
    {
        std::lock_guard<std::mutex> guard(lock);
        return this->*list;
    }

    std::mutex lock;
    std::vector<std::string> urls;
    std::vector<std::string> paths;
    std::vector<std::string> clipboard;

private:
    bool add(std::vector<std::string> DesktopBridgeFake::*list, const char* text)
    {
        std::lock_guard<std::mutex> guard(lock);
        (this->*list).push_back(text);
        return true;
    }
};
