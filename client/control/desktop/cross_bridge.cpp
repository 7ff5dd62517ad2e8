/*
 * Carries the control channel's requests out to the desktop and checks host-supplied text on the
 * way. Text input is decoded from UTF-8 and sent as one message per UTF-16 unit, and clipboard
 * text and folder paths are decoded from GB 18030. URLs and folder paths are screened before the
 * desktop bridge's opener sees them. Dialog requests copy their arguments and post a task to the
 * main thread; the task reads the hook table, copied under g_dialogHooksMutex, and is dropped if
 * the window has changed. Picture offers are checked, copied and queued for download, and the
 * remaining calls start the network monitor and the crash report.
 */
#include "control/desktop/cross_bridge.h"

#include <SDL.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/message/gb18030_text.h"
#include "control/files/file_bridge_paths.h"
#include "control/files/picture_download.h"
#include "control/channel/input_block.h"
#include "control/desktop/system_notification_observer.h"
#include "state/main_state.h"
#include "session/base/network_change.h"
#include "state/qx_config.h"
#include "crashreport/crash_report.h"
#include "desktopbridge/desktop_bridge.h"
#include "deviceinfo/device_info.h"
#include "maindispatch/main_dispatch.h"
#include "netmonitor/net_monitor.h"

namespace {

// Written by the start-up (or a test) while the main thread may read it.
std::mutex g_dialogHooksMutex;
CrossDialogHooks g_dialogHooks;

// Returns a copy, so a posted task calls the hooks without holding the mutex and a later
// CrossSetDialogHooks cannot change the table during a call.
CrossDialogHooks DialogHooks()
{
    std::lock_guard<std::mutex> lock(g_dialogHooksMutex);
    return g_dialogHooks;
}

// Null stays null instead of becoming an empty string, so a hook can still tell the two apart
// after the caller's buffer is gone.
std::optional<std::string> CopyText(const char* text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const char* TextOf(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Runs a dialog task on the main thread for the window the caller named,
// when that still is the main window; without a window nothing is shown.
// Any thread (the host's requests come on the control thread); the queue
// is bounded, so past its bound a dialog is dropped and counted there.
template <typename Task>
void PostForWindow(const char* name, void* window, Task task)
{
    if (window == nullptr) {
        ctrl_log("%s no window, not shown\n", name);
        return;
    }
    MainDispatchAsync([window, task]() {
        // Only pointers are compared, so a window replaced or destroyed since the post is never
        // touched.
        if (window != GetCocoaWindow()) return;
        task(DialogHooks());
    });
}

// Set by the first reachable report after the monitor starts.
std::atomic<bool> g_networkArmed{false};

// Decodes UTF-8 into code points; false on any malformed sequence,
// overlong form, surrogate or value above U+10FFFF.
bool DecodeUtf8(const unsigned char* s, size_t n, std::vector<uint32_t>* out)
{
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t len;
        // For example, "é" is C3 A9. C3 & 0xE0 is 0xC0, so cp starts at 0x03 with len 2. The loop
        // then gives 0x03<<6 | 0x29 = 0xE9, which passes the minimum of 0x80.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A lead byte whose sequence would run past the end of the text is rejected.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Indexed by length. The overlong pair C0 80 decodes to 0, which is below kMin[2] = 0x80
        // and is therefore rejected.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out->push_back(cp);
        i += len;
    }
    return true;
}

bool IsDirectoryInside(const std::string& path, const std::string& root)
{
    char resolved[PATH_MAX];
    char base[PATH_MAX];
    // realpath resolves links and "..", so a link pointing out of the root is compared by where it
    // lands.
    if (realpath(path.c_str(), resolved) == nullptr || realpath(root.c_str(), base) == nullptr) return false;
    std::string r = resolved, b = base;
    // A plain prefix test is not enough. With root /a/b, the path /a/bc shares the prefix but
    // fails, because the next character is 'c', not '/'. A root of "/" accepts every path.
    if (r != b && (r.compare(0, b.size(), b) != 0 || (b != "/" && r[b.size()] != '/'))) return false;
    struct stat st;
    return stat(resolved, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void* GetCocoaWindow() { return MainState::instance().window.load(); }

void CrossSendTextInput(const char* utf8)
{
    if (utf8 == nullptr) return;
    std::vector<uint32_t> points;
    // On failure, out may already hold some code points; nothing is sent, so a text goes out whole
    // or not at all.
    if (!DecodeUtf8(reinterpret_cast<const unsigned char*>(utf8), strlen(utf8), &points)) {
        ctrl_log("%s text is not UTF-8, not sent\n", "CrossSendTextInput");
        return;
    }
    for (uint32_t cp : points) {
        uint32_t units[2];
        int count = 1;
        if (cp >= 0x10000) {
            // For example, U+1F600: cp - 0x10000 = 0xF600. 0xF600 >> 10 = 0x3D, giving 0xD83D, and
            // 0xF600 & 0x3FF = 0x200, giving 0xDE00.
            units[0] = 0xD800 + ((cp - 0x10000) >> 10);
            units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            count = 2;
        } else {
            units[0] = cp;
        }
        for (int k = 0; k < count; k++) {
            sdlmsg msg;
            sdlmsg_build_command(&msg, SDL_EVENT_MSGTYPE_TEXTINPUT_C2S, nullptr, 0, 0, units[k], 1, 0);
            ctrl_client_sendmsg(&msg, SDLMSG_COMMAND_SIZE);
        }
    }
}

bool CrossOpenSystemBrowser(const char* url)
{
    if (url == nullptr) return false;
    // Only web addresses: a host-chosen file:// or custom scheme could make
    // the desktop run a program.
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) {
        ctrl_log("%s refused a URL that is not http or https\n", "CrossOpenSystemBrowser");
        return false;
    }
    // Bytes below 0x20 and DEL are refused, so no newline or tab reaches the opener. Bytes from
    // 0x80 up pass.
    for (const char* p = url; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            ctrl_log("%s refused a URL with control characters\n", "CrossOpenSystemBrowser");
            return false;
        }
    }
    if (DesktopBridgeOpenUrl(url)) return true;
    ctrl_log("%s the desktop's opener did not start\n", "CrossOpenSystemBrowser");
    return false;
}

void CrossSetClipboardText(const char* gb18030, size_t length)
{
    // length counts the closing NUL. A length of 5 decodes 4 bytes, and 0 or 1 decode none.
    size_t textLength = length > 1 ? length - 1 : 0;
    std::optional<std::string> text = CrossGbkToUtf8(gb18030 != nullptr ? gb18030 : "", textLength);
    if (!text) {
        ctrl_log("%s text does not decode as GB 18030, dropped\n", "CrossSetClipboardText");
        return;
    }
    DesktopBridgeSetClipboard(text->c_str());
}

bool CrossIsSafeRelativePath(const std::string& path)
{
    if (path.empty()) return false;
    // Refuses a drive prefix such as "C:x".
    if (path.size() >= 2 && path[1] == ':') return false;
    size_t start = 0;
    while (true) {
        size_t end = path.find_first_of("\\/", start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // "a/b" splits into "a" and "b" and passes. "a//b", "a/", "/a" and "a/../b" each produce
        // an empty or dot component and fail.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

int mkdir_recursive(const char* gb18030Path)
{
    if (gb18030Path == nullptr) return 0;
    // The whole NUL-terminated path is decoded, so a byte sequence that does not decode refuses
    // the path before any folder is made.
    std::optional<std::string> path = CrossGbkToUtf8(gb18030Path, strlen(gb18030Path));
    if (!path) {
        ctrl_log("%s path does not decode as GB 18030\n", "mkdir_recursive");
        return -1;
    }
    return mkdir_recursive_utf8(*path);
}

int mkdir_recursive_utf8(const std::string& utf8Path)
{
    if (!CrossIsSafeRelativePath(utf8Path)) {
        ctrl_log("%s refused a path that leaves the working folder\n", "mkdir_recursive");
        return -1;
    }
    // The file bridge's folder maker: no link followed, and the session's
    // folders counted against their cap.
    return FileBridgeMakeFolders(utf8Path) == 0 ? 0 : -1;
}

bool CrossOpenBundlePath(const char* utf8Path)
{
    if (utf8Path == nullptr) return false;
    std::string rel = utf8Path;
    for (char& c : rel)
        if (c == '\\') c = '/';
    // After '\\' becomes '/', "\\\\docs" becomes "docs". A path of only separators becomes empty
    // and opens the working folder itself.
    rel.erase(0, rel.find_first_not_of('/'));  // npos: all slashes, all erased
    std::string root = FileBridgeWorkingFolder();
    if (!rel.empty() && !CrossIsSafeRelativePath(rel)) {
        ctrl_log("%s refused a path that leaves the working folder\n", "CrossOpenBundlePath");
        return false;
    }
    // An empty rel skips the component check and names the root directly.
    std::string full = rel.empty() ? root : root + "/" + rel;
    // A link inside the folder could still point out of it, and a file
    // handed to the opener could be run: only folders that resolve inside.
    if (!IsDirectoryInside(full, root)) {
        ctrl_log("%s not a folder inside the working folder: %s\n", "CrossOpenBundlePath", rel.c_str());
        return false;
    }
    if (DesktopBridgeOpenPath(full.c_str())) return true;
    ctrl_log("%s the desktop's opener did not start\n", "CrossOpenBundlePath");
    return false;
}

void CrossSetDialogHooks(const CrossDialogHooks& hooks)
{
    std::lock_guard<std::mutex> lock(g_dialogHooksMutex);
    g_dialogHooks = hooks;
}

void CrossShowToast(void* window, const char* text, const char* buttonTitle, void (*confirm)(int), int level,
                    bool showRadioBox)
{
    // Logged before posting, so a toast dropped for lack of a window still leaves a trace with its
    // level.
    ctrl_log("%s level:%d text:%s\n", "CrossShowToast", level, text != nullptr ? text : "(null)");
    PostForWindow("CrossShowToast", window,
                  [window, t = CopyText(text), b = CopyText(buttonTitle), confirm, level,
                   showRadioBox](const CrossDialogHooks& hooks) {
                      if (hooks.showToast) hooks.showToast(window, TextOf(t), TextOf(b), confirm, level, showRadioBox);
                  });
}

void CrossShowSuspension(void* window, void (*recharge)(), void (*quality)(int), int defaultSlot)
{
    PostForWindow("CrossShowSuspension", window, [=](const CrossDialogHooks& hooks) {
        if (hooks.showSuspension) hooks.showSuspension(window, recharge, quality, defaultSlot);
    });
}

void CrossUpdateServerAreaName(const char* text)
{
    // Unlike the toast, a null text reaches the hook as an empty string.
    MainDispatchAsync([t = std::string(text != nullptr ? text : "")]() {
        CrossDialogHooks hooks = DialogHooks();
        if (hooks.updateServerAreaName) hooks.updateServerAreaName(t.c_str());
    });
}

void CrossUpdateDelay(int ms)
{
    MainDispatchAsync([ms]() {
        CrossDialogHooks hooks = DialogHooks();
        if (hooks.updateDelay) hooks.updateDelay(ms);
    });
}

void CrossUpdateBalance(int balance)
{
    MainDispatchAsync([balance]() {
        CrossDialogHooks hooks = DialogHooks();
        if (hooks.updateBalance) hooks.updateBalance(balance);
    });
}

void CrossShowExitAlert(void* window)
{
    PostForWindow("CrossShowExitAlert", window, [window](const CrossDialogHooks& hooks) {
        if (hooks.showExitAlert) hooks.showExitAlert(window);
    });
}

void CrossShowSaveAlert(void* window, const ctrl_host_picture& offer)
{
    PostForWindow("CrossShowSaveAlert", window,
                  [window, m = std::make_shared<const ctrl_host_picture>(offer)](const CrossDialogHooks& hooks) {
                      if (hooks.showSaveAlert) hooks.showSaveAlert(window, m);
                  });
}

void CrossSaveToUserData(const ctrl_host_picture& offer)
{
    // The flag is cleared first, so input is unblocked even when the folder is then refused.
    CrossSetInputBlocked(false);
    std::string folder;
    if (!PictureLocalFolder(offer.folderText, &folder)) {
        ctrl_log("%s refused a folder that is not below userdata\n", "CrossSaveToUserData");
        return;
    }
    PictureDownloadsQueue("CrossSaveToUserData",
                          [offer, folder = std::move(folder)]() { downloadSavedPicture(offer, folder); });
}

void CrossDownloadPicture(const ctrl_host_picture& offer)
{
    std::string folder, remotePath;
    if (!PictureLocalFolder(offer.folderText, &folder)) {
        ctrl_log("%s refused a folder that is not below userdata\n", "CrossDownloadPicture");
        return;
    }
    // Both texts are checked before anything is queued, so a refused offer starts no download.
    if (!PictureDecodeRemotePath(offer.remotePath, &remotePath)) {
        ctrl_log("%s the remote path does not decode\n", "CrossDownloadPicture");
        return;
    }
    PictureDownloadsQueue("CrossDownloadPicture",
                          [offer, folder = std::move(folder), remotePath = std::move(remotePath)]() {
                              downloadPicture(offer, folder, remotePath);
                          });
}

void CrossRegisterSleepWake()
{
    if (!SystemNotificationObserver::shared().registerSystemNotification())
        ctrl_log("%s no sleep/wake notifications\n", "CrossRegisterSleepWake");
}

void CrossStartNetworkMonitor()
{
    // Each start disarms again, so a restarted monitor also skips its first reachable report.
    g_networkArmed = false;
    bool started = NetMonitorStart([](int status) {
        if (status == NET_MONITOR_NOT_REACHABLE) return;
        // The exchange returns the previous value. The first reachable report sets the flag and
        // notifies nothing; each later one notifies. A not-reachable report leaves the flag as it
        // was.
        if (g_networkArmed.exchange(true)) NetworkChangeNotifyToRegister();
    });
    if (!started) ctrl_log("%s the network monitor did not start\n", "CrossStartNetworkMonitor");
}

std::string CrossGetEn0Address()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "error";
    std::string address = "error";
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr ||
            strcmp(a->ifa_name, "en0") != 0)
            continue;
        char text[INET_ADDRSTRLEN];
        const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        // The loop does not stop at a match, so a later en0 IPv4 entry overwrites an earlier one.
        if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) address = text;
    }
    freeifaddrs(list);
    return address;
}

void CrossInitDeviceInfo()
{
    char key[64];
    const char* appKey = qx_config_get_string("crash-report-app-key", key, sizeof key);
    // A missing key starts the crash report with an empty key.
    CrashReportStart(appKey != nullptr ? appKey : "");
    CrashReportSetValue("DeviceIp", CrossGetEn0Address().c_str());
    std::string model = DeviceInfoModel();
    CrashReportSetValue("DeviceName", model.empty() ? "Unknown Mac" : model.c_str());
    CrashReportSetValue("OSVersion", DeviceInfoOsVersion().c_str());
}

void CrossTestCrash()
{
    std::array<int, 2> values = {0, 0};
    volatile size_t index = 2;
    // Index 2 is past the two elements, so at() throws std::out_of_range.
    values.at(index) = 1;
}

void CrossRunShellCommand(const char* utf8Command)
{
    // Kept out of every path host input reaches: no host message, overlay
    // or file bridge entry calls this.
    std::string output;
    // The output is logged only when the bridge reports success; a failed run logs nothing here.
    if (!DesktopBridgeRunShellCommand(utf8Command, &output)) return;
    syslog(LOG_NOTICE, "cmd execute result:%s", output.c_str());
    fprintf(stderr, "cmd execute result:%s\n", output.c_str());
}
