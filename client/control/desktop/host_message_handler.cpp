/*
 * Handles each message the game host sends: sdlmsg_client_replay_callback parses the raw bytes
 * into a ctrl_host_message and switches on its kind. Browser, folder, statistics, quit, resource
 * and voice work runs on the calling thread. Pointer warp, cursor, title and text-input work
 * becomes a task on the main-thread queue through MainDispatchLatest, in slots that Slots()
 * registers once. State is shared through MainState, GlobalVariable and the window-title template,
 * which other threads read.
 */
#include "control/desktop/host_message_handler.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "control/desktop/cross_bridge.h"
#include "control/message/ctrl_host_msg.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "control/desktop/input_translation.h"
#include "control/message/gb18030_text.h"
#include "control/files/file_bridge.h"
#include "control/files/file_bridge_paths.h"
#include "control/desktop/voice_command.h"
#include "control/desktop/window_geometry.h"
#include "state/global_variable.h"
#include "state/main_state.h"
#include "media/media_player.h"
#include "state/window_title.h"
#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"

namespace {

// Byte limit for the title copy, which ctrl_utf8_cut trims at a UTF-8 character boundary, and for
// the import prompt's copy, which is a plain substr.
constexpr size_t kHostTextMax = 255;  // title and prompt copies
// Byte limit for the "/select, " parameter string, also trimmed at a UTF-8 character boundary.
constexpr size_t kSelectParamsMax = 1023;

// Window work the host asks for is a task on the main-thread queue, in a
// slot of the handler's own per kind, so a flood of requests leaves only
// the last one waiting; the task does the work itself.
struct WindowWorkSlots {
    MainDispatchSlot warp = MainDispatchRegister("host pointer warp");
    MainDispatchSlot cursor = MainDispatchRegister("host cursor");
    MainDispatchSlot title = MainDispatchRegister("host title");
    MainDispatchSlot textInput = MainDispatchRegister("host text input");
    MainDispatchSlot textInputRect = MainDispatchRegister("host text input rectangle");
};

// A function-local static, so the five slots are registered exactly once, on first use, and C++
// makes that first initialisation thread-safe.
const WindowWorkSlots& Slots()
{
    static const WindowWorkSlots slots;
    return slots;
}

// Control thread.
void ApplyCursorOnMainThread()
{
    MainDispatchLatest(Slots().cursor, [] { EventHandlerApplyCursor(); });
}

void OnTextInput(const ctrl_host_message& m)
{
    // w[0] selects the request: 1 sets the text-input rectangle at (w[1], w[2]), 0 starts or stops
    // text input as w[1] says, and any other value does nothing.
    if (m.w[0] == 1) {
        // The casts make the words signed, so 0xFFFFFFFF becomes -1 and not a huge positive
        // coordinate.
        const int x = int32_t(m.w[1]), y = int32_t(m.w[2]);
        MainDispatchLatest(Slots().textInputRect, [x, y] {
            SDL_Rect rect = {x, y, 0, 0};
            SDL_SetTextInputRect(&rect);
        });
    } else if (m.w[0] == 0) {
        const bool on = m.w[1] != 0;
        MainDispatchLatest(Slots().textInput, [on] { on ? SDL_StartTextInput() : SDL_StopTextInput(); });
    }
}

void OnWarpMouse(const ctrl_host_message& m)
{
    uint16_t x = m.x, y = m.y;
    const WindowGeometry g = WindowGeometryNow();
    if (!g.streamSized) {
        // No picture yet for the position to be in. One line: a host may
        // send many before the stream starts.
        static std::atomic<bool> said{false};
        // exchange lets only the first dropped warp log, even when several transport threads race
        // here.
        if (!said.exchange(true))
            CXLogWarn("%s pointer warp to (%u, %u) dropped: the stream's size is not known yet (said once)",
                      "sdlmsg_client_replay_callback", unsigned(x), unsigned(y));
        return;
    }
    // A value beyond the host's screen was sent in the other byte order; a
    // stream larger than 1920x1080 is a larger screen.
    if (x > std::max(1920, g.pictureWidth)) x = uint16_t(x >> 8 | x << 8);
    if (y > std::max(1080, g.pictureHeight)) y = uint16_t(y >> 8 | y << 8);
    // Picture coordinates are scaled to window coordinates: with a 1920-wide picture in a 960-wide
    // window, x = 100 becomes 50.
    const int wx = int(roundf(float(x) * float(g.windowWidth) / float(g.pictureWidth)));
    const int wy = int(roundf(float(y) * float(g.windowHeight) / float(g.pictureHeight)));
    // X11 wants window calls on the thread that runs the event loop; only
    // the last warp the host asked for is worth doing.
    MainDispatchLatest(Slots().warp, [wx, wy] {
        // The window is loaded when the task runs, because it may be gone by then; with no window
        // the warp is skipped.
        if (SDL_Window* window = MainState::instance().window.load()) InputWarpPointer(window, wx, wy);
    });
}

void OnSetCursor(const ctrl_host_message& m)
{
    const unsigned index = m.x;
    ctrl_log("SDL_EVENT_MSGTYPE_SETCURSOR_S2C receive index:%d\n", int(index));
    GlobalVariable::instance().selectCursor(index);
    // Only cursor indices 0 and 64 schedule the cursor task here; every index is still passed to
    // selectCursor.
    if (index == 0 || index == 64) ApplyCursorOnMainThread();
}

void OnSetTitle(const ctrl_host_message& m)
{
    // Without a main window the title is ignored, and the stored template stays unchanged.
    if (MainState::instance().window.load() == nullptr) return;
    ctrl_title_flag_clear();
    std::string text = m.text.substr(0, ctrl_utf8_cut(m.text.data(), m.text.size(), kHostTextMax));
    bool isTemplate = true;
    std::string current = WindowTitleTemplate(&isTemplate);
    // The window's title belongs to the main thread; the last title the
    // host set is what it shows unless a resize formatted the template.
    if (!isTemplate && current == text) return;
    // The template is stored as a plain title before the task is posted, so a later identical
    // title is skipped by the check above.
    SetWindowTitleTemplate(text, false);
    MainDispatchLatest(Slots().title, [text] { EventHandlerSetTitle(text); });
    CXLogLimited(CXLOG_ERROR, "%s set title:%s current:%s ", "sdlmsg_client_replay_callback", text.c_str(),
                 current.c_str());
}

void OnSendImport(const ctrl_host_message& m)
{
    ctrl_log("SDL_EVENT_MSGTYPE_SENDIMPORT_S2C begin");
    // The transport reuses its buffer once we return: the prompt gets a copy.
    StartImportPrompt(m.text.substr(0, kHostTextMax), GetCocoaWindow());
    ctrl_log("SDL_EVENT_MSGTYPE_SENDIMPORT_S2C end");
}

void ReplaceLastDcim(std::string* path)
{
    // Paths under 4 bytes cannot hold "dcim". rfind changes only the last match: "a\\dcim\\dcim"
    // becomes "a\\dcim\\DCIM".
    if (path->size() < 4) return;
    size_t at = path->rfind("dcim");
    if (at != std::string::npos) path->replace(at, 4, "DCIM");
}

void OnOpenFolder(const ctrl_host_message& m)
{
    const bool shell = m.type == SDL_EVENT_MSGTYPE_SHELLOPENDIR_S2C;
    const char* name = shell ? "SHELLOPENDIR" : "INITOPENDIR";
    ctrl_log("\tcase SDL_EVENT_MSGTYPE_%s_S2C path:%s", name, m.text.c_str());
    // GB 18030 lets '\\' and ASCII letters appear inside a character, so
    // the path is split and searched only once it is UTF-8.
    std::optional<std::string> hostPath = CrossGbkToUtf8(m.text.data(), m.text.size());
    if (!hostPath) {
        ctrl_log("\tcase SDL_EVENT_MSGTYPE_%s_S2C path does not decode as GB 18030, dropped", name);
        return;
    }
    if (!CrossIsSafeRelativePath(*hostPath)) {
        ctrl_log("\tcase SDL_EVENT_MSGTYPE_%s_S2C refused a path that leaves the working folder", name);
        return;
    }
    std::string path = shell ? std::string("userdata\\") + kHostTitleFolder + "\\" + *hostPath : *hostPath;
    ReplaceLastDcim(&path);
    if (shell) mkdir_recursive_utf8(path);
    std::string params = "/select, " + path;
    // params is only logged here; it is cut so the log line stays bounded.
    params.resize(ctrl_utf8_cut(params.data(), params.size(), kSelectParamsMax));
    ctrl_log("\tcase SDL_EVENT_MSGTYPE_%s_S2C szParams:%s", name, params.c_str());
    std::string folder = "\\" + path;
    folder.resize(folder.find_last_of("\\/"));
    ctrl_log("    case SDL_EVENT_MSGTYPE_%s_S2C mac path:%s", name, folder.c_str());
    CrossOpenBundlePath(folder.c_str());
}

void OnStatistics(const ctrl_host_message& m)
{
    const ctrl_host_statistics& s = m.stats;
    MainState& state = MainState::instance();
    // Subtracting as unsigned and then casting to int32 survives a wrap of the 32-bit millisecond
    // clock. Now 5 and sent 0xFFFFFFFB give a delta of 10, so the stored latency is 5.
    const int32_t delta = int32_t(uint32_t(ctrl_time_ms()) - uint32_t(s.sendTimeMs));
    const int latency = delta / 2;
    state.controlLatencyMs = latency;
    state.encodeLatencyMs = s.encodeLatencyMs;
    state.setHostTexts({s.version, s.user, s.zq5});
    state.hostPid = s.hostPid;
    state.bitrateKbps = int(s.bitrateKbps);
    state.balance = s.balance;
    // Only every tenth statistics message is logged.
    if (s.index % 10 == 0)
        ctrl_log(
            "SDL_EVENT_MSGTYPE_GETSTATIC_S2C staticindex:%d sendtime:%llu,max:%d min:%d avg:%d send_delay:%d pid:%d",
            s.index, static_cast<unsigned long long>(s.sendTimeMs), s.maxLatency, s.minLatency, s.avgLatency, latency,
            s.hostPid);
}

void OnResourceInfo(const ctrl_host_message& m)
{
    ClientResourceInfoProcess(int(m.msgtype), int(m.value), m.text.c_str());
    ctrl_log("case SDL_EVENT_MSGTYPE_RESOURCE_INFO_S2C iSendMsgType:%d iSendMsgContent:%d strSendUser:%s",
             int(m.msgtype), int(m.value), m.text.c_str());
    // The reply is an empty resource-info command, sent once for each resource message the handler
    // receives.
    sdlmsg reply;
    sdlmsg_build_command(&reply, SDL_EVENT_MSGTYPE_RESOURCE_INFO_C2S, nullptr, 0, 0, 0, 0, 0);
    ctrl_client_sendmsg(&reply, SDLMSG_COMMAND_SIZE);
    ctrl_log("SDL_EVENT_MSGTYPE_RESOURCE_INFO_S2C reply");
}

// The voice driver reads a whole 868-byte command: a shorter message goes
// on zero-filled.
void ForwardVoiceCommand(const ctrl_host_message& m)
{
    VoiceCommand command;
    // A null payload is read with length 0, so the whole command comes out zero-filled.
    VoiceCommandRead(m.data, m.data != nullptr ? m.dataLength : 0, &command);
    MediaPlayer::instance().postVoiceCommand(&command);
}

}  // namespace

