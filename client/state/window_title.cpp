// Window-title template and its safe formatting.
#include "state/window_title.h"

#include <SDL.h>

#include <mutex>

#include "state/main_state.h"
#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"

namespace {
// The notices, in the order they stand in front of a title.
enum Notice { kNoticeDecode, kNoticeReceiveBuffer, kNoticeCount };

// Guards the template, its flag and the notices.
std::mutex g_lock;
std::string g_template = kDefaultWindowTitle;
bool g_isTemplate = true;
std::string g_notices[kNoticeCount];

// Keeps `text` as the notice of its kind unless that kind was given
// already, then puts the notices on the window through the main thread.
// False when the kind had been given.
bool ShowNotice(Notice kind, const std::string& text)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_notices[kind].empty()) return false;
        g_notices[kind] = text;
    }
    MainDispatchAsync([] {
        // Without a window yet, the window shows it when it is made.
        SDL_Window* window = MainState::instance().window.load();
        if (window == nullptr) return;
        const char* current = SDL_GetWindowTitle(window);
        SDL_SetWindowTitle(window, WindowTitleWithNotice(current != nullptr ? current : "").c_str());
    });
    return true;
}
}  // namespace

void WindowTitleShowNotice(const std::string& why)
{
    if (ShowNotice(kNoticeDecode, "无法解码视频 (" + why + ") | "))
        CXLogError("[Window] the video cannot be decoded (%s): the window title says so", why.c_str());
}

void WindowTitleShowReceiveBufferNotice(const std::string& setting)
{
    if (ShowNotice(kNoticeReceiveBuffer, "接收缓冲区过小, 画面丢帧 (请设置 " + setting + ") | "))
        CXLogWarn("[Window] frames were lost to a short receive buffer (set %s): the window title says so",
                  setting.c_str());
}

std::string WindowTitleWithNotice(const std::string& title)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::string front;
    for (const std::string& notice : g_notices) front += notice;
    // A title that carries notices already (all, or those given before the
    // last) gets them once, in order.
    std::string rest = title;
    for (bool cut = true; cut;) {
        cut = false;
        for (const std::string& notice : g_notices) {
            if (!notice.empty() && rest.compare(0, notice.size(), notice) == 0) {
                rest.erase(0, notice.size());
                cut = true;
            }
        }
    }
    return front + rest;
}

void WindowTitleNoticeReset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (std::string& notice : g_notices) notice.clear();
}

void SetWindowTitleTemplate(const std::string& text, bool isTemplate)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_template = text;
    g_isTemplate = isTemplate;
}

std::string WindowTitleTemplate(bool* isTemplate)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (isTemplate) *isTemplate = g_isTemplate;
    return g_template;
}

std::string FormatWindowTitle(const std::string& text, int index, int width, int height, size_t maxBytes)
{
    const int values[3] = {index, width, height};
    int used = 0;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == 'd' && used < 3) {
                out += std::to_string(values[used++]);
                ++i;
                continue;
            }
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    if (out.size() > maxBytes) {
        // Back up over continuation bytes so that no character is split
        // (at most three, so a text that is not UTF-8 still gets cut).
        size_t cut = maxBytes;
        for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++back) --cut;
        if ((static_cast<unsigned char>(out[cut]) & 0xC0) != 0x80) out.resize(cut);
        else out.resize(maxBytes);
    }
    return out;
}
