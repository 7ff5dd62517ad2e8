// Linux: "xdg-open" started directly with an argument vector (no shell
// sees the text), reaped by a small detached thread; the clipboard through
// SDL on the main thread.
#include "desktopbridge/desktop_bridge.h"

#include <SDL.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

#include "maindispatch/main_dispatch.h"

extern char** environ;

namespace {

bool SpawnOpener(const char* target)
{
    std::string arg0 = "xdg-open";
    std::string arg1 = target;
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

void SystemSetClipboard(const char* utf8)
{
    std::string copy = utf8;
    // Only the last text matters: a newer one replaces a waiting one.
    MainDispatchLatest(MAIN_DISPATCH_CLIPBOARD, [copy] { SDL_SetClipboardText(copy.c_str()); });
}

const DesktopBridgeDriver kSystemDriver = {SpawnOpener, SpawnOpener, SystemSetClipboard};
std::atomic<const DesktopBridgeDriver*> g_driver{&kSystemDriver};

}  // namespace

void DesktopBridgeSetDriver(const DesktopBridgeDriver* driver)
{
    g_driver = driver != nullptr ? driver : &kSystemDriver;
}

bool DesktopBridgeOpenUrl(const char* url)
{
    const DesktopBridgeDriver* d = g_driver.load();
    return d->openUrl != nullptr && d->openUrl(url);
}

bool DesktopBridgeOpenPath(const char* absolutePath)
{
    const DesktopBridgeDriver* d = g_driver.load();
    return d->openPath != nullptr && d->openPath(absolutePath);
}

void DesktopBridgeSetClipboard(const char* utf8)
{
    const DesktopBridgeDriver* d = g_driver.load();
    if (d->setClipboard != nullptr) d->setClipboard(utf8);
}