void sdlmsg_client_replay_callback(const void* message, int length)
{
    ctrl_host_message m;
    // A negative length is passed as 0; any message that fails to parse is dropped without a log
    // line.
    if (ctrl_parse_host_message(static_cast<const uint8_t*>(message), length > 0 ? size_t(length) : 0, &m) < 0) return;

    switch (m.kind) {
    case CTRL_HOST_OPENURL:
        ctrl_log("sdl replayer: CrossOpenSystemBrowser %s", m.text.c_str());
        CrossOpenSystemBrowser(m.text.c_str());
        break;
    case CTRL_HOST_TEXTINPUT:
        OnTextInput(m);
        break;
    case CTRL_HOST_WARPMOUSE:
        OnWarpMouse(m);
        break;
    case CTRL_HOST_SHOWCURSOR:
        GlobalVariable::instance().setCustomCursor(m.flag != 0);
        // Hidden, the custom cursor waits for the next one the host sets.
        if (m.flag != 0) ApplyCursorOnMainThread();
        break;
    case CTRL_HOST_SETCURSOR:
        OnSetCursor(m);
        break;
    case CTRL_HOST_DYNCURSOR:
        GlobalVariable::instance().SaveDynamicCursor(m.cursorNumber, m.fragmentIndex, m.fragmentFlag, m.data,
                                                     int(m.dataLength));
        break;
    case CTRL_HOST_CLIPBOARD:
        // The size counts the terminating NUL that std::string keeps after its data.
        CrossSetClipboardText(m.text.data(), m.text.size() + 1);
        break;
    case CTRL_HOST_SETTITLE:
        OnSetTitle(m);
        break;
    case CTRL_HOST_GAME_TO_STREAMING:
        if (m.msgtype == STREAMING_EVENT_RESIZE_WINDOW_RSP)
            ctrl_log(
                "SDL_EVENT_MSGTYPE_GAME_TO_STREAMING: STREAMING_EVENT_RESIZE_WINDOW_RSP msgtype:%d "
                "resizeWindowState:%d time:%llu",
                int(m.msgtype), int(m.resizeWindowState), static_cast<unsigned long long>(m.time));
        else
            ctrl_log("SDL_EVENT_MSGTYPE_GAME_TO_STREAMING: game msg msgtype:%d balance:%d", int(m.msgtype),
                     int(m.value));
        break;
    case CTRL_HOST_STREAMING_RSP:
        ctrl_log("SDL_EVENT_MSGTYPE_STREAMING_RSP: game msg msgtype:%d result:%d", int(m.msgtype), int(m.result));
        break;
    case CTRL_HOST_EXPORTFILE:
        ClientProcessExportFileMsg(m);
        break;
    case CTRL_HOST_SENDIMPORT:
        OnSendImport(m);
        break;
    case CTRL_HOST_SHELLOPENDIR:
    case CTRL_HOST_INITOPENDIR:
        OnOpenFolder(m);
        break;
    case CTRL_HOST_GETSTATIC:
        OnStatistics(m);
        break;
    case CTRL_HOST_SWAPMOUSE:
        ctrl_log("\tcase SDL_EVENT_MSGTYPE_SWAPMOUSE_S2C cursor_show:%d", int(m.flag));
        EventHandlerSetSwapMouse(m.flag != 0);
        break;
    case CTRL_HOST_SAVEPICTURE:
        ctrl_log("    case SDL_EVENT_MSGTYPE_SAVEPICTURE_S2C titledata:%s port:%s", m.picture.remotePath.c_str(),
                 m.picture.portText.c_str());
        // The SAVEPICTURE message type shows a save alert; any other type parsed into this kind
        // downloads the picture directly.
        if (m.type == SDL_EVENT_MSGTYPE_SAVEPICTURE_S2C) CrossShowSaveAlert(GetCocoaWindow(), m.picture);
        else CrossDownloadPicture(m.picture);
        break;
    case CTRL_HOST_POSTQUIT:
        ctrl_log("case SDL_EVENT_MSGTYPE_POSTQUITMSG_S2C exit:%d", int(m.value));
        // stop() is called on the transport thread, not through the main-thread queue.
        MainState::instance().stop();
        break;
    case CTRL_HOST_RESOURCE_INFO:
        OnResourceInfo(m);
        break;
    case CTRL_HOST_VOICE:
        ForwardVoiceCommand(m);
        break;
    case CTRL_HOST_IGNORED:
        break;
    }
}
