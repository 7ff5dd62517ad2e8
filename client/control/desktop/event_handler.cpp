// Window event handler. State below is the main thread's. The window's
// geometry is window_geometry.cpp's, the translation of input into the
// host's messages input_translation.cpp's.
#include "control/desktop/event_handler.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "control/channel/ctrl_send.h"
#include "control/desktop/cross_bridge.h"
#include "control/desktop/input_translation.h"
#include "control/desktop/window_geometry.h"
#include "control/message/ctrl_msg.h"
#include "control/files/file_bridge.h"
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
#include "system/iplatform.h"

namespace {

constexpr size_t kTitleMaxBytes = 63;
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
    long long stamp = stat(path.c_str(), &st) == 0 ? static_cast<long long>(iplatform_file_mtime_ns(&st)) : -1;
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

// The title of the main window (index 0 of the template) at width x height.
void SetWindowTitleFor(SDL_Window* window, int width, int height)
{
    bool isTemplate = true;
    std::string text = WindowTitleTemplate(&isTemplate);
    std::string title = isTemplate ? FormatWindowTitle(text, 0, width, height, kTitleMaxBytes) : text;
    SDL_SetWindowTitle(window, WindowTitleWithNotice(title).c_str());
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
// the player's next window request (EventHandlerStreamSize).
void CreateMainWindow(int width, int height)
{
    MainState& state = MainState::instance();
    const WindowSize made = WindowGeometryFirstSize(width, height);
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    if (qx_config_get_bool("fullscreen", 0))
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE;
    else if (state.fullscreen == 1) flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_RESIZABLE;
    if (state.relativeMouse) flags |= SDL_WINDOW_INPUT_GRABBED;
    flags |= SDL_WINDOW_ALLOW_HIGHDPI;

    // The template goes in as text here; only resizes format it.
    const bool streamKnown = width > 0 && height > 0;
    const int pictureWidth = streamKnown ? width : WINDOW_STAND_IN_WIDTH;
    const int pictureHeight = streamKnown ? height : WINDOW_STAND_IN_HEIGHT;
    std::string title =
        WindowTitleTemplate() + " 0 " + std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight);
    title.resize(ctrl_utf8_cut(title.data(), title.size(), kTitleMaxBytes));
    title = WindowTitleWithNotice(title);
    SDL_Window* window = nullptr;
    if (const Uint32 graphics = RendererWindowFlag()) {
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, made.width,
                                  made.height, flags | graphics);
        // Without that graphics library the renderer makes do, with a
        // window SDL makes anew for it.
        if (window == nullptr) CXLogWarn("[SDL] window for the renderer's graphics: %s", SDL_GetError());
    }
    if (window == nullptr)
        window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, made.width,
                                  made.height, flags);
    if (window == nullptr) {
        CXLogError("[SDL] Create window( %d x %d) failed.", pictureWidth, pictureHeight);
        throw std::runtime_error("CreateWindow() Failed.");
    }
    CrossRegisterSleepWake();
    WindowGeometryWindowMade(window, width, height, made);
    InputWarpPointer(window, made.width / 2, made.height / 2);
    SDL_StopTextInput();
    if (state.relativeMouse) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
        InputSetRelativeState(0);
        CXLogInfo("[SDL] relative mouse mode enabled.");
    }
    state.window = window;
    CXLogInfo("[SDL] main window created (%dx%d).", made.width, made.height);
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
        // Only the main window is ours.
        const WindowGeometry before = WindowGeometryNow();
        if (ev.windowID != before.windowId) break;
        const int width = ev.data1, height = ev.data2;
        WindowGeometryResized(width, height);
        if (SDL_Window* window = SDL_GetWindowFromID(ev.windowID)) SetWindowTitleFor(window, width, height);
        CXLogInfo("event window #%d(%x) resized: w=%d h=%d", 0, ev.windowID, width, height);
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", width < before.pictureWidth ? "1" : "0");
        break;
    }
    case SDL_WINDOWEVENT_ENTER:
        InputPointerEntered(ev.windowID);
        ApplyCursorImage();
        break;
    case SDL_WINDOWEVENT_LEAVE:
        InputPointerLeft(ev.windowID);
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
    // The main window moved, changed size or came into view: where it now
    // lies under a still pointer is no move of the player's.
    switch (ev.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
        if (ev.windowID == WindowGeometryNow().windowId) InputWindowChanged();
        break;
    default:
        break;
    }
}

// Whether the overlay takes the event (main thread).
EventHandlerOverlayMouse g_overlayMouse = nullptr;

bool OverlayTakes(const SDL_Event& event) { return g_overlayMouse != nullptr && g_overlayMouse(event); }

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
    // What reaches the host and when is the input translation's; the
    // overlay's dialogs take their share of the pointer first, before the
    // stream too.
    case SDL_KEYDOWN:
        InputKeyDown(event.key);
        break;
    case SDL_KEYUP:
        InputKeyUp(event.key);
        break;
    case SDL_TEXTINPUT:
        InputText(event.text);
        break;
    case SDL_MOUSEMOTION:
        if (!OverlayTakes(event)) InputMouseMotion(event.motion);
        else InputMouseMotionTaken();
        // In every case the cursor: the host's picture, or none (the host
        // draws it in the picture).
        if (GlobalVariable::instance().customCursor()) ApplyCursorImage();
        else SDL_ShowCursor(SDL_DISABLE);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (!OverlayTakes(event)) InputMouseButton(event.button);
        break;
    case SDL_MOUSEWHEEL:
        InputWheel(event.wheel);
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
    const WindowGeometryChange change = WindowGeometryStreamSize(window, width, height);
    const WindowGeometry now = WindowGeometryNow();
    if (change.taken) {
        // What making the window for the stream would have done: the
        // pointer at its centre, the title with its size.
        InputWarpPointer(window, now.windowWidth / 2, now.windowHeight / 2);
        SetWindowTitleFor(window, now.windowWidth, now.windowHeight);
    } else if (change.followed) {
        if (change.refitted) {
            // A move SDL reports no event for when it lands where asked.
            InputWindowChanged();
            SetWindowTitleFor(window, now.windowWidth, now.windowHeight);
        }
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", now.windowWidth < now.pictureWidth ? "1" : "0");
    }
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

void EventHandlerReset()
{
    FreeCursor();
    g = HandlerState();
    WindowGeometryReset();
    InputTranslationReset();
}
