// Window event handler. State below is the main thread's except where an
// atomic says otherwise: the sizes are read by the control thread too. The
// translation of input into the host's messages is input_translation.cpp's.
#include "control/desktop/event_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>

#include "control/desktop/cross_bridge.h"
#include "control/desktop/input_translation.h"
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
#include "media/renderer.h"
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
// The largest window a stream's size makes (8K UHD): the size comes from
// the host's parameter sets, and a window tens of thousands of pixels wide
// fails or worse in the window system. A larger picture is shown in the
// window as it is, scaled; the host's positions stay in the picture.
constexpr int kStreamWindowMaxWidth = 7680;
constexpr int kStreamWindowMaxHeight = 4320;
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
constexpr PictureLimits kCursorLimits = {512, GlobalVariable::kDynamicCursorLimit, kCursorPictureFormats};

using Clock = std::chrono::steady_clock;

struct HandlerState {
    Uint32 mainWindowId = 0;
    // Whether the main window has taken the stream's size (made for it, or
    // sized for it when the stream was parsed). Until then the player's
    // input has no picture to be in: it is dropped (said once).
    bool streamSized = false;
    bool earlyInputSaid = false;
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
EventHandlerUsableBounds g_usableBounds = &SDL_GetDisplayUsableBounds;
std::atomic<int> g_windowWidth{0}, g_windowHeight{0}, g_videoWidth{0}, g_videoHeight{0};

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
            CXLogLimited(CXLOG_ERROR, "%s refused the cursor picture %s: %s", "ApplyCursorImage", path.c_str(),
                         why.c_str());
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

void SetWindowTitleFor(SDL_Window* window, int index, int width, int height)
{
    bool isTemplate = true;
    std::string text = WindowTitleTemplate(&isTemplate);
    std::string title = isTemplate ? FormatWindowTitle(text, index, width, height, kTitleMaxBytes) : text;
    SDL_SetWindowTitle(window, WindowTitleWithNotice(title).c_str());
}

// Where a window of the display `display` may go: its usable area (without
// the desktop's panels), less the window's own frame when the window
// system says how large it is. False when SDL knows no such display.
bool UsableArea(int display, SDL_Window* window, SDL_Rect* area)
{
    if (display < 0 || g_usableBounds(display, area) != 0 || area->w <= 0 || area->h <= 0) return false;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (window != nullptr && SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) == 0) {
        area->x += left;
        area->y += top;
        area->w = std::max(1, area->w - left - right);
        area->h = std::max(1, area->h - top - bottom);
    }
    return true;
}

// The largest size of the picture's shape that fits `area`: the picture's
// own size when it fits already.
void FitInto(const SDL_Rect& area, int width, int height, int* fitWidth, int* fitHeight)
{
    *fitWidth = width;
    *fitHeight = height;
    if (width <= area.w && height <= area.h) return;
    // In 64 bits: 8K times a large display overflows nothing.
    if (int64_t(area.w) * height <= int64_t(area.h) * width) {
        *fitWidth = area.w;
        *fitHeight = std::max<int>(1, int(int64_t(area.w) * height / width));
    } else {
        *fitHeight = area.h;
        *fitWidth = std::max<int>(1, int(int64_t(area.h) * width / height));
    }
}

// The sizes of a window that shows video of width x height at its current
// size: index 0's source size, the video size the host's positions are
// in, the current size, and the minimum size (a quarter of the picture's,
// at most the size the window was fitted to on a smaller display).
void SizeForVideo(SDL_Window* window, int width, int height, int currentWidth, int currentHeight, int fitWidth = 0,
                  int fitHeight = 0)
{
    // A picture beyond the limit leaves the window's minimum as it is.
    if (width <= kStreamWindowMaxWidth && height <= kStreamWindowMaxHeight) {
        int minWidth = width / 4, minHeight = height / 4;
        if (fitWidth > 0 && fitHeight > 0) {
            minWidth = std::min(minWidth, fitWidth);
            minHeight = std::min(minHeight, fitHeight);
        }
        SDL_SetWindowMinimumSize(window, minWidth, minHeight);
    }
    InputWindowSizes& sizes = InputSizes(0);
    sizes.sourceWidth = width;
    sizes.sourceHeight = height;
    sizes.width = currentWidth;
    sizes.height = currentHeight;
    g_windowWidth = currentWidth;
    g_windowHeight = currentHeight;
    g_videoWidth = width;
    g_videoHeight = height;
}

