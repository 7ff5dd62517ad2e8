// The desktop's own services the client hands host requests to: the
// default opener for web addresses and folders, and the clipboard. The
// callers have checked what they pass (scheme, folder below the working
// folder); this layer only hands it on, never through a shell.
//
// Any thread may call these. The driver is swapped only while no call
// runs (tests set theirs before the code under test starts).
#pragma once

#include <string>

// The system's opener is a process per request, and the host decides how
// many requests come: at most DESKTOP_BRIDGE_MAX_OPENERS run at once, and
// past a burst of DESKTOP_BRIDGE_OPEN_BURST one more is started each
// DESKTOP_BRIDGE_OPEN_INTERVAL_MS. A request past either is refused (false):
// the first of a run of refusals is logged, the rest are counted and the
// count logged when a request is admitted again.
//
// The desktop opens a page or a folder in a moment; a few at once cover
// any game's use.
constexpr int DESKTOP_BRIDGE_MAX_OPENERS = 4;
// What a player may ask for in a row (a page and its folder, say) ...
constexpr int DESKTOP_BRIDGE_OPEN_BURST = 4;
// ... and the pace after it: no game opens pages faster.
constexpr int DESKTOP_BRIDGE_OPEN_INTERVAL_MS = 2000;

struct DesktopBridgeDriver {
    bool (*openUrl)(const char* url) = nullptr;
    bool (*openPath)(const char* absolutePath) = nullptr;
    void (*setClipboard)(const char* utf8) = nullptr;
};

// Replaces the system's driver (null puts it back); tests install a
// recording fake (desktopbridge/desktop_bridge_fake.h).
void DesktopBridgeSetDriver(const DesktopBridgeDriver* driver);

// Starts the desktop's opener on the URL or path; false when it could not
// be started.
bool DesktopBridgeOpenUrl(const char* url);
bool DesktopBridgeOpenPath(const char* absolutePath);
// Puts the UTF-8 text on the clipboard (on the main thread, where the
// window system wants it).
void DesktopBridgeSetClipboard(const char* utf8);

// Runs the command with "/bin/bash -c" and returns its standard output,
// read to the end, once it has ended: false when bash could not start. The
// command runs as given, so no text from the host may ever reach it.
bool DesktopBridgeRunShellCommand(const char* command, std::string* output);
