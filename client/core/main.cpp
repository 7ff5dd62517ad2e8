// Program entry of the streaming client: start-up in a fixed order, the SDL
// event loop on the main thread, and the stop.
//
// Command line (every number read with atoi):
//   1 configuration file   2 stream URL ("rtsp://" or "vantor://")
//   3 packed ports         4 player flags (default 1)
//   5 fullscreen flag      6 control transport (0 ENet, 1 TCP, 2 QuickNet)
//   7 password             8 user name
//   9 initial bitrate in kilobytes per second
// Exit status: 0 normal end or no argument; -1 bad configuration, URL,
// arguments or SDL start; -4 control channel not connected at start-up.
#include <SDL.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "system/cxlog.h"
#include "control/event_handler.h"
#include "maindispatch/main_dispatch.h"
#include "core/main_loop.h"
#include "core/main_state.h"
#include "core/media_player.h"
#include "core/qx_config.h"
#include "core/qx_rtsp_config.h"
#include "core/user_events.h"
#include "core/window_title.h"

namespace {

constexpr const char* kLogFolder = "./logs/streaming-log";
constexpr int kPasswordArg = 7;

// ---------------------------------------------------------------------------
// Components that this build does not contain yet. Each keeps its place in
// the start-up and stop order below, so adding one changes only its own
// function here.

// Crash reporter and device information.
void InitDeviceInfo() {}

// Client-core callbacks: the main logger's information level as its log
// function, OnLossRate and OnTraffic (main_state.h).
void InstallCoreCallbacks() {}

// Control configuration, control queue, control thread and, for ENet (0) and
// QuickNet (2), the wait for its first connection followed by the initial
// bitrate and the first time-statistics messages. Returns the first
// connection's result: negative when it failed.
int StartControlChannel(qx_rtsp_config* rtsp, int transport)
{
    (void)transport;
    if (rtsp->controlEnabled) CXLogWarn("control channel: not part of this build, running without it");
    return 0;
}

// Clears the control-enabled flag, wakes the control client and joins the
// control thread when one was started.
void StopControlChannel() {}

void StartWatchdog() {}
void StartConnectionThread() {}
void StartNetworkMonitor() {}
void StartStatisticsThread() {}
void SendStartEncode() {}

// Media player: its threads wait for units from the connection, and it asks
// for the main window once the stream is parsed. Until the connection feeds
// it a stream, ask for the window here too so the program shows it (the
// window is made once).
void StartMediaPlayer(int playerFlags)
{
    MediaPlayer& player = MediaPlayer::instance();
    player.init();
    if (player.start(playerFlags) != 0) CXLogError("[MediaPlayer] start failed.\n");
    PushUserEvent(SDL_USEREVENT_CREATE_WINDOW);
}

// Joins the player's threads, closes the audio device and frees the
// renderer, all before SDL shuts down.
void StopMediaPlayer() { MediaPlayer::instance().deinit(); }

// Stops the connection stages in reverse order.
void StopConnection() {}
// ---------------------------------------------------------------------------

int ArgInt(int argc, char** argv, int position, int absent)
{
    return argc > position ? std::atoi(argv[position]) : absent;
}

// Ends start-up with a failure: the lines logged so far still reach the file.
int FailStartup(int status)
{
    CXLogShutdown();
    return status;
}

void DestroyWindow()
{
    MainState& state = MainState::instance();
    if (SDL_Window* window = state.window.exchange(nullptr)) SDL_DestroyWindow(window);
}

}  // namespace

