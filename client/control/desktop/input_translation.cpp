// Input translation. State below is the main thread's except the swap
// flag, which the control thread writes.
#include "control/desktop/input_translation.h"

#include <atomic>
#include <bitset>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/channel/input_block.h"
#include "control/desktop/cross_bridge.h"
#include "control/desktop/window_geometry.h"
#include "control/message/ctrl_msg.h"
#include "media/media_player.h"
#include "state/main_state.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "system/cxlog.h"

namespace {

struct InputState {
    int relativeState = 1;  // 1: relative mode off
    bool statisticsOverlay = false;
    bool earlyInputSaid = false;
    // The player's keys (by scancode) whose press the host saw: only those
    // repeat to the host.
    std::bitset<SDL_NUM_SCANCODES> keysSent;
    // Keys and buttons the player pressed while the gate was closed: the
    // host never saw them go down, so their repeats, their release and
    // their place in a motion's button state are not the host's either.
    std::bitset<SDL_NUM_SCANCODES> keysWithheld;
    std::bitset<256> buttonsWithheld;
    // The last key down was a withheld key's: the text SDL makes of it
    // right after (its repeats') is not the host's either.
    bool textWithheld = false;
    // The pointer came into the main window by the player's hand: the next
    // motion is its first position there, sent even though it moves
    // nothing.
    bool entryMotion = false;
    // The main window's entries queued when it last changed or the pointer
    // was warped: the change's or the warp's, not the player's.
    int changeEntries = 0;
};

InputState g_input;
std::atomic<bool> g_swapMouse{false};

bool ControlEnabled() { return qx_rtsp_config_global()->controlEnabled != 0; }
bool SendMouseMotion() { return qx_rtsp_config_global()->sendMouseMotion != 0; }

// Whether input may reach the host: the window has the stream's size (the
// geometry's gate). Before, there is no picture for positions to be in (the
// stand-in window's would reach the host as the picture's) and keys would
// go to a game the player cannot see yet: dropped, said once.
bool HostReady(const WindowGeometry& geometry, Uint32 eventType)
{
    if (geometry.streamSized) return true;
    if (!g_input.earlyInputSaid) {
        g_input.earlyInputSaid = true;
        CXLogWarn("%s input (event 0x%x) dropped until the window has the stream's size (said once)", "ProcessEvent",
                  unsigned(eventType));
    }
    return false;
}

bool AltReturn(const SDL_Keysym& key) { return key.sym == SDLK_RETURN && (key.mod & KMOD_ALT) != 0; }

// Where a key is tracked: its scancode (SDL's are all below the count).
size_t KeyIndex(const SDL_Keysym& key)
{
    return key.scancode >= 0 && key.scancode < SDL_NUM_SCANCODES ? size_t(key.scancode) : 0;
}

// The buttons withheld from the host, as a motion's button state has them.
uint32_t WithheldButtonMask()
{
    uint32_t mask = 0;
    for (int button = 1; button <= 32; ++button)
        if (g_input.buttonsWithheld.test(size_t(button))) mask |= SDL_BUTTON(button);
    return mask;
}

void SendKey(bool pressed, const SDL_Keysym& key, bool repeat)
{
    sdlmsg msg;
    sdlmsg_build_key(&msg, pressed ? 1 : 0, uint16_t(key.scancode), key.sym, key.mod, 0, repeat ? 1 : 0);
    ctrl_client_sendmsg(&msg, SDLMSG_KEY_SIZE);
}

// A key down to the host: a press it then has seen, or a repeat of one.
void SendKeyDown(const SDL_Keysym& sent, const SDL_KeyboardEvent& ev)
{
    SendKey(true, sent, ev.repeat != 0);
    g_input.keysSent.set(KeyIndex(ev.keysym));
}

void KeyDown(const SDL_KeyboardEvent& ev)
{
    const bool ready = HostReady(WindowGeometryNow(), ev.type);
    const size_t index = KeyIndex(ev.keysym);
    // A press the host cannot see is withheld until its release; one it can
    // see (again) is the player's anew.
    if (ev.repeat == 0) g_input.keysWithheld.set(index, !ready);
    g_input.textWithheld = g_input.keysWithheld.test(index);
    SDL_Keysym key = ev.keysym;
    if (key.sym == SDLK_F11) {
        if (!ev.repeat && qx_config_get_int("EnableDebug") > 0) {
            g_input.statisticsOverlay = !g_input.statisticsOverlay;
            MediaPlayer::instance().showStatistics(g_input.statisticsOverlay);
        }
        if ((key.mod & KMOD_CTRL) != 0 && qx_config_get_int("TestDumpReport") > 0) CrossTestCrash();
    }
    if (key.sym == SDLK_v && (key.mod & KMOD_GUI) != 0 && ready) {
        if (char* clip = SDL_GetClipboardText()) {
            SendClipDataToServer(clip, strlen(clip));
            SDL_free(clip);
        }
    }
    if (AltReturn(key)) return;
    if (!ControlEnabled() || !ready) return;
    // The host repeats only what it saw pressed (a key held across the
    // stream's start was not).
    if (ev.repeat != 0 && !g_input.keysSent.test(index)) return;
    const bool textInput = SDL_IsTextInputActive() == SDL_TRUE;
    if (textInput && (key.mod & KMOD_GUI) != 0 &&
        (key.sym == SDLK_c || key.sym == SDLK_v || key.sym == SDLK_x || key.sym == SDLK_LGUI || key.sym == SDLK_RGUI)) {
        ctrl_log("%s SDLK_c or SDLK_v sym:%d\n", "ProcessEvent", key.sym);
        SendKeyDown(key, ev);
        return;
    }
    if (key.scancode == SDL_SCANCODE_KP_ENTER) {
        key.scancode = SDL_SCANCODE_RETURN;
        key.sym = SDLK_RETURN;
        SendKeyDown(key, ev);
        return;
    }
    if (textInput) {
        const int sc = key.scancode;
        // The text of every other key arrives as text input.
        const bool editing = sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_BACKSPACE ||
                             (sc >= SDL_SCANCODE_RIGHT && sc <= SDL_SCANCODE_UP);
        if (!editing) return;
    }
    SendKeyDown(key, ev);
}

// The main window's entries in SDL's queue once the window system's
// reports so far are in. SDL's calls that change the window or warp the
// pointer wait for the window system, and the window system reports what
// it did to the pointer with its report of a change of its own, so after
// one pump the entries a change made are among these (an entry of the
// player's queued with them counts as the change's too: its position
// waits for the next move, as every entry's did before).
int QueuedEntries(Uint32 windowId)
{
    SDL_PumpEvents();
    const int queued = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    if (queued <= 0) return 0;
    std::vector<SDL_Event> events(static_cast<size_t>(queued));
    const int got = SDL_PeepEvents(events.data(), queued, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    int entries = 0;
    for (int i = 0; i < got; ++i) {
        const SDL_WindowEvent& w = events[size_t(i)].window;
        if (w.event == SDL_WINDOWEVENT_ENTER && w.windowID == windowId) ++entries;
    }
    return entries;
}

void WindowChanged()
{
    // An entry's position from before the change is no longer where the
    // pointer is in the window.
    g_input.entryMotion = false;
    g_input.changeEntries = QueuedEntries(WindowGeometryNow().windowId);
}

void KeyUp(const SDL_KeyboardEvent& ev)
{
    g_input.textWithheld = false;
    const bool ready = HostReady(WindowGeometryNow(), ev.type);
    const SDL_Keysym& key = ev.keysym;
    MainState& state = MainState::instance();
    if (key.sym == SDLK_BACKQUOTE && state.relativeMouse) {
        g_input.relativeState = g_input.relativeState == 0 ? 1 : 0;
        if (SDL_Window* window = state.window.load())
            SDL_SetWindowGrab(window, SDL_GetWindowGrab(window) ? SDL_FALSE : SDL_TRUE);
        SDL_SetRelativeMouseMode(g_input.relativeState == 0 ? SDL_TRUE : SDL_FALSE);
        // SDL puts the pointer back where relative mode found it.
        WindowChanged();
    }
    // Up: no longer held, whatever the host is told. A key the host never
    // saw go down (held across the stream's start) is not released there.
    const size_t index = KeyIndex(key);
    const bool withheld = g_input.keysWithheld.test(index);
    g_input.keysWithheld.reset(index);
    g_input.keysSent.reset(index);
    if (withheld) return;
    if (AltReturn(key)) return;
    if (!ControlEnabled() || !ready) return;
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

void MouseMotion(const SDL_MouseMotionEvent& ev)
{
    // The motion SDL reports with the pointer's entry into the window is
    // where the player brought it: the host's pointer goes there too.
    const bool entry = std::exchange(g_input.entryMotion, false);
    // Any other motion that moves nothing is SDL's report of where the
    // pointer is once it has lost track of it: after the window changed
    // under a still pointer (held at the corner of a window that shrank
    // past it, found again when the window moved back under it), or a
    // warp. SDL drops a move of the player's that moves nothing, so this is
    // never one.
    if (ev.xrel == 0 && ev.yrel == 0 && !entry) return;
    const WindowGeometry geometry = WindowGeometryNow();
    if (!HostReady(geometry, ev.type)) return;
    // A window that is not the main window is not ours.
    if (ev.windowID == geometry.windowId && ControlEnabled() && SendMouseMotion() && !CrossInputBlocked()) {
        const float sx = geometry.scaleX(), sy = geometry.scaleY();
        sdlmsg msg;
        const uint32_t buttons = ev.state & ~WithheldButtonMask();
        sdlmsg_build_motion(&msg, geometry.pictureX(ev.x), geometry.pictureY(ev.y), int16_t(lroundf(ev.xrel * sx)),
                            int16_t(lroundf(ev.yrel * sy)), SwapMotionState(buttons),
                            MainState::instance().relativeMouse ? 1 : 0);
        ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
    }
}

void MouseButton(const SDL_MouseButtonEvent& ev)
{
    // A button the host never saw go down (held across the stream's start)
    // is not released there.
    if (ev.type == SDL_MOUSEBUTTONUP && g_input.buttonsWithheld.test(ev.button)) {
        g_input.buttonsWithheld.reset(ev.button);
        return;
    }
    const WindowGeometry geometry = WindowGeometryNow();
    const bool ready = HostReady(geometry, ev.type);
    if (ev.type == SDL_MOUSEBUTTONDOWN) g_input.buttonsWithheld.set(ev.button, !ready);
    if (!ready) return;
    MediaPlayer& player = MediaPlayer::instance();
    if (player.overlayHitTest(ev.x, ev.y) != 0) return;
    if (ev.type == SDL_MOUSEBUTTONDOWN && player.overlayMouseDown(ev.x, ev.y) != 0) return;
    if (ev.windowID != geometry.windowId || !ControlEnabled() || CrossInputBlocked()) return;
    sdlmsg msg;
    sdlmsg_build_button(&msg, ev.state == SDL_PRESSED ? 1 : 0, SwapButton(ev.button), geometry.pictureX(ev.x),
                        geometry.pictureY(ev.y), SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S, ev.clicks);
    ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
}

void Wheel(const SDL_MouseWheelEvent& ev)
{
    if (!HostReady(WindowGeometryNow(), ev.type)) return;
    if (!ControlEnabled() || !SendMouseMotion() || CrossInputBlocked()) return;
    sdlmsg msg;
    sdlmsg_build_wheel(&msg, int16_t(-ev.y), int16_t(ev.direction));
    ctrl_client_sendmsg(&msg, SDLMSG_MOUSE_SIZE);
}

}  // namespace

void InputSetRelativeState(int state) { g_input.relativeState = state; }

void InputKeyDown(const SDL_KeyboardEvent& ev) { KeyDown(ev); }
void InputKeyUp(const SDL_KeyboardEvent& ev) { KeyUp(ev); }
void InputText(const SDL_TextInputEvent& ev)
{
    if (std::exchange(g_input.textWithheld, false)) return;
    if (HostReady(WindowGeometryNow(), ev.type)) CrossSendTextInput(ev.text);
}
void InputMouseMotion(const SDL_MouseMotionEvent& ev) { MouseMotion(ev); }
void InputMouseButton(const SDL_MouseButtonEvent& ev) { MouseButton(ev); }
void InputWheel(const SDL_MouseWheelEvent& ev) { Wheel(ev); }
void InputMouseMotionTaken() { g_input.entryMotion = false; }

void InputPointerEntered(Uint32 windowId)
{
    if (windowId != WindowGeometryNow().windowId) return;
    // An entry the window's change or a warp made: the pointer did not
    // move, or went where the program put it.
    if (g_input.changeEntries > 0) {
        --g_input.changeEntries;
        g_input.entryMotion = false;
        return;
    }
    g_input.entryMotion = true;
}

void InputPointerLeft(Uint32 windowId)
{
    if (windowId == WindowGeometryNow().windowId) g_input.entryMotion = false;
}

void InputWindowChanged() { WindowChanged(); }

void InputWarpPointer(SDL_Window* window, int x, int y)
{
    SDL_WarpMouseInWindow(window, x, y);
    WindowChanged();
}

void EventHandlerSetSwapMouse(bool swap) { g_swapMouse = swap; }
bool EventHandlerSwapMouse() { return g_swapMouse.load(); }

void InputTranslationReset()
{
    g_input = InputState();
    g_swapMouse = false;
}
