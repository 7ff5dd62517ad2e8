// The desktop's own services the client hands host requests to: the
// default opener for web addresses and folders, and the clipboard. The
// callers have checked what they pass (scheme, folder below the working
// folder); this layer only hands it on, never through a shell.
//
// Any thread may call these. The driver is swapped only while no call
// runs (tests set theirs before the code under test starts).
#pragma once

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
