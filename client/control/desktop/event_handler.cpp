// Window event handler. State below is the main thread's except where an
// atomic says otherwise: the swap flag and the sizes are read or written by
// the control thread too.
#include "control/desktop/event_handler.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "control/desktop/cross_bridge.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/files/file_bridge.h"
#include "control/channel/input_block.h"
#include "state/global_variable.h"
#include "session/luna_client.h"
#include "state/main_state.h"
#include "media/media_player.h"
#include "state/host_files/picture_header.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "state/user_events.h"
#include "state/window_title.h"
#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"

namespace {

// Window size while the player has no stream yet (start-up asks for the
// window before the connection feeds the player).
constexpr int kStandInVideoWidth = 1280;
constexpr int kStandInVideoHeight = 720;
constexpr size_t kTitleMaxBytes = 63;
constexpr long long kNanosPerSecond = 1000000000LL;
// The statistics text is refreshed just under every second, the network
// hint checked just under every five.
constexpr std::chrono::nanoseconds kStatisticsPeriod(999999999);
constexpr std::chrono::nanoseconds kHintCheckPeriod(4999999999LL);
// A cursor is at most a few hundred pixels a side (a 256-point cursor at
// twice the pixels); the host writes cursor files, and the window
// system's cursor calls fail or worse on a picture tens of thousands wide.
// A cursor file is at most what the animated-cursor collector keeps of one
// (4 MiB, far above any picture of that size).
constexpr PictureLimits kCursorLimits = {512, GlobalVariable::kDynamicCursorLimit};

using Clock = std::chrono::steady_clock;

struct WindowSizes {
    int width = 0, height = 0;              // current
    int sourceWidth = 0, sourceHeight = 0;  // the video size at creation
};

struct HandlerState {
    Uint32 mainWindowId = 0;
    std::map<Uint32, int> windowIndex;  // window id -> index (main window 0)
    WindowSizes sizes[2];
    int relativeState = 1;  // 1: relative mode off
    bool statisticsOverlay = false;
    int lastHintLoss = 0;
    bool clockStarted = false;
    Clock::time_point lastStatistics, lastHintCheck;
    // The cursor picture in use, kept while its file is unchanged so that
    // every motion does not load the file again.
    SDL_Cursor* cursor = nullptr;
    std::string cursorPath;
    long long cursorStamp = -1;
    // Cursor files refused (path -> the file's time stamp then), so that
    // each is refused in one log line, not once per motion or selection.
    // At most one entry per cursor table path.
    std::map<std::string, long long> refused;
};

HandlerState g;
EventHandlerClock g_clock = &Clock::now;
std::atomic<bool> g_swapMouse{false};
std::atomic<int> g_windowWidth{0}, g_windowHeight{0}, g_videoWidth{0}, g_videoHeight{0};

bool ControlEnabled() { return qx_rtsp_config_global()->controlEnabled != 0; }
bool SendMouseMotion() { return qx_rtsp_config_global()->sendMouseMotion != 0; }

void FreeCursor()
{
    if (g.cursor == nullptr) return;
    SDL_SetCursor(SDL_GetDefaultCursor());
    SDL_FreeCursor(g.cursor);
    g.cursor = nullptr;
    g.cursorPath.clear();
    g.cursorStamp = -1;
}

void ApplyCursorImage()
{
    SDL_ShowCursor(SDL_ENABLE);
    std::string path = GlobalVariable::instance().currentCursor();
    if (path.empty()) return;
    // Configured names use '\\' between folders.
    for (char& c : path)
        if (c == '\\') c = '/';
    struct stat st;
    long long stamp = stat(path.c_str(), &st) == 0
                          ? static_cast<long long>(st.st_mtim.tv_sec) * kNanosPerSecond + st.st_mtim.tv_nsec
                          : -1;
    if (g.cursor != nullptr && g.cursorPath == path && g.cursorStamp == stamp) {
        if (SDL_GetCursor() != g.cursor) SDL_SetCursor(g.cursor);
        return;
    }
    FreeCursor();
    auto refused = g.refused.find(path);
    if (refused != g.refused.end() && refused->second == stamp) return;
    std::string why;
    SDL_Surface* surface = PictureLoadBounded(path, kCursorLimits, &why);
    if (surface == nullptr) {
        if (!why.empty())
            CXLogError("%s refused the cursor picture %s: %s", "ApplyCursorImage", path.c_str(), why.c_str());
        g.refused[path] = stamp;
        return;
    }
    g.cursor = SDL_CreateColorCursor(surface, 0, 0);
    SDL_FreeSurface(surface);
    if (g.cursor == nullptr) return;
    SDL_SetCursor(g.cursor);
    g.cursorPath = path;
    g.cursorStamp = stamp;
}

// The window's index, or -1 for a window that is not ours.
int WindowIndex(Uint32 windowId)
{
    auto it = g.windowIndex.find(windowId);
    return it == g.windowIndex.end() ? -1 : it->second;
}

void ScaleFactors(int index, float* sx, float* sy)
{
    const WindowSizes& s = g.sizes[index];
    *sx = s.width > 0 ? float(s.sourceWidth) / float(s.width) : 1.0f;
    *sy = s.height > 0 ? float(s.sourceHeight) / float(s.height) : 1.0f;
}

void SetWindowTitleFor(SDL_Window* window, int index, int width, int height)
{
    bool isTemplate = true;
    std::string text = WindowTitleTemplate(&isTemplate);
    std::string title = isTemplate ? FormatWindowTitle(text, index, width, height, kTitleMaxBytes) : text;
    SDL_SetWindowTitle(window, WindowTitleWithNotice(title).c_str());
}

void CreateMainWindow()
{
    MainState& state = MainState::instance();
    if (state.window.load() != nullptr) return;
    MediaPlayer& player = MediaPlayer::instance();
    int width = player.getVideoWidth();
    int height = player.getVideoHeight();
    if (width <= 0 || height <= 0) {
        width = kStandInVideoWidth;
        height = kStandInVideoHeight;
    }

    Uint32 flags = SDL_WINDOW_RESIZABLE;
    if (qx_config_get_bool("fullscreen", 0))
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE;
    else if (state.fullscreen == 1) flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_RESIZABLE;
    if (state.relativeMouse) flags |= SDL_WINDOW_INPUT_GRABBED;
    flags |= SDL_WINDOW_ALLOW_HIGHDPI;

    // The template goes in as text here; only resizes format it.
    std::string title = WindowTitleTemplate() + " 0 " + std::to_string(width) + "x" + std::to_string(height);
    title.resize(ctrl_utf8_cut(title.data(), title.size(), kTitleMaxBytes));
    title = WindowTitleWithNotice(title);
    SDL_Window* window =
        SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (window == nullptr) {
        CXLogError("[SDL] Create window( %d x %d) failed.", width, height);
        throw std::runtime_error("CreateWindow() Failed.");
    }
    CrossRegisterSleepWake();
    g.mainWindowId = SDL_GetWindowID(window);
    SDL_SetWindowMinimumSize(window, width / 4, height / 4);
    g.sizes[0].width = g.sizes[0].sourceWidth = width;
    g.sizes[0].height = g.sizes[0].sourceHeight = height;
    g_windowWidth = width;
    g_windowHeight = height;
    g_videoWidth = width;
    g_videoHeight = height;
    g.windowIndex[g.mainWindowId] = 0;
    SDL_WarpMouseInWindow(window, width / 2, height / 2);
    SDL_StopTextInput();
    if (state.relativeMouse) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
        g.relativeState = 0;
        CXLogInfo("[SDL] relative mouse mode enabled.");
    }
    state.window = window;
    CXLogInfo("[SDL] main window created (%dx%d).", width, height);
}

