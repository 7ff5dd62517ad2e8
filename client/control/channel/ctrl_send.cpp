/*
 * Builds the client's small control messages and queues each one through ctrl_client_sendmsg.
 * Window titles are rate-limited: send_get_title_info sends only while the title flag is set and a
 * window exists, and compares a replaceable clock with the time of the last title it sent.
 * ctrl_time_ms reads the wall clock and is kept apart from that interval clock.
 */
#include "control/channel/ctrl_send.h"

#include <SDL.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "control/channel/ctrl_log.h"
#include "control/channel/ctrl_queue.h"
#include "state/main_state.h"

namespace {

constexpr int64_t kTitleIntervalMs = 1001;

// Starts set; nothing in this file sets it again once ctrl_title_flag_clear has run.
std::atomic<bool> g_titleFlag{true};
// Time of the last title message on the steady clock, so that a wall-clock
// step back cannot hold titles for the length of the step; -1 before the
// first. Only the main thread sends titles.
std::atomic<int64_t> g_lastTitleMs{-1};

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A plain pointer, not an atomic: it is set and read on the main thread only.
CtrlTitleClock g_titleClock = &steady_ms;

}  // namespace

int64_t ctrl_time_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Example: tv_sec 12, tv_usec 345678 gives 12345 ms; the microseconds are cut off, not
    // rounded.
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool ctrl_title_flag() { return g_titleFlag.load(); }
void ctrl_title_flag_clear() { g_titleFlag = false; }

void ctrl_title_set_clock(CtrlTitleClock now) { g_titleClock = now != nullptr ? now : &steady_ms; }

int send_get_title_info()
{
    if (!g_titleFlag.load()) return 0;
    SDL_Window* window = MainState::instance().window.load();
    if (window == nullptr) return 0;
    int64_t now = g_titleClock();
    int64_t last = g_lastTitleMs.load();
    // With last at 5000, a call at 5900 is skipped (900 < 1001) and a call at 6001 sends.
    if (last >= 0 && now - last < kTitleIntervalMs) return 0;
    const char* title = SDL_GetWindowTitle(window);
    ctrlmsg msg;
    ctrlmsg_build_titleinfo(&msg, title, title != nullptr ? strlen(title) : 0);
    ctrl_client_sendmsg(&msg, CTRLMSG_TITLEINFO_SIZE);
    // Stamped even when the queue dropped the message, so a full queue does not cause another try
    // before the interval ends.
    g_lastTitleMs = now;
    ctrl_log("%s ", "send_get_title_info");
    return 1;
}

int SendClipDataToServer(const char* text, size_t length)
{
    ctrlmsg msg;
    int n = ctrlmsg_build_clipboard(&msg, text, length);
    if (n == 0) {
        ctrl_log("%s no data", "SendClipDataToServer");
        return 0;
    }
    return ctrl_client_sendmsg(&msg, CTRLMSG_CLIPBOARD_SIZE) > 0 ? n : 0;
}

int SendFrameRateMsg(int fps)
{
    ctrlsys_msg msg;
    // The rate is clamped to one byte: -3 is sent as 0 and 300 as 255.
    ctrlsys_build_framerate(&msg, uint8_t(fps < 0 ? 0 : fps > 255 ? 255 : fps));
    return ctrl_client_sendmsg(&msg, CTRLSYS_FRAMERATE_SIZE);
}

int SendCommandToLauncher(const ctrl_launcher_command* command)
{
    if (command == nullptr) return 0;
    sdlmsg msg;
    ctrlmsg_build_launcher(&msg, command);
    ctrl_log("%s com:%d", "SendCommandToLauncher", int(command->code));
    return ctrl_client_sendmsg(&msg, SDLMSG_COMMAND_SIZE);
}
