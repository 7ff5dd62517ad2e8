#include "hostside/sdl_replayer.h"

#include <SDL_keycode.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "control/channel/ctrl_log.h"
#include "hostside/ctrl_server.h"
#include "inputposter/input_poster.h"

static_assert(sizeof(sdl_replayer_module_record) == 152, "the module record is 152 bytes");
static_assert(offsetof(sdl_replayer_module_record, kind) == 8, "kind at byte 8");
static_assert(offsetof(sdl_replayer_module_record, name) == 16, "name at byte 16");
static_assert(offsetof(sdl_replayer_module_record, init) == 32, "initialiser at byte 32");
static_assert(offsetof(sdl_replayer_module_record, zero) == 56, "second function at byte 56");

namespace {

// macOS virtual key codes (US-ANSI positions).
enum : uint16_t {
    kVK_A = 0,
    kVK_S = 1,
    kVK_D = 2,
    kVK_F = 3,
    kVK_H = 4,
    kVK_G = 5,
    kVK_Z = 6,
    kVK_X = 7,
    kVK_C = 8,
    kVK_V = 9,
    kVK_B = 11,
    kVK_Q = 12,
    kVK_W = 13,
    kVK_E = 14,
    kVK_R = 15,
    kVK_Y = 16,
    kVK_T = 17,
    kVK_1 = 18,
    kVK_2 = 19,
    kVK_3 = 20,
    kVK_4 = 21,
    kVK_6 = 22,
    kVK_5 = 23,
    kVK_Equal = 24,
    kVK_9 = 25,
    kVK_7 = 26,
    kVK_Minus = 27,
    kVK_8 = 28,
    kVK_0 = 29,
    kVK_RightBracket = 30,
    kVK_O = 31,
    kVK_U = 32,
    kVK_LeftBracket = 33,
    kVK_I = 34,
    kVK_P = 35,
    kVK_Return = 36,
    kVK_L = 37,
    kVK_J = 38,
    kVK_Quote = 39,
    kVK_K = 40,
    kVK_Semicolon = 41,
    kVK_Backslash = 42,
    kVK_Comma = 43,
    kVK_Slash = 44,
    kVK_N = 45,
    kVK_M = 46,
    kVK_Period = 47,
    kVK_Tab = 48,
    kVK_Space = 49,
    kVK_Grave = 50,
    kVK_Delete = 51,
    kVK_Escape = 53,
    kVK_Command = 55,
    kVK_Shift = 56,
    kVK_CapsLock = 57,
    kVK_Option = 58,
    kVK_Control = 59,
    kVK_RightShift = 60,
    kVK_RightOption = 61,
    kVK_RightControl = 62,
    kVK_KeypadDecimal = 65,
    kVK_KeypadMultiply = 67,
    kVK_KeypadPlus = 69,
    kVK_KeypadDivide = 75,
    kVK_KeypadEnter = 76,
    kVK_KeypadMinus = 78,
    kVK_KeypadEquals = 81,
    kVK_Keypad0 = 82,
    kVK_Keypad1 = 83,
    kVK_Keypad2 = 84,
    kVK_Keypad3 = 85,
    kVK_Keypad4 = 86,
    kVK_Keypad5 = 87,
    kVK_Keypad6 = 88,
    kVK_Keypad7 = 89,
    kVK_Keypad8 = 91,
    kVK_Keypad9 = 92,
    kVK_F5 = 96,
    kVK_F6 = 97,
    kVK_F7 = 98,
    kVK_F3 = 99,
    kVK_F8 = 100,
    kVK_F9 = 101,
    kVK_F11 = 103,
    kVK_F13 = 105,
    kVK_F14 = 107,
    kVK_F10 = 109,
    kVK_F12 = 111,
    kVK_F15 = 113,
    kVK_Help = 114,
    kVK_Home = 115,
    kVK_PageUp = 116,
    kVK_ForwardDelete = 117,
    kVK_F4 = 118,
    kVK_End = 119,
    kVK_F2 = 120,
    kVK_PageDown = 121,
    kVK_F1 = 122,
    kVK_LeftArrow = 123,
    kVK_RightArrow = 124,
    kVK_DownArrow = 125,
    kVK_UpArrow = 126,
};

const std::unordered_map<int32_t, uint16_t>& KeyMap()
{
    static const std::unordered_map<int32_t, uint16_t> map = [] {
        std::unordered_map<int32_t, uint16_t> m = {
            {SDLK_TAB, kVK_Tab},
            {SDLK_RETURN, kVK_Return},
            {SDLK_ESCAPE, kVK_Escape},
            {SDLK_SPACE, kVK_Space},
            {SDLK_QUOTE, kVK_Quote},
            {SDLK_QUOTEDBL, kVK_Quote},
            {SDLK_EQUALS, kVK_Equal},
            {SDLK_PLUS, kVK_Equal},
            {SDLK_COMMA, kVK_Comma},
            {SDLK_LESS, kVK_Comma},
            {SDLK_MINUS, kVK_Minus},
            {SDLK_UNDERSCORE, kVK_Minus},
            {SDLK_PERIOD, kVK_Period},
            {SDLK_GREATER, kVK_Period},
            {SDLK_SLASH, kVK_Slash},
            {SDLK_QUESTION, kVK_Slash},
            {SDLK_SEMICOLON, kVK_Semicolon},
            {SDLK_COLON, kVK_Semicolon},
            {SDLK_LEFTBRACKET, kVK_LeftBracket},
            {SDLK_RIGHTBRACKET, kVK_RightBracket},
            {SDLK_BACKSLASH, kVK_Backslash},
            {SDLK_BACKQUOTE, kVK_Grave},
            {SDLK_KP_PERIOD, kVK_KeypadDecimal},
            {SDLK_KP_DIVIDE, kVK_KeypadDivide},
            {SDLK_KP_MULTIPLY, kVK_KeypadMultiply},
            {SDLK_KP_MINUS, kVK_KeypadMinus},
            {SDLK_KP_PLUS, kVK_KeypadPlus},
            {SDLK_KP_ENTER, kVK_KeypadEnter},
            {SDLK_KP_EQUALS, kVK_KeypadEquals},
            {SDLK_UP, kVK_UpArrow},
            {SDLK_DOWN, kVK_DownArrow},
            {SDLK_LEFT, kVK_LeftArrow},
            {SDLK_RIGHT, kVK_RightArrow},
            {SDLK_HOME, kVK_Home},
            {SDLK_END, kVK_End},
            {SDLK_PAGEUP, kVK_PageUp},
            {SDLK_PAGEDOWN, kVK_PageDown},
            {SDLK_CAPSLOCK, kVK_CapsLock},
            {SDLK_LSHIFT, kVK_Shift},
            {SDLK_RSHIFT, kVK_RightShift},
            {SDLK_LCTRL, kVK_Control},
            {SDLK_RCTRL, kVK_RightControl},
            {SDLK_LALT, kVK_Option},
            {SDLK_RALT, kVK_RightOption},
            {SDLK_LGUI, kVK_Command},
            // The right Command key replays as the left one.
            {SDLK_RGUI, kVK_Command},
            {SDLK_HELP, kVK_Help},
            // Backspace and Delete are crossed over on purpose: the host's
            // games expect them so.
            {SDLK_BACKSPACE, kVK_ForwardDelete},
            {SDLK_DELETE, kVK_Delete},
        };
        const uint16_t digits[] = {kVK_0, kVK_1, kVK_2, kVK_3, kVK_4, kVK_5, kVK_6, kVK_7, kVK_8, kVK_9};
        const uint16_t keypad[] = {kVK_Keypad0, kVK_Keypad1, kVK_Keypad2, kVK_Keypad3, kVK_Keypad4,
                                   kVK_Keypad5, kVK_Keypad6, kVK_Keypad7, kVK_Keypad8, kVK_Keypad9};
        const int32_t keypadKeys[] = {SDLK_KP_0, SDLK_KP_1, SDLK_KP_2, SDLK_KP_3, SDLK_KP_4,
                                      SDLK_KP_5, SDLK_KP_6, SDLK_KP_7, SDLK_KP_8, SDLK_KP_9};
        for (int i = 0; i < 10; ++i) {
            m[SDLK_0 + i] = digits[i];
            m[keypadKeys[i]] = keypad[i];
        }
        const uint16_t letters[] = {kVK_A, kVK_B, kVK_C, kVK_D, kVK_E, kVK_F, kVK_G, kVK_H, kVK_I,
                                    kVK_J, kVK_K, kVK_L, kVK_M, kVK_N, kVK_O, kVK_P, kVK_Q, kVK_R,
                                    kVK_S, kVK_T, kVK_U, kVK_V, kVK_W, kVK_X, kVK_Y, kVK_Z};
        for (int i = 0; i < 26; ++i) m[SDLK_a + i] = letters[i];
        const int32_t fkeys[] = {SDLK_F1, SDLK_F2,  SDLK_F3,  SDLK_F4,  SDLK_F5,  SDLK_F6,  SDLK_F7, SDLK_F8,
                                 SDLK_F9, SDLK_F10, SDLK_F11, SDLK_F12, SDLK_F13, SDLK_F14, SDLK_F15};
        const uint16_t fcodes[] = {kVK_F1, kVK_F2,  kVK_F3,  kVK_F4,  kVK_F5,  kVK_F6,  kVK_F7, kVK_F8,
                                   kVK_F9, kVK_F10, kVK_F11, kVK_F12, kVK_F13, kVK_F14, kVK_F15};
        for (int i = 0; i < 15; ++i) m[fkeys[i]] = fcodes[i];
        return m;
    }();
    return map;
}

struct ReplayerState {
    std::mutex lock;
    bool hasCrop = false;
    sdl_replayer_rect crop{};
    int screenWidth = 0;
    int screenHeight = 0;
    double lastX = 0;
    double lastY = 0;
    std::set<uint16_t> droppedScancodes;
    std::set<int32_t> droppedKeycodes;
};

ReplayerState& State()
{
    static ReplayerState state;
    return state;
}

uint16_t U16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

int ZeroFunction(void*) { return 0; }

void ReplayKey(ReplayerState& s, const uint8_t* p)
{
    const uint8_t pressed = p[4];
    const uint16_t scancode = U16(p + 7);
    const int32_t keycode = int32_t(U32(p + 9));
    const uint16_t modifiers = U16(p + 17);
    if (s.droppedScancodes.count(scancode) != 0 || s.droppedKeycodes.count(keycode) != 0) return;
    const auto& map = KeyMap();
    const auto found = map.find(keycode);
    if (found == map.end()) {
        ctrl_log("sdl replayer: undefined key scan=%u(%04x) key=%u(%04x) mod=%u(%04x) pressed=%d", unsigned(scancode),
                 unsigned(scancode), unsigned(keycode), unsigned(keycode), unsigned(modifiers), unsigned(modifiers),
                 int(pressed));
        return;
    }
    // Modifiers come as key messages of their own.
    InputPosterKey(found->second, pressed != 0);
}

void ReplayButton(ReplayerState& s, const uint8_t* p)
{
    const bool pressed = p[4] != 0;
    switch (p[5]) {
    case 1:
        InputPosterButton(INPUT_POSTER_BUTTON_LEFT, pressed, s.lastX, s.lastY);
        break;
    case 3:
        InputPosterButton(INPUT_POSTER_BUTTON_RIGHT, pressed, s.lastX, s.lastY);
        break;
    case 2:
        InputPosterButton(INPUT_POSTER_BUTTON_OTHER, pressed, s.lastX, s.lastY);
        break;
    case 4:
        if (pressed) InputPosterScroll(1, -5, 0);
        break;
    case 5:
        if (pressed) InputPosterScroll(1, 5, 0);
        break;
    default:
        break;
    }
}

void ReplayMotion(ReplayerState& s, const uint8_t* p)
{
    s.lastX = double(U16(p + 8)) + (s.hasCrop ? s.crop.left : 0);
    s.lastY = double(U16(p + 10)) + (s.hasCrop ? s.crop.top : 0);
    InputPosterMove(s.lastX, s.lastY);
}

void ReplayWheel(const uint8_t* p)
{
    const int16_t dy = int16_t(U16(p + 8));
    const int16_t dx = int16_t(U16(p + 10));
    if (dy == 0 && dx == 0) return;
    const int vertical = dy > 0 ? -5 : dy < 0 ? 5 : 0;
    const int horizontal = dx > 0 ? 5 : dx < 0 ? -5 : 0;
    InputPosterScroll(2, vertical, horizontal);
}

}  // namespace