void RendererReady()
{
    SDL_Window* window = MainState::instance().window.load();
    if (window == nullptr) return;
    MediaPlayer::instance().initRenderer(window);
    int slot = 0;
    const int configured = qx_rtsp_config_global()->bitrateKbps;
    for (int i = 1; i <= 3; i++)
        if (QualityTable::instance().slots[i] == configured) slot = i;
    CrossShowSuspension(GetCocoaWindow(), aux_NotifyLauncher, aux_UserSetImageBitrate, slot);
}

void RenderStep()
{
    MainState& state = MainState::instance();
    if (state.window.load() == nullptr) return;
    Clock::time_point now = g_clock();
    if (!g.clockStarted) {
        g.clockStarted = true;
        g.lastStatistics = g.lastHintCheck = now;
    }
    std::string text;
    if (now - g.lastStatistics > kStatisticsPeriod) {
        char buf[2048];
        const std::string version = state.hostTexts().version;
        const float loss = state.lossRate.load();
        snprintf(buf, sizeof buf,
                 "  Server IP: %s\n  Dll Version: %s\n  Loss rate: %.2f%%\n  Bandwidth(total): %d KB/s\n"
                 "  Bandwidth(pure data): %d KB/s\n  Bitrate : %d Kbps\n  Recv: %dfps\n  Control-Latency: %dms\n"
                 "  Encoding-Latency: %dms\n",
                 state.serverIp.c_str(), version.c_str(), double(loss), int(state.bytesInterval.load() / 1024),
                 int(state.frameBytesInterval.load() / 1024), state.bitrateKbps.load(),
                 int(state.framesInterval.load()), state.controlLatencyMs.load(), state.encodeLatencyMs.load());
        text = buf;
        g.lastStatistics = now;
        state.framesInterval = 0;
        state.frameBytesInterval = 0;
        state.bytesInterval = 0;
        MediaPlayer& player = MediaPlayer::instance();
        player.setLossRate(int(loss));
        player.updateDelay(state.controlLatencyMs.load());
        player.updateBalance(state.balance.load());

        if (!state.hintSuppressed && now - g.lastHintCheck > kHintCheckPeriod) {
            g.lastHintCheck = now;
            const int lossPercent = int(loss);
            if ((lossPercent >= 20 && lossPercent != g.lastHintLoss) ||
                state.bitrateKbps.load() < QualityTable::instance().slots[1] || state.controlLatencyMs.load() > 50) {
                g.lastHintLoss = lossPercent;
                CrossShowToast(GetCocoaWindow(), "大侠延迟较高, 影响出招速度, 请对网络环境进行检查", nullptr,
                               OnNetworkHintConfirm, 0, true);
            }
        }
    }
    MediaPlayer::instance().renderFrame(text);
}

