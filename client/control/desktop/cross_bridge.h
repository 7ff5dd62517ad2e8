// The desktop functions the control channel calls: opening a web address or
// a folder, the clipboard, GB 18030 text, folder creation, text input as
// UTF-16 units, and the overlay dialogs. Host texts reach the desktop only
// through here, so the checks on them live here: only http and https
// addresses are opened, and only folders below the working folder are made
// and opened.
//
// The overlay dialogs (toast, floating panel, exit and save alerts) are
// drawn by the overlay library, a layer above this one: it installs its
// functions in CrossDialogHooks. The dialog calls copy their arguments and
// post the work to the main thread; a dialog asked for while there is no
// window (or for a window that is gone by then) is not shown. The import
// panel is the desktop's file picker (filepicker/file_picker.h).
//
// Any thread may call these. The input-blocked flag they clear is
// control/channel/input_block.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/message/ctrl_host_msg.h"

// The window dialogs attach to: the main SDL window, or null before it
// exists.
void* GetCocoaWindow();

// One type-7 message per UTF-16 code unit of the UTF-8 text, in order; a
// text that is not UTF-8 sends nothing (logged).
void CrossSendTextInput(const char* utf8);

// Opens the URL with the desktop's opener when its scheme is http or https
// (any case); anything else is refused and logged. True when opened.
bool CrossOpenSystemBrowser(const char* url);

// The first length - 1 bytes of GB 18030 text (length counts a closing
// NUL; 0 or 1 give an empty text) onto the clipboard as UTF-8. Undecodable
// text is logged and dropped.
void CrossSetClipboardText(const char* gb18030, size_t length);

// A path is relative and safe when it splits on '\\' and '/' into
// components none of which is empty, "." or "..", and it does not start
// with a drive ("C:").
bool CrossIsSafeRelativePath(const std::string& path);

// Makes every folder of the GB 18030 relative path below the working
// folder, the last component too (mode 0700): 0 when the last was created,
// -1 when it existed, a prefix could not be made, the path does not decode
// or is not a safe relative path. A null path returns 0.
int mkdir_recursive(const char* gb18030Path);
// The same for a UTF-8 path.
int mkdir_recursive_utf8(const std::string& path);

// Opens the folder at the UTF-8 path (separators '\\' or '/', leading ones
// ignored) below the working folder with the desktop's opener: only an
// existing directory that resolves inside the working folder. True when
// opened.
bool CrossOpenBundlePath(const char* utf8Path);

// The overlay's dialog functions. Called on the main thread only, with
// texts that live for the call; the window is the current main window.
// Unset entries do nothing. The update entries do nothing while no
// floating panel is shown.
struct CrossDialogHooks {
    void (*showToast)(void* window, const char* text, const char* buttonTitle, void (*confirm)(int), int level,
                      bool showRadioBox) = nullptr;
    void (*showSuspension)(void* window, void (*recharge)(), void (*quality)(int), int defaultSlot) = nullptr;
    void (*updateServerAreaName)(const char* text) = nullptr;
    void (*updateDelay)(int ms) = nullptr;
    void (*updateBalance)(int balance) = nullptr;
    // The alert keeps the offer; its OK hands it to CrossSaveToUserData.
    void (*showSaveAlert)(void* window, std::shared_ptr<const ctrl_host_picture> offer) = nullptr;
    void (*showExitAlert)(void* window) = nullptr;
};
// Installed by the start-up (and tests) before any dialog is asked for;
// any thread. The table is copied in and out under one mutex of its own;
// the posted dialog tasks read it on the main thread.
void CrossSetDialogHooks(const CrossDialogHooks& hooks);

// Null text removes every toast; otherwise a toast of the level replaces
// toasts of lower or equal level and is dropped under a higher one.
void CrossShowToast(void* window, const char* text, const char* buttonTitle, void (*confirm)(int), int level,
                    bool showRadioBox);
// The floating panel, once per window.
void CrossShowSuspension(void* window, void (*recharge)(), void (*quality)(int), int defaultSlot);
// The floating panel's texts; posted to the main thread like the dialogs.
void CrossUpdateServerAreaName(const char* text);
void CrossUpdateDelay(int ms);
void CrossUpdateBalance(int balance);
// The leave-the-game alert: OK clears the run flag.
void CrossShowExitAlert(void* window);
// The save-picture alert for a type-30 offer as the host-message reader
// parsed it. Each alert keeps its own copy of the offer and hands it to
// CrossSaveToUserData on OK: later offers never change what an alert
// saves.
void CrossShowSaveAlert(void* window, const ctrl_host_picture& offer);

// Picture offers (see control/files/picture_download.h), as the
// host-message reader parsed them. Both take the local folder from the
// offer's folder text (it must start with "userdata\\"; the title folder
// goes after it), copy what they need and hand the download to the
// download worker; a refused offer (bad texts, or the worker's queue full)
// is logged and dropped.
// The save alert's OK: the alert passes the offer it captured when it was
// shown (type 30), so a later offer cannot change what this one saves.
// Clears the input-blocked flag.
void CrossSaveToUserData(const ctrl_host_picture& offer);
// Type 34: downloads without asking; the remote path is standard Base64
// of GB 18030.
void CrossDownloadPicture(const ctrl_host_picture& offer);

// Registers SystemNotificationObserver for sleep and wake (the main
// thread, when the window is made).
void CrossRegisterSleepWake();
// Starts the network monitor: a reachable status tells the network-change
// registry, from the second such report on (the first only arms it); a
// not-reachable status is ignored.
void CrossStartNetworkMonitor();
// IPv4 address text of the interface "en0" (the last of several), or
// "error".
std::string CrossGetEn0Address();
// Starts the crash report with the configuration's "crash-report-app-key"
// and hands it "DeviceIp", "DeviceName" and "OSVersion".
void CrossInitDeviceInfo();
// Ends the process with an uncaught range error (a crash-report test).
void CrossTestCrash();
// Runs the command with "/bin/bash -c", reads its standard output to the
// end and logs it as "cmd execute result:<output>" to the system log
// (syslog) and standard error, where the macOS system log call writes.
// Nothing in the client calls it, and nothing may with a text that came
// from the host: it runs whatever it is given.
void CrossRunShellCommand(const char* utf8Command);