sdl_replayer_module_record* sdl_replayer_module()
{
    static sdl_replayer_module_record record = [] {
        sdl_replayer_module_record r;
        memset(&r, 0, sizeof r);
        r.kind = 1;
        static const char kName[] = "control-SDL";
        r.name = new char[sizeof kName];
        memcpy(r.name, kName, sizeof kName);
        r.init = sdl_replayer_init;
        r.zero = ZeroFunction;
        return r;
    }();
    return &record;
}

int sdl_replayer_init(const sdl_replayer_rect* crop)
{
    KeyMap();
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (crop != nullptr) {
        sdl_replayer_rect r;
        r.left = std::min(crop->left, crop->right);
        r.right = std::max(crop->left, crop->right);
        r.top = std::min(crop->top, crop->bottom);
        r.bottom = std::max(crop->top, crop->bottom);
        s.crop = r;
        s.hasCrop = true;
        ctrl_log("controller: crop rect (%d,%d)-(%d,%d)", r.left, r.top, r.right, r.bottom);
    }
    ctrl_log("sdl_replayer: sizeof(sdlmsg) = %d", int(sizeof(sdlmsg)));
    int width = 0, height = 0;
    if (!InputPosterScreenSize(&width, &height)) width = height = 0;
    s.screenWidth = width;
    s.screenHeight = height;
    ctrl_set_output_size(width, height);
    ctrl_set_screen_size(width, height);
    ctrl_log("sdl replayer: Replay using CGPostEvent(), screen-size=%dx%d", width, height);
    return 0;
}