void SetTitleFromHost(const SDL_UserEvent& user)
{
    std::unique_ptr<std::string> title(static_cast<std::string*>(user.data1));
    EventHandlerSetTitle(title ? *title : WindowTitleTemplate());
}

void OnUserEvent(const SDL_UserEvent& user)
{
    switch (user.code) {
    case SDL_USEREVENT_OPEN_AUDIO:
        MediaPlayer::instance().openAudioDevice();
        break;
    case SDL_USEREVENT_RENDER:
        RenderStep();
        break;
    case SDL_USEREVENT_SET_CURSOR:
        if (user.data1 != nullptr) ApplyCursorImage();
        break;
    case SDL_USEREVENT_TEXTINPUT_RECT: {
        SDL_Rect rect = {int(reinterpret_cast<intptr_t>(user.data1)), int(reinterpret_cast<intptr_t>(user.data2)), 0,
                         0};
        SDL_SetTextInputRect(&rect);
        break;
    }
    case SDL_USEREVENT_TEXTINPUT:
        if (user.data1 != nullptr) SDL_StartTextInput();
        else SDL_StopTextInput();
        break;
    case SDL_USEREVENT_SET_TITLE:
        SetTitleFromHost(user);
        break;
    case SDL_USEREVENT_SLEEP:
        MediaPlayer::instance().pauseAudio(true);
        break;
    case SDL_USEREVENT_WAKE:
        MediaPlayer::instance().pauseAudio(false);
        break;
    case SDL_USEREVENT_CREATE_WINDOW:
        CreateMainWindow();
        break;
    case SDL_USEREVENT_RENDERER_READY:
        RendererReady();
        break;
    default:
        break;
    }
}

void OnWindowEvent(const SDL_WindowEvent& ev)
{
    MediaPlayer& player = MediaPlayer::instance();
    switch (ev.event) {
    case SDL_WINDOWEVENT_MINIMIZED:
        player.pauseAudio(true);
        SendStopEncodeMsg();
        break;
    case SDL_WINDOWEVENT_MAXIMIZED:
        player.pauseAudio(false);
        break;
    case SDL_WINDOWEVENT_RESTORED:
        player.pauseAudio(false);
        SendStartEncodeMsg();
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
        player.resetRenderer();
        int index = WindowIndex(ev.windowID);
        if (index < 0) break;
        const int width = ev.data1, height = ev.data2;
        g.sizes[index].width = width;
        g.sizes[index].height = height;
        g_windowWidth = width;
        g_windowHeight = height;
        if (SDL_Window* window = SDL_GetWindowFromID(ev.windowID)) SetWindowTitleFor(window, index, width, height);
        CXLogInfo("event window #%d(%x) resized: w=%d h=%d", index, ev.windowID, width, height);
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", width < g_videoWidth.load() ? "1" : "0");
        break;
    }
    case SDL_WINDOWEVENT_ENTER:
        ApplyCursorImage();
        break;
    case SDL_WINDOWEVENT_LEAVE:
        SDL_ShowCursor(SDL_ENABLE);
        FreeCursor();
        SDL_SetCursor(SDL_GetDefaultCursor());
        break;
    case SDL_WINDOWEVENT_CLOSE:
        CrossShowExitAlert(GetCocoaWindow());
        break;
    default:
        break;
    }
}