int main(int argc, char** argv)
{
    // 1. Log folder and logger.
    mkdir("./logs", 0755);
    mkdir(kLogFolder, 0755);
    CXLogInit(kLogFolder, "strieaming", 255, 255);
    // 2.
    InitDeviceInfo();
    // 3.
    if (argc < 2) {
        CXLogShutdown();
        return 0;
    }
    // 4.
    InstallCoreCallbacks();
    MainState& state = MainState::instance();
    state.reset();
    for (int i = 0; i < argc; ++i) {
        if (i == kPasswordArg) {
            CXLogInfo("argv[%d]=%s", i, qx_mask_secret(argv[i]).c_str());
        } else {
            CXLogInfo("argv[%d]=%s", i, argv[i]);
        }
    }
    if (argc < 3) {
        CXLogError("missing stream URL: usage: %s config url [ports] [player-flags] [fullscreen] [transport] "
                   "[password] [user] [bitrate]", argv[0]);
        return FailStartup(-1);
    }
    CXLogInfo("url=%s", argv[2]);

    // 5. Configuration file and URL.
    if (qx_init(argv[1], argv[2]) < 0) {
        CXLogError("cannot load configuration file '%s'", argv[1]);
        return FailStartup(-1);
    }
    // 6.
    if (qx_config_get_bool("control-relative-mouse-mode", 0)) {
        CXLogError("*** Relative mouse mode enabled.");
        state.relativeMouse = true;
    }
    // 7.
    char title[256];
    if (qx_config_get_string("window-title", title, sizeof title) != nullptr) SetWindowTitleTemplate(title, true);
    // 8.
    qx_rtsp_config* rtsp = qx_rtsp_config_global();
    if (qx_rtsp_config_parse(rtsp) < 0) {
        CXLogError("parse configuration failed.");
        return FailStartup(-1);
    }
    // 9. Command-line overrides.
    if (argc > 3) {
        long packed = std::atoi(argv[3]);
        qx_split_packed_port(packed, &rtsp->serverPort, &rtsp->controllerPort);
        CXLogInfo("# [config]: %d ==> server port = %d, controller port = %d", static_cast<int>(packed),
                  rtsp->serverPort, rtsp->controllerPort);
    }
    rtsp->playerFlags = ArgInt(argc, argv, 4, 1);
    state.fullscreen = ArgInt(argc, argv, 5, 0);
    state.transport = ArgInt(argc, argv, 6, 1);
    if (argc > 7) {
        if (std::strlen(argv[7]) >= sizeof state.password) {
            CXLogError("%s, passwd strlen exceed %u", "main", 511u);
            return FailStartup(-1);
        }
        std::strcpy(state.password, argv[7]);
    }
    if (argc > 8) {
        if (std::strlen(argv[8]) >= sizeof state.user) {
            CXLogError("%s, user strlen exceed %u", "main", 255u);
            return FailStartup(-1);
        }
        std::strcpy(state.user, argv[8]);
    }
    // 10. Quality table.
    rtsp->bitrateKbps = qx_build_quality_table(ArgInt(argc, argv, 9, 0));
    const int* slots = QualityTable::instance().slots;
    CXLogInfo("[Video Quality] %d %d %d %d", slots[0], slots[1], slots[2], slots[3]);
    state.bitrateKbps = rtsp->bitrateKbps;
    // 11. Server address.
    qx_rtsp_config_resolve_server(rtsp, rtsp->serverName.c_str());
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr address{};
    address.s_addr = rtsp->serverAddress;
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    CXLogInfo("Remote server @ %s[%s]:%d", rtsp->serverName.c_str(), dotted, rtsp->serverPort);
    state.serverIp = dotted;
    // 12. SDL.
    if (SDL_Init(SDL_INIT_EVERYTHING) != 0) {
        CXLogError("SDL init failed: %s", SDL_GetError());
        return FailStartup(-1);
    }
    // 13.
    if (!rtsp->softwareRenderer) {
        CXLogInfo("SDL: prefer opengl hardware renderer.");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    }
    // 14.
    std::printf("control port: %u\n", static_cast<unsigned>(rtsp->controllerPort));
    std::fflush(stdout);
    // 15-18. Control channel; a failed first connection ends the program.
    if (StartControlChannel(rtsp, state.transport) < 0) {
        StopControlChannel();
        CXLogError("control stream connect timeout!");
        SDL_Quit();
        qx_deinit();
        CXLogInfo("[SDL] exit ...\n");
        CXLogInfo("[CtrlClient] exit ...\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        CXLogShutdown();
        return -4;
    }
    // 19.
    if (qx_config_get_bool("enable-watchdog", 1))
        StartWatchdog();
    else
        CXLogInfo("watchdog disabled.");
    // 20.
    state.url = argv[2];
    state.serverName = rtsp->serverName;
    state.serverPort = static_cast<uint16_t>(rtsp->serverPort);
    state.videoPort = static_cast<uint16_t>(rtsp->videoPort);
    state.audioPort = static_cast<uint16_t>(rtsp->audioPort);
    state.appVersion = "7.1.415.0";
    state.serverSoftwareVersion = "3.19.0.94";
    state.running = true;
    // 21-25.
    StartConnectionThread();
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    StartNetworkMonitor();
    StartStatisticsThread();
    SendStartEncode();
    // 26.
    SDL_TimerID renderTimer = SDL_AddTimer(3000, OnRenderTimer, nullptr);
    // 27.
    StartMediaPlayer(rtsp->playerFlags);

    bool loopOk = RunMainLoop(ProcessEvent);

    // Stop. Everything that feeds the window and the audio device, or calls
    // into SDL from its own thread, stops before SDL does.
    SDL_RemoveTimer(renderTimer);
    StopControlChannel();
    CXLogInfo("[CtrlClient] exit ...\n");
    StopConnection();
    CXLogInfo("[meidiaStream] exit ...\n");
    StopMediaPlayer();
    CXLogInfo("[MediaPlayer] exit ...\n");
    DestroyWindow();
    SDL_Quit();
    qx_deinit();
    CXLogInfo("[SDL] exit ...\n");
    CXLogShutdown();
    return loopOk ? 0 : -1;
}