size_t sdl_replayer_record_size(uint8_t kind)
{
    switch (kind) {
    case SDL_EVENT_MSGTYPE_KEY_C2S:
        return SDLMSG_KEY_SIZE;
    case SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S:
    case SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S:
    case SDL_EVENT_MSGTYPE_WHEEL_C2S:
        return SDLMSG_MOUSE_SIZE;
    default:
        return 0;
    }
}

void sdl_replayer_callback(const uint8_t* message, int length)
{
    if (message == nullptr || length < int(sizeof(ctrlmsg_header))) return;
    const int size = ctrlmsg_get_size(message);
    if (length != size) ctrl_log("message length mismatched. (%d != %d)", length, size);
    // Only the bytes received count: a record too short for its kind's
    // fields would be read past its end.
    const size_t need = sdl_replayer_record_size(message[2]);
    if (need == 0 || size_t(length) < need) return;
    sdlmsg copy;
    memset(&copy, 0, sizeof copy);
    memcpy(&copy, message, std::min(size_t(length), sizeof copy));
    sdl_replayer_replay(&copy);
}

void sdl_replayer_replay(sdlmsg* msg)
{
    if (msg == nullptr) return;
    sdlmsg_to_host_order(msg);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    switch (msg->hdr.type) {
    case SDL_EVENT_MSGTYPE_KEY_C2S:
        ReplayKey(s, p);
        break;
    case SDL_EVENT_MSGTYPE_MOUSEBUTTON_C2S:
        ReplayButton(s, p);
        break;
    case SDL_EVENT_MSGTYPE_MOUSEMOVE_C2S:
        ReplayMotion(s, p);
        break;
    case SDL_EVENT_MSGTYPE_WHEEL_C2S:
        ReplayWheel(p);
        break;
    default:
        break;
    }
}

int sdl_replayer_drop_scancode(uint16_t scancode, int remove)
{
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (remove == 0) s.droppedScancodes.insert(scancode);
    else s.droppedScancodes.erase(scancode);
    return 0;
}

int sdl_replayer_drop_keycode(int32_t keycode, int remove)
{
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (remove == 0) s.droppedKeycodes.insert(keycode);
    else s.droppedKeycodes.erase(keycode);
    return 0;
}

bool sdl_replayer_is_dropped_scancode(uint16_t scancode)
{
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.droppedScancodes.count(scancode) != 0;
}

bool sdl_replayer_is_dropped_keycode(int32_t keycode)
{
    ReplayerState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.droppedKeycodes.count(keycode) != 0;
}

int sdl_replayer_virtual_key(int32_t keycode)
{
    const auto& map = KeyMap();
    const auto found = map.find(keycode);
    return found == map.end() ? -1 : found->second;
}