bool AltReturn(const SDL_Keysym& key) { return key.sym == SDLK_RETURN && (key.mod & KMOD_ALT) != 0; }

void SendKey(bool pressed, const SDL_Keysym& key, bool repeat)
{
    sdlmsg msg;
    sdlmsg_build_key(&msg, pressed ? 1 : 0, uint16_t(key.scancode), key.sym, key.mod, 0, repeat ? 1 : 0);
    ctrl_client_sendmsg(&msg, SDLMSG_KEY_SIZE);
}

void OnKeyDown(const SDL_KeyboardEvent& ev)
{
    SDL_Keysym key = ev.keysym;
    if (key.sym == SDLK_F11) {
        if (!ev.repeat && qx_config_get_int("EnableDebug") > 0) {
            g.statisticsOverlay = !g.statisticsOverlay;
            MediaPlayer::instance().showStatistics(g.statisticsOverlay);
        }
        if ((key.mod & KMOD_CTRL) != 0 && qx_config_get_int("TestDumpReport") > 0) CrossTestCrash();
    }
    if (key.sym == SDLK_v && (key.mod & KMOD_GUI) != 0) {
        if (char* clip = SDL_GetClipboardText()) {
            SendClipDataToServer(clip, strlen(clip));
            SDL_free(clip);
        }
    }
    if (AltReturn(key)) return;
    if (!ControlEnabled()) return;
    const bool textInput = SDL_IsTextInputActive() == SDL_TRUE;
    if (textInput && (key.mod & KMOD_GUI) != 0 &&
        (key.sym == SDLK_c || key.sym == SDLK_v || key.sym == SDLK_x || key.sym == SDLK_LGUI || key.sym == SDLK_RGUI)) {
        ctrl_log("%s SDLK_c or SDLK_v sym:%d\n", "ProcessEvent", key.sym);
        SendKey(true, key, ev.repeat != 0);
        return;
    }
    if (key.scancode == SDL_SCANCODE_KP_ENTER) {
        key.scancode = SDL_SCANCODE_RETURN;
        key.sym = SDLK_RETURN;
        SendKey(true, key, ev.repeat != 0);
        return;
    }
    if (textInput) {
        const int sc = key.scancode;
        // The text of every other key arrives as text input.
        const bool editing = sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_BACKSPACE ||
                             (sc >= SDL_SCANCODE_RIGHT && sc <= SDL_SCANCODE_UP);
        if (!editing) return;
    }
    SendKey(true, key, ev.repeat != 0);
}

void OnKeyUp(const SDL_KeyboardEvent& ev)
{
    const SDL_Keysym& key = ev.keysym;
    MainState& state = MainState::instance();
    if (key.sym == SDLK_BACKQUOTE && state.relativeMouse) {
        g.relativeState = g.relativeState == 0 ? 1 : 0;
        if (SDL_Window* window = state.window.load())
            SDL_SetWindowGrab(window, SDL_GetWindowGrab(window) ? SDL_FALSE : SDL_TRUE);
        SDL_SetRelativeMouseMode(g.relativeState == 0 ? SDL_TRUE : SDL_FALSE);
    }
    if (AltReturn(key)) return;
    if (!ControlEnabled()) return;
    SendKey(false, key, ev.repeat != 0);
}

uint32_t SwapMotionState(uint32_t buttons)
{
    if (!g_swapMouse.load()) return buttons;
    if (buttons == SDL_BUTTON_LMASK) return SDL_BUTTON_RMASK;
    if (buttons == SDL_BUTTON_RMASK) return SDL_BUTTON_LMASK;
    return buttons;
}

uint8_t SwapButton(uint8_t button)
{
    if (!g_swapMouse.load()) return button;
    switch (button) {
    case 1:
        return 3;
    case 3:
        return 1;
    case 4:
        return 2;
    case 5:
        return 3;
    default:
        return button;
    }
}

// Whether the overlay takes the event (main thread).
EventHandlerOverlayMouse g_overlayMouse = nullptr;

bool OverlayTakes(const SDL_Event& event) { return g_overlayMouse != nullptr && g_overlayMouse(event); }