// The window flag the player's renderer needs, so that SDL keeps this window
// when the renderer comes (one window, one id, for the whole run).
Uint32 RendererWindowFlag()
{
    const bool hardware = (qx_rtsp_config_global()->playerFlags & 1) != 0;
    return SdlRendererWindowFlag(hardware ? RENDERER_TYPE_HARDWARE : RENDERER_TYPE_SOFTWARE);
}

// Makes the main window for video of width x height, or at the stand-in size
// while the player has no stream (0 x 0); its stream size then comes with
// the player's next create-window request (EventHandlerStreamSize).
void CreateMainWindow(int width, int height)
{
    MainState& state = MainState::instance();
    const bool streamKnown = width > 0 && height > 0;
    if (!streamKnown) {
        width = kStandInVideoWidth;
        height = kStandInVideoHeight;
    }

    // A stream larger than the display gets the largest window of its shape
    // that the display shows whole (made centred there).
    int fitWidth = width, fitHeight = height;
    SDL_Rect area{0, 0, 0, 0};
    if (streamKnown && UsableArea(0, nullptr, &area)) FitInto(area, width, height, &fitWidth, &fitHeight);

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
    SDL_Window* window = nullptr;
    if (const Uint32 graphics = RendererWindowFlag()) {
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, fitWidth, fitHeight,
                                  flags | graphics);
        // Without that graphics library the renderer makes do, with a
        // window SDL makes anew for it.
        if (window == nullptr) CXLogWarn("[SDL] window for the renderer's graphics: %s", SDL_GetError());
    }
    if (window == nullptr)
        window =
            SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, fitWidth, fitHeight, flags);
    if (window == nullptr) {
        CXLogError("[SDL] Create window( %d x %d) failed.", width, height);
        throw std::runtime_error("CreateWindow() Failed.");
    }
    CrossRegisterSleepWake();
    g.mainWindowId = SDL_GetWindowID(window);
    SizeForVideo(window, width, height, fitWidth, fitHeight, fitWidth, fitHeight);
    // Until the stream is known the host's positions have no picture to be
    // in (its warps are dropped), and no input reaches the host.
    if (!streamKnown) g_videoWidth = g_videoHeight = 0;
    g.streamSized = streamKnown;
    InputSetHostReady(streamKnown);
    InputMapWindow(g.mainWindowId, 0);
    SDL_WarpMouseInWindow(window, fitWidth / 2, fitHeight / 2);
    SDL_StopTextInput();
    if (state.relativeMouse) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
        InputSetRelativeState(0);
        CXLogInfo("[SDL] relative mouse mode enabled.");
    }
    state.window = window;
    CXLogInfo("[SDL] main window created (%dx%d).", fitWidth, fitHeight);
}

// Sizes the window for a picture of width x height: at the picture's size,
// centred on its display, or, when the picture is larger than the display's
// usable area, at the largest size of the picture's shape that fits there,
// centred in it (the whole picture on the screen). The size it is given
// goes to *fitWidth x *fitHeight.
void PlaceForPicture(SDL_Window* window, int width, int height, int* fitWidth, int* fitHeight)
{
    *fitWidth = width;
    *fitHeight = height;
    SDL_Rect area{0, 0, 0, 0};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (UsableArea(display, window, &area)) FitInto(area, width, height, fitWidth, fitHeight);
    SDL_SetWindowSize(window, *fitWidth, *fitHeight);
    if (*fitWidth != width || *fitHeight != height) {
        SDL_SetWindowPosition(window, area.x + (area.w - *fitWidth) / 2, area.y + (area.h - *fitHeight) / 2);
        CXLogInfo("[SDL] the stream's %dx%d is larger than the display's %dx%d: the window is %dx%d.", width, height,
                  area.w, area.h, *fitWidth, *fitHeight);
    } else {
        const int centred = int(SDL_WINDOWPOS_CENTERED_DISPLAY(std::max(display, 0)));
        SDL_SetWindowPosition(window, centred, centred);
    }
}

