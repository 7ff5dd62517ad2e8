// The desktop's own services the client hands host requests to: the
// default opener for web addresses and folders, and the clipboard. The
// callers have checked what they pass (scheme, folder below the working
// folder); this layer only hands it on, never through a shell.
//
// Any thread may call these. The driver is swapped only while no call
// runs (tests set theirs before the code under test starts).
#pragma once

#include <cstdint>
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

// Every entry is optional: an opener left unset starts nothing (false), a
// clipboard left unset drops the text.
struct DesktopBridgeDriver {
    // Start the desktop's opener; false when it could not start. For each
    // opener started the driver calls DesktopBridgeOpenerEnded once, when
    // it has ended (from any thread, even before the start call returns).
    bool (*openUrl)(const char* url) = nullptr;
    bool (*openPath)(const char* absolutePath) = nullptr;
    void (*setClipboard)(const char* utf8) = nullptr;
};

// Fills the system's entries by name; each system's file
// (desktop_bridge_posix.cpp where the system has none of its own) defines
// it.
void DesktopBridgeSystemDriverInit(DesktopBridgeDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install a recording fake
// (desktopbridge/desktop_bridge_fake.h).
void DesktopBridgeSetDriver(DesktopBridgeDriver* driver);

// For drivers: one opener the driver started has ended.
void DesktopBridgeOpenerEnded();

// The pace's clock, in milliseconds that never go back. Setting one (null
// puts the steady clock back) starts the pace over with a whole burst;
// tests script it while no request runs.
typedef int64_t (*DesktopBridgeClock)();
void DesktopBridgeSetClock(DesktopBridgeClock clock);

// Starts the desktop's opener on the URL or path; false when it could not
// be started or was refused (the limits above).
bool DesktopBridgeOpenUrl(const char* url);
bool DesktopBridgeOpenPath(const char* absolutePath);
// Puts the UTF-8 text on the clipboard (on the main thread, where the
// window system wants it).
void DesktopBridgeSetClipboard(const char* utf8);

// How much of a command's output is read (its caller logs it as one line).
// Past it the output is closed, so a command that goes on writing ends by
// its broken pipe, and one line says the rest was left out.
constexpr int DESKTOP_BRIDGE_COMMAND_OUTPUT_MAX = 64 * 1024;

// Runs the command with "/bin/bash -c" and returns its standard output,
// read to the end or the limit above, once it has ended: false when bash
// could not start. The command runs as given, so no text from the host may
// ever reach it.
bool DesktopBridgeRunShellCommand(const char* command, std::string* output);