void OnMouseMotion(const SDL_MouseMotionEvent& ev, bool overlayTook)
{
    int index = WindowIndex(ev.windowID);
    if (!overlayTook && index >= 0 && ControlEnabled() && SendMouseMotion() && !CrossInputBlocked()) {
        float sx, sy;
        ScaleFactors(index, &sx, &sy);
        sdlmsg msg;
        sdlmsg_build_motion(&msg, uint16_t(lroundf(ev.x * sx)), uint16_t(lroundf(ev.y * sy)),
                            int16_t(lroundf(ev.xrel * sx)), int16_t(lroundf(ev.yrel * sy)), SwapMotionState(ev.state),
                            MainState::instance().relativeMouse ? 1 : 0);
        ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
    }
    if (GlobalVariable::instance().customCursor()) ApplyCursorImage();
    else SDL_ShowCursor(SDL_DISABLE);  // the host draws it in the picture
}

void OnMouseButton(const SDL_MouseButtonEvent& ev)
{
    MediaPlayer& player = MediaPlayer::instance();
    if (player.overlayHitTest(ev.x, ev.y) != 0) return;
    if (ev.type == SDL_MOUSEBUTTONDOWN && player.overlayMouseDown(ev.x, ev.y) != 0) return;
    int index = WindowIndex(ev.windowID);
    if (index < 0 || !ControlEnabled() || CrossInputBlocked()) return;
    float sx, sy;
    ScaleFactors(index, &sx, &sy);
    sdlmsg msg;
    sdlmsg_build_button(&msg, ev.state == SDL_PRESSED ? 1 : 0, SwapButton(ev.button), uint16_t(lroundf(ev.x * sx)),
                        uint16_t(lroundf(ev.y * sy)), SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S, ev.clicks);
    ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
}

void OnWheel(const SDL_MouseWheelEvent& ev)
{
    if (!ControlEnabled() || !SendMouseMotion() || CrossInputBlocked()) return;
    sdlmsg msg;
    sdlmsg_build_wheel(&msg, int16_t(-ev.y), int16_t(ev.direction));
    ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
}

}  // namespace

void ProcessEvent(const SDL_Event& event)
{
    send_get_title_info();
    switch (event.type) {
    case SDL_QUIT:
        MainState::instance().stop();
        break;
    case SDL_WINDOWEVENT:
        OnWindowEvent(event.window);
        break;
    case SDL_KEYDOWN:
        OnKeyDown(event.key);
        break;
    case SDL_KEYUP:
        OnKeyUp(event.key);
        break;
    case SDL_TEXTINPUT:
        CrossSendTextInput(event.text.text);
        break;
    case SDL_MOUSEMOTION:
        OnMouseMotion(event.motion, OverlayTakes(event));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (!OverlayTakes(event)) OnMouseButton(event.button);
        break;
    case SDL_MOUSEWHEEL:
        OnWheel(event.wheel);
        break;
    case SDL_AUDIODEVICEADDED:
    case SDL_AUDIODEVICEREMOVED:
        MediaPlayer::instance().closeAudioDevice();
        break;
    case SDL_USEREVENT:
        OnUserEvent(event.user);
        break;
    default:
        break;
    }
}

void EventHandlerSetOverlayMouse(EventHandlerOverlayMouse handler) { g_overlayMouse = handler; }

void EventHandlerSetSwapMouse(bool swap) { g_swapMouse = swap; }
bool EventHandlerSwapMouse() { return g_swapMouse.load(); }

EventHandlerSizes EventHandlerCurrentSizes()
{
    return {g_windowWidth.load(), g_windowHeight.load(), g_videoWidth.load(), g_videoHeight.load()};
}

void EventHandlerApplyCursor() { ApplyCursorImage(); }

void EventHandlerSetTitle(const std::string& title)
{
    SDL_Window* window = MainState::instance().window.load();
    if (window == nullptr) return;
    CXLogInfo("%s set SDL_USEREVENT_SET_TITLE", "ProcessEvent");
    SDL_SetWindowTitle(window, WindowTitleWithNotice(title).c_str());
}

bool EventHandlerPushTitle(const char* title)
{
    auto* copy = new std::string(title != nullptr ? title : "");
    if (!PushUserEvent(SDL_USEREVENT_SET_TITLE, copy)) {
        delete copy;
        return false;
    }
    return true;
}

void EventHandlerDropPendingEvents()
{
    SDL_Event events[64];
    int n;
    while ((n = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT)) > 0)
        for (int i = 0; i < n; ++i)
            if (events[i].user.code == SDL_USEREVENT_SET_TITLE) delete static_cast<std::string*>(events[i].user.data1);
}

void EventHandlerSetClock(EventHandlerClock now) { g_clock = now != nullptr ? now : &Clock::now; }

void EventHandlerReset()
{
    FreeCursor();
    g = HandlerState();
    g_swapMouse = false;
    g_windowWidth = g_windowHeight = g_videoWidth = g_videoHeight = 0;
}