// The first stream size for the window made before it: what making the
// window for the stream would have done to its size, minimum size, index 0's
// sizes, pointer and title. A full-screen window keeps the screen's size.
void TakeStreamSize(SDL_Window* window, int width, int height)
{
    int currentWidth = width, currentHeight = height;
    int fitWidth = 0, fitHeight = 0;
    const bool tooLarge = width > kStreamWindowMaxWidth || height > kStreamWindowMaxHeight;
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0 || tooLarge) {
        SDL_GetWindowSize(window, &currentWidth, &currentHeight);
        if (tooLarge)
            CXLogWarn("[SDL] the stream's %dx%d is beyond the window's limit %dx%d: the window keeps %dx%d.", width,
                      height, kStreamWindowMaxWidth, kStreamWindowMaxHeight, currentWidth, currentHeight);
    } else {
        PlaceForPicture(window, width, height, &fitWidth, &fitHeight);
        currentWidth = fitWidth;
        currentHeight = fitHeight;
    }
    SizeForVideo(window, width, height, currentWidth, currentHeight, fitWidth, fitHeight);
    g.streamSized = true;
    InputSetHostReady(true);
    SDL_WarpMouseInWindow(window, currentWidth / 2, currentHeight / 2);
    SetWindowTitleFor(window, 0, currentWidth, currentHeight);
    CXLogInfo("[SDL] main window sized for the stream (%dx%d).", width, height);
}

