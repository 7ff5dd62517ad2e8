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
// panel is still a logged no-op.
//
// Any thread may call these; the input-blocked flag is an atomic byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Set while the pointer is over an overlay view or the import panel is
// open; mouse input is then not forwarded.
bool CrossInputBlocked();
void CrossSetInputBlocked(bool blocked);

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

// GB 18030 to UTF-8 (glibc iconv); nothing when the bytes do not decode.
std::optional<std::string> CrossGbkToUtf8(const char* gb18030, size_t length);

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

// The first 721 bytes of a type-30 (save picture) message, zero-filled
// when the message is shorter.
constexpr size_t kCrossSaveCopySize = 721;
using CrossSaveCopy = std::array<uint8_t, kCrossSaveCopySize>;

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
    // The alert keeps the copy; its OK hands it to CrossSaveAlertConfirmed.
    void (*showSaveAlert)(void* window, std::shared_ptr<const CrossSaveCopy> message) = nullptr;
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
// The save-picture alert. Each alert keeps its own copy of the message:
// the caller's buffer (the transport's) and later messages never change
// what an alert saves.
void CrossShowSaveAlert(void* window, const uint8_t* message, size_t length);
// OK of a save alert, on the main thread: the alert's copy becomes the
// save-picture copy (only here, so a download started from it is never
// overwritten by a later message), then CrossSaveToUserData runs.
void CrossSaveAlertConfirmed(const CrossSaveCopy& message);
// The save-picture copy CrossSaveToUserData reads; main thread.
const CrossSaveCopy& CrossSavePictureCopy();
// Starts the download of the save-picture copy into the user's folder
// (the file bridge's). Main thread.
void CrossSaveToUserData();
void CrossDownloadPicture(const uint8_t* message, size_t length);
void CrossRegisterSleepWake();
// Ends the process with an uncaught range error (a crash-report test).
void CrossTestCrash();