// A stream whose pictures change size mid-session (the host's quality
// changed): the host's positions are in the new picture from now on. The
// window keeps the size the player sees, unless a larger picture no longer
// fits the display's usable area: the window then takes the largest size
// of the new shape that fits, so that the whole picture stays on the
// screen. The scale and the minimum size follow the picture.
void FollowStreamSize(SDL_Window* window, int width, int height)
{
    const InputWindowSizes& current = InputSizes(0);
    int currentWidth = current.width, currentHeight = current.height;
    int fitWidth = 0, fitHeight = 0;
    const bool larger = width > g_videoWidth.load() || height > g_videoHeight.load();
    SDL_Rect area{0, 0, 0, 0};
    if (larger && width <= kStreamWindowMaxWidth && height <= kStreamWindowMaxHeight &&
        (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0 &&
        UsableArea(SDL_GetWindowDisplayIndex(window), window, &area) && (width > area.w || height > area.h)) {
        PlaceForPicture(window, width, height, &fitWidth, &fitHeight);
        currentWidth = fitWidth;
        currentHeight = fitHeight;
        SetWindowTitleFor(window, 0, currentWidth, currentHeight);
    }
    SizeForVideo(window, width, height, currentWidth, currentHeight, fitWidth, fitHeight);
    SDL_SetHint("SDL_RENDER_SCALE_QUALITY", currentWidth < width ? "1" : "0");
    CXLogInfo("[SDL] the stream's pictures are now %dx%d; the window is %dx%d.", width, height, currentWidth,
              currentHeight);
}

// The user event UserEventCreateWindow and the player's window request: the main window is made once (at start-up,
// before the stream); the player's requests after that bring the stream's size.
void OnCreateWindow()
{
    int width = 0, height = 0;
    MediaPlayer::instance().getVideoSize(&width, &height);
    if (MainState::instance().window.load() == nullptr) {
        CreateMainWindow(width, height);
        return;
    }
    EventHandlerStreamSize(width, height);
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
    // Asked for with every event once; renders are no events any more.
    send_get_title_info();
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

// Codes handed out at run time: no switch.
void OnUserEvent(const SDL_UserEvent& user)
{
    if (user.code == UserEventSleep()) MediaPlayer::instance().pauseAudio(true);
    else if (user.code == UserEventWake()) MediaPlayer::instance().pauseAudio(false);
    else if (user.code == UserEventCreateWindow()) OnCreateWindow();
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
        int index = InputWindowIndex(ev.windowID);
        if (index < 0) break;
        const int width = ev.data1, height = ev.data2;
        InputWindowSizes& sizes = InputSizes(index);
        sizes.width = width;
        sizes.height = height;
        g_windowWidth = width;
        g_windowHeight = height;
        if (SDL_Window* window = SDL_GetWindowFromID(ev.windowID)) SetWindowTitleFor(window, index, width, height);
        CXLogInfo("event window #%d(%x) resized: w=%d h=%d", index, ev.windowID, width, height);
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", width < sizes.sourceWidth ? "1" : "0");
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

// Whether the overlay takes the event (main thread).
EventHandlerOverlayMouse g_overlayMouse = nullptr;

bool OverlayTakes(const SDL_Event& event) { return g_overlayMouse != nullptr && g_overlayMouse(event); }

// Whether the player's input is dropped: until the window has the stream's
// size there is no picture for its positions to be in (the stand-in
// window's would reach the host as the picture's), and keys would go to a
// game the player cannot see yet.
bool InputBeforeStream(const SDL_Event& event)
{
    if (g.streamSized) return false;
    if (!g.earlyInputSaid) {
        g.earlyInputSaid = true;
        CXLogWarn("%s input (event 0x%x) dropped until the window has the stream's size (said once)", "ProcessEvent",
                  unsigned(event.type));
    }
    return true;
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
    // Keys before the stream are said and kept from the host there
    // (InputSetHostReady); their local work (the pointer's release, the
    // statistics) is done all the same.
    case SDL_KEYDOWN:
        static_cast<void>(InputBeforeStream(event));
        InputKeyDown(event.key);
        break;
    case SDL_KEYUP:
        static_cast<void>(InputBeforeStream(event));
        InputKeyUp(event.key);
        break;
    case SDL_TEXTINPUT:
        if (!InputBeforeStream(event)) CrossSendTextInput(event.text.text);
        break;
    case SDL_MOUSEMOTION:
        // The overlay's dialogs take the pointer before the stream too.
        if (!OverlayTakes(event) && !InputBeforeStream(event)) InputMouseMotion(event.motion);
        // In every case the cursor: the host's picture, or none (the host
        // draws it in the picture).
        if (GlobalVariable::instance().customCursor()) ApplyCursorImage();
        else SDL_ShowCursor(SDL_DISABLE);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (!OverlayTakes(event) && !InputBeforeStream(event)) InputMouseButton(event.button);
        break;
    case SDL_MOUSEWHEEL:
        if (!InputBeforeStream(event)) InputWheel(event.wheel);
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

void EventHandlerInstall()
{
    const MediaPlayerMainSlots& player = MediaPlayer::mainSlots();
    MainDispatchSetHandler(player.render, RenderStep);
    MainDispatchSetHandler(player.renderer, RendererReady);
    MainDispatchSetHandler(player.audioDevice, [] { MediaPlayer::instance().openAudioDevice(); });
    MainDispatchSetHandler(player.window, OnCreateWindow);
    // The render timer's ticks and the player's pictures ask for one render.
    MainState::instance().setRenderSlot(player.render);
}

void EventHandlerStreamSize(int width, int height)
{
    SDL_Window* window = MainState::instance().window.load();
    if (window == nullptr || width <= 0 || height <= 0) return;
    if (!g.streamSized) TakeStreamSize(window, width, height);
    else if (width != g_videoWidth.load() || height != g_videoHeight.load()) FollowStreamSize(window, width, height);
}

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

void EventHandlerSetClock(EventHandlerClock now) { g_clock = now != nullptr ? now : &Clock::now; }

void EventHandlerSetUsableBounds(EventHandlerUsableBounds bounds)
{
    g_usableBounds = bounds != nullptr ? bounds : &SDL_GetDisplayUsableBounds;
}

void EventHandlerReset()
{
    FreeCursor();
    g = HandlerState();
    g_usableBounds = &SDL_GetDisplayUsableBounds;
    InputTranslationReset();
    g_windowWidth = g_windowHeight = g_videoWidth = g_videoHeight = 0;
}
