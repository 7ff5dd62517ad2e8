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
// arguments or SDL start, no window, no thread to hear the stop signals, or
// an event handler that threw; -4 control channel not connected at
// start-up. After a whole stop the process ends without the libraries'
// destructors.
//
// Start-up order: the stop signals caught (before anything else, so that a
// launcher's stop at any moment of the start-up is a request: it waits for
// the stop-signal thread, and each later step checks for it first), SIGPIPE
// and SIGXFSZ ignored (a write that fails is its writer's to refuse), the
// log, the exit guard (an exit() from anywhere during the run, Xlib's or a
// module's inside dlopen, is one log line and the process's end with its
// status, without destructors), the stop's owner and its thread (which
// takes a request that came meanwhile), the hooks between the rooms (the
// session's callbacks, the player's hooks with each picture shown counted
// for the watchdog, the event handler, the overlay); the configuration and
// the crash reporter, the stream record with the command line's overrides,
// SDL (its X errors logged from then on, not the process's end); the
// control channel, whose first connection an ENet or QuickNet channel
// waits for; the main window, as soon as nothing left can end the start-up
// without one (a TCP channel, which connects in the background, starts
// right after it); the watchdog, the connection thread, the network
// monitor, the statistics thread, the start-encode request, the render
// timer and the player; the event loop. Once the first window is up, a
// thread loads the picture and text module, then the codec module, and
// looks the decoders up; a codec module that did not load is said in the
// window title. Each thread a step starts begins its work only while no
// stop is asked for (StartMayBegin), as a request may come while it
// starts.
//
// Each start the stop must undo hands its undo to the stop (app/stop.h)
// through StartStep, or KeepUndo before a start made outside the gate (the
// configuration, SDL); elsewhere than in sanitizer builds, the player's
// threads and memory, the renderer, the window and SDL are left to the
// process's end, which frees them at once. The stop's fixed points are
// here too: what a request ends at once, its first stage (the player
// halted) and its last (the log closed).
//
// Every thread starts through system/thread_start.h: one the system refuses
// is one line, and the run goes on without that part (watchdog, statistics,
// control), loads the modules on the main thread, or says why in the window
// title (the connection thread, the player's video thread).
#include <SDL.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "system/cxlog.h"
#include "system/thread_start.h"
#include "control/desktop/cross_bridge.h"
#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_log.h"
#include "control/message/ctrl_msg.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/transport/ctrl_drivers.h"
#include "control/desktop/event_handler.h"
#include "control/desktop/host_message_handler.h"
#include "control/files/file_bridge.h"
#include "control/files/file_import.h"
#include "control/files/picture_download.h"
#include "control/desktop/voice_chat.h"
#include "session/connection.h"
#include "session/control_stream.h"
#include "session/luna_client.h"
#include "displayerrors/display_errors.h"
#include "exitguard/exit_guard.h"
#include "maindispatch/main_dispatch.h"
#include "stopsignal/stop_signal.h"
#include "netmonitor/net_monitor.h"
#include "app/main_loop.h"
#include "app/stop.h"
#include "session/media_recv.h"
#include "state/main_state.h"
#include "media/media_player.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "monitor/statistics.h"
#include "state/user_events.h"
#include "monitor/watchdog.h"
#include "state/window_title.h"
#include "overlay/overlay_dialogs.h"
#include "modules/codec/codec_loader.h"
#include "modules/pictext/pictext_loader.h"

namespace {

constexpr const char* kLogFolder = "./logs/streaming-log";
constexpr int kPasswordArg = 7;
// The longest the stop waits, once the picker's dialogs are closed (at most
// about a second), for an open file prompt to queue its cancel.
constexpr int kPromptStopWaitMs = 1000;

// ---------------------------------------------------------------------------
// The start-up's steps and the glue between the rooms, one function each,
// so that main() below reads as the start-up order and each step's undo
// sits beside its start.

// The launcher command as the client glue hands it: 260 bytes.
int SendLauncherCommand(const uint8_t* command, int length)
{
    if (!command || length != static_cast<int>(sizeof(ctrl_launcher_command))) return 0;
    ctrl_launcher_command copy;
    std::memcpy(&copy, command, sizeof copy);
    return SendCommandToLauncher(&copy);
}

// The connection's toasts: level 1, no box (they replace the latency hint).
void ShowToast(const char* text, void (*confirm)(int))
{
    if (text) CXLogNotice("[toast] %s", text);
    CrossShowToast(GetCocoaWindow(), text, nullptr, confirm, 1, false);
}

// Session callbacks: the main logger's information level as its log
// function, OnLossRate and OnTraffic (main_state.h), and the sends and
// toasts of the layers above.
void InstallCoreCallbacks()
{
    setCoreLogFunction(CXLogInfo);
    ctrl_set_log_function(CXLogInfo);
    setLossRateCallback(OnLossRate);
    setTrafficCallback(OnTraffic);
    setControlSendFunction(ctrl_client_sendmsg);
    // The control transports report their connection state to the client
    // glue's listener entry.
    ctrl_set_status_function(aux_ConnListenerConnectionStateUpdate);
    LunaClientHooks hooks;
    hooks.sendFrameRate = SendFrameRateMsg;
    hooks.sendLauncherCommand = SendLauncherCommand;
    hooks.showToast = ShowToast;
    setLunaClientHooks(hooks);
    // Before the control thread starts: the host's voice commands reach the
    // player's hooks from there.
    MediaPlayerHooks playerHooks;
    playerHooks.voiceChatStart = VoiceChatStart;
    playerHooks.voiceChatStop = VoiceChatStop;
    playerHooks.voiceChatIsRoomEntered = VoiceChatIsRoomEntered;
    playerHooks.voiceChatIsMicOn = VoiceChatIsMicOn;
    playerHooks.voiceChatIsSpeakerOn = VoiceChatIsSpeakerOn;
    playerHooks.voiceChatPostCommand = VoiceChatPostCommand;
    // The floating panel's texts, from the render step and the host's messages.
    playerHooks.updateDelay = CrossUpdateDelay;
    playerHooks.updateBalance = CrossUpdateBalance;
    playerHooks.updateServerAreaName = CrossUpdateServerAreaName;
    // Every picture shown is counted for the watchdog.
    playerHooks.pictureShown = WatchdogPictureShown;
    MediaPlayer::instance().setHooks(playerHooks);
    // What the player asks of the main thread (its window, renderer, audio
    // device and renders) the window's event handler does.
    EventHandlerInstall();
    // The overlay's dialogs, its drawing over the picture and its share of the mouse.
    OverlayInstall();
}

// The control threads read the control-enabled flag while the main thread
// clears it: the record's plain int is mirrored here as an atomic.
std::atomic<int> g_controlEnabled{0};
// The control thread: started and joined by the main thread only.
std::thread g_controlThread;

// The first connection's result, as the start-up waits for it: the control
// thread sets 0 or -1, a stop request kStartStopped (a second set is
// ignored), so that the wait ends at once on a stop. Made before the stop
// signal's thread starts and never destroyed.
constexpr int kStartStopped = 1;
const std::shared_ptr<ctrl_start_result>& StartResult()
{
    static const auto* result = new std::shared_ptr<ctrl_start_result>(std::make_shared<ctrl_start_result>());
    return *result;
}

// The host's messages as the control thread receives them go to the host
// message handler.
void ReplayHostMessage(const uint8_t* message, int length) { sdlmsg_client_replay_callback(message, length); }

// The first time-statistics message after the control connection is made.
void SendFirstTimeStatistics(const MainState& state) { getTimeStaticInfo(state.password, state.user); }

// The encoder's initial bitrate, asked for once the control channel is up.
void SendInitialBitrate(int kbps)
{
    CXLogInfo("controlstream init encode bitrateKbps: %d", kbps);
    ctrlmsg message;
    int payloadLength = 0;
    ctrlsys_build_bitrate(static_cast<uint32_t>(kbps), &message, &payloadLength);
    if (ctrl_client_sendmsg(&message, payloadLength + 4) == 0)
        CXLogError("controlstream init encode bitrateKbps failed");
}

// Whether the transport's first connection is waited for (and can end the
// start-up): ENet and QuickNet; TCP connects in the background.
bool ControlWaitsForFirstConnection(int transport)
{
    return transport == CTRL_TRANSPORT_ENET || transport == CTRL_TRANSPORT_QUICKNET;
}

// Control configuration and queue; false when control is off (disabled, or
// its queue could not be made).
bool PrepareControlChannel(qx_rtsp_config* rtsp)
{
    ctrl_config& config = ctrl_get_config();
    config.servername = rtsp->serverName;
    config.serverport = static_cast<uint32_t>(rtsp->serverPort);
    g_controlEnabled = rtsp->controlEnabled;
    config.controlEnabled = &g_controlEnabled;
    config.ctrlport = static_cast<uint32_t>(rtsp->controllerPort);
    config.smhost = rtsp->managerHost;
    config.smport = static_cast<uint32_t>(rtsp->managerPort);

    if (!rtsp->controlEnabled) return false;
    if (ctrl_client_queue_init(327680, 516) < 0) {
        CXLogError("Cannot initialize controller queue, controller disabled.");
        rtsp->controlEnabled = 0;
        g_controlEnabled = 0;
        return false;
    }
    ctrl_client_set_replay_callback(ReplayHostMessage);
    return true;
}

void StopControlChannel();
void UndoControlChannel();

// The control thread of a prepared channel and, for ENet (0) and QuickNet
// (2), the wait for its first connection followed by the initial bitrate and
// the first time-statistics messages. Returns the first connection's result:
// negative when it failed, kStartStopped when a stop came first. Without a
// thread (the system refused one, logged) the run goes on without control.
int StartControlChannel(int transport)
{
    std::shared_ptr<ctrl_start_result> result = StartResult();
    std::future<int> connected = result->future();
    bool started = false;
    if (!StartStep(
            [&] {
                started = ThreadStart(g_controlThread, "control", [transport, result] {
                    if (StartMayBegin("start: the control thread"))
                        ctrl_client_thread_main(transport, &ctrl_get_config(), result);
                });
            },
            UndoControlChannel))
        return kStartStopped;
    if (!started) {
        CXLogError("no control thread, controller disabled.");
        StopControlChannel();
        return 0;
    }
    // TCP (1) connects in the background; only ENet and QuickNet are waited for.
    if (!ControlWaitsForFirstConnection(transport)) return 0;
    int status = connected.get();
    if (status < 0 || status == kStartStopped) return status;
    MainState& state = MainState::instance();
    SendInitialBitrate(state.bitrateKbps);
    SendFirstTimeStatistics(state);
    return 0;
}

// Clears the control-enabled flag and wakes the control client, so that a
// waiting transport thread sees the flag.
void StopControlChannel()
{
    g_controlEnabled = 0;
    qx_rtsp_config_global()->controlEnabled = 0;
    ctrl_client_wakeup();
}

// The control channel's undo, when its thread was started: an open file
// prompt's dialog ends and its answer, cancel, is queued while the channel
// still runs (its stop sends what is queued); then the channel ends, and
// with it the host's offers and exports.
void UndoControlChannel()
{
    if (!g_controlThread.joinable()) return;
    if (!ImportPromptStop(kPromptStopWaitMs)) CXLogError("the file prompt did not end in %d ms", kPromptStopWaitMs);
    StopControlChannel();
    g_controlThread.join();
    CXLogInfo("[CtrlClient] exit ...\n");
    // No offer comes any more: a download still waiting on the host ends
    // now, its temporary file removed.
    PictureDownloadsStop();
    FileBridgeEndSession();
}

// The picture and text module (SDL_image, SDL_ttf, fontconfig; the
// window's first drawing needs its fonts), then the codec module (FFmpeg),
// are loaded on this thread once the first window is up, unless a first
// use came earlier (modules/pictext/pictext_loader.h,
// modules/codec/codec_loader.h); a codec module that did not load is said in
// the window title (the window stays black without it), and the decoders
// are looked up and logged. Started by
// the event loop, joined by a stop that releases everything (before the
// configuration is released).
std::thread g_loadThread;
bool g_loadStarted = false;  // main thread only

void JoinLoadThread()
{
    if (StopReleasesAll() && g_loadThread.joinable()) g_loadThread.join();
}

void ProcessEventThenLoad(const SDL_Event& event)
{
    ProcessEvent(event);
    if (g_loadStarted || MainState::instance().window.load() == nullptr) return;
    g_loadStarted = true;
    const auto load = [] {
        if (!StartMayBegin("start: the module load")) return;
        Pictext();
        if (CodecFunctionsLoad() == nullptr) WindowTitleShowNotice(std::string(kCodecModuleName) + ".so did not load");
        qx_rtsp_config_lookup_decoders(qx_rtsp_config_global());
    };
    // Nothing loads after a stop was asked for (the window may have been
    // made while it came). Without a thread of its own (the system refused
    // one, logged) the modules load here, once.
    bool threaded = false;
    if (StartStep([&] { threaded = ThreadStart(g_loadThread, "module load", load); }, JoinLoadThread) && !threaded)
        load();
}

// Whether SDL's video driver shows the window. A display that cannot be
// opened makes SDL fall back, without a word, to a driver that draws into
// memory ("offscreen"): the client would run on with no window for the
// player. Such a driver is taken only when the environment names it.
bool VideoDriverShows()
{
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    const std::string name = driver != nullptr ? driver : "";
    CXLogInfo("SDL video driver: %s", name.c_str());
    const bool hidden = name == "offscreen" || name == "dummy";
    if (!hidden || (asked != nullptr && name == asked)) return true;
    CXLogError("SDL found no display to show the window on (DISPLAY=%s): its %s driver shows nothing",
               std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "", name.c_str());
    return false;
}

// The main window, made on the main thread through the event handler as the
// loop would make it, before the session's threads and the player start:
// nothing they do waits for it, and a launcher sees the window without
// waiting for them. It is made at a stand-in size with what the renderer's
// graphics need, so it is the window that lasts; the stream's size comes
// when the player has parsed the stream. False when it could not be made
// (logged).
bool MakeFirstWindow()
{
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_USEREVENT;
    event.user.code = UserEventCreateWindow();
    return ProcessLoopEvent(ProcessEventThenLoad, event);
}

// Detached: it ends with the process. Without it (the system refused a
// thread, logged) the run goes on.
void StartWatchdog()
{
    ThreadStartDetached("watchdog", [] {
        if (StartMayBegin("start: the watchdog thread")) watchdog();
    });
}
// The connection thread runs the session's stages once. It is joined before
// the stages are stopped, so a stop never runs beside a start.
std::thread g_connectionThread;

void StartConnectionThread()
{
    // Without it there is no session: the window says why.
    std::string why;
    if (!ThreadStart(
            g_connectionThread, "connection",
            [] {
                if (StartMayBegin("start: the connection thread")) rtsp_thread_luna(&MainState::instance());
            },
            &why))
        WindowTitleShowNotice("cannot start the connection thread: " + why);
}
// Detached: it ends with the process; the run goes on without it.
void StartStatisticsThread()
{
    ThreadStartDetached("statistics", [] {
        if (StartMayBegin("start: the statistics thread")) statisticsThread();
    });
}
// Asks the host's encoder to start (504 bytes, type 33).
void SendStartEncode()
{
    sdlmsg message;
    ctrlmsg_build_encode(&message, true);
    ctrl_client_sendmsg(&message, SDLMSG_COMMAND_SIZE);
}

// Media player: its threads wait for units from the connection. It asks for
// the main window again once the stream is parsed (and when the pictures
// change size); the window is made once, by MakeFirstWindow, and those
// requests size it for the stream.
void StartMediaPlayer(int playerFlags)
{
    MediaPlayer& player = MediaPlayer::instance();
    player.init();
    const int started = player.start(playerFlags);
    if (started != 0) CXLogError("[MediaPlayer] start failed.\n");
    if (started == -2) WindowTitleShowNotice("cannot start the player's video thread");
}

// Stops the connection stages in reverse order, then tells what the
// session received.
void StopConnection()
{
    if (g_connectionThread.joinable()) g_connectionThread.join();
    stopConnection();
    const MediaSessionStats stats = mediaSessionStats();
    char line[320];
    std::snprintf(line, sizeof line,
                  "session: frames received %u, shown %llu, lost %u, rebuilt by parity %u, "
                  "re-requested packets %llu (late or re-sent %llu)",
                  stats.framesReceived, static_cast<unsigned long long>(MediaPlayer::instance().picturesShown()),
                  stats.framesLost, stats.framesRebuilt, static_cast<unsigned long long>(stats.packetsRequested),
                  static_cast<unsigned long long>(stats.packetsRecovered));
    CXLogInfo("%s", line);
    std::printf("%s\n", line);
    std::fflush(stdout);
}
// ---------------------------------------------------------------------------

// A number from the command line as atoi reads it, but a value beyond the
// type is clamped instead of being undefined.
long long ArgNumber(const char* text, long long low, long long high)
{
    long long value = std::strtoll(text, nullptr, 10);
    return value < low ? low : value > high ? high : value;
}

int ArgInt(int argc, char** argv, int position, int absent)
{
    return argc > position ? static_cast<int>(ArgNumber(argv[position], INT_MIN, INT_MAX)) : absent;
}

// An exit() while the program runs (a library's fatal-error handler, a
// module's start inside dlopen, from any thread): the exit guard's line goes
// to the log after the lines waiting, written on the calling thread, which
// may hold the dynamic loader's locks (exit_guard.h).
bool WriteExitLine(const char* line) { return CXLog::Instance().WriteLastWords(line); }

// ---------------------------------------------------------------------------
// The stop (app/stop.h): each start below hands its undo to the stop beside
// it; what is left here is what the stop does at its fixed points.

// The render timer, removed by its undo (any thread may remove it).
std::atomic<SDL_TimerID> g_renderTimer{0};

void StartRenderTimer() { g_renderTimer = SDL_AddTimer(3000, OnRenderTimer, nullptr); }

void StopRenderTimer()
{
    if (SDL_TimerID timer = g_renderTimer.exchange(0)) SDL_RemoveTimer(timer);
}

// The connection thread's undo: the host told that the media stream ends.
void UndoConnection()
{
    StopConnection();
    CXLogInfo("[meidiaStream] exit ...\n");
}

// As a request is taken, right after its line: a session being started
// begins no further stage (its stages check before each).
void BarStarts() { cancelConnectionStart(true); }

// A request ends the start-up's waits at once: the wait for the first
// connection, the event loop.
void OnStopRequest()
{
    StartResult()->set(kStartStopped);
    MainState::instance().running = false;
    MainDispatchWake();
}

// The stop's first stage: the player decodes nothing more, so its threads
// end after the unit they hold and take no CPU from the stop on a busy
// machine (its release, where the stop releases everything, goes with the
// window's: SDL's undo).
void HaltPlayer()
{
    MediaPlayer::instance().halt();
    CXLogInfo("[MediaPlayer] exit ...\n");
}

// The stop's last stage.
void CloseLog() { CXLogShutdown(); }

void DestroyWindow()
{
    MainState& state = MainState::instance();
    if (SDL_Window* window = state.window.exchange(nullptr)) SDL_DestroyWindow(window);
}

// Lets the pointer go, on the main thread: a grab could outlive a window on
// some systems. (Where the main thread cannot get there, the X server ends a
// client's grabs with its connection, at the process's end.)
void ReleasePointer()
{
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0 && SDL_GetRelativeMouseMode()) SDL_SetRelativeMouseMode(SDL_FALSE);
}

// SDL's undo. On the main thread the pointer is let go; where the stop
// releases everything the player's SDL objects (its renderer and audio
// device; nothing when it never started), the window and SDL go too.
// Elsewhere they go with the process, whose end is at once.
void UndoSdl()
{
    if (StopOnMainThread()) {
        ReleasePointer();
        if (StopReleasesAll()) {
            MediaPlayer::instance().deinit();
            DestroyWindow();
            MainDispatchPushesOpen(false);
            SDL_Quit();
        }
    }
    CXLogInfo("[SDL] exit ...\n");
}

// The configuration's undo, where the stop releases everything.
void UndoConfiguration()
{
    if (StopReleasesAll()) qx_deinit();
}

// The stop hook of MainState::stop (the window, the quit dialog, the host).
void RequestNormalStop() { StopRequest(0); }

}  // namespace

int main(int argc, char** argv)
{
    // First of all: a launcher's stop (SIGTERM, SIGINT, SIGHUP) never ends
    // the client by the signal once the client runs its own code. Until the
    // stop-signal thread starts below, a request waits for it in a pipe;
    // when the pipe cannot be made, that start fails and says so.
    StopSignalCatch();
    // Before anything is written: a standard output nobody reads (a
    // launcher that closed its end) must not end the client at its first
    // line, nor a file size limit at a write past it; the write fails
    // instead (EPIPE, EFBIG), and the writer's refusal takes over.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // The log folder and the main logger come first, so every later step can report.
    mkdir("./logs", 0755);
    mkdir(kLogFolder, 0755);
    CXLogInit(kLogFolder, "strieaming", 255, 255);
    // Without arguments there is nothing to stream.
    if (argc < 2) {
        CXLogShutdown();
        return 0;
    }
    // From here on an exit() from anywhere ends the process without running
    // destructors under the threads' feet.
    ExitGuardArm(WriteExitLine);
    // SIGTERM, SIGINT and SIGHUP end the run through a thread of their own,
    // never through SDL's event queue, which the host can fill; SDL must not
    // install its handlers over these.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    StartResult();
    // A client that could not hear a launcher's stop would end by the
    // signal's default action: it does not start. The owner of the stop is
    // settled before any request is taken; one that came since the catch
    // is taken once the thread runs, and the steps below check for it.
    // A request's wake waits for SDL's events (their queue is made below).
    MainDispatchPushesOpen(false);
    StopHooks stopHooks;
    stopHooks.taken = BarStarts;
    stopHooks.onRequest = OnStopRequest;
    stopHooks.first = HaltPlayer;
    stopHooks.last = CloseLog;
    stopHooks.mainThreadLeaves = ReleasePointer;
    if (!StopStart(stopHooks)) return FailStartup(-1);
    // The window, the quit dialog and the host end the run the same way.
    MainState::instance().setStopHook(RequestNormalStop);
    // The session's callbacks, then the command line into the log (the password masked).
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
        CXLogError(
            "missing stream URL: usage: %s config url [ports] [player-flags] [fullscreen] [transport] "
            "[password] [user] [bitrate]",
            argv[0]);
        return FailStartup(-1);
    }
    CXLogInfo("url=%s", argv[2]);

    // The configuration file and the URL fill the configuration store. Like
    // each step below, it begins only while no stop is asked for; a start
    // outside the gate says so in the log as it checks.
    if (!StartMayBegin("start: the configuration")) return EndRun();
    KeepUndo(UndoConfiguration);
    if (qx_init(argv[1], argv[2]) < 0) {
        CXLogError("cannot load configuration file '%s'", argv[1]);
        return FailStartup(-1);
    }
    // The crash reporter's app key is a setting of the file just read.
    CrossInitDeviceInfo();
    // A run that ended in the middle of writing a host's file left its
    // partial file behind (the cursor folder is the file's setting).
    FileBridgeRemoveLeftovers();
    // Settings the event handler and the window title read.
    if (qx_config_get_bool("control-relative-mouse-mode", 0)) {
        CXLogError("*** Relative mouse mode enabled.");
        state.relativeMouse = true;
    }
    char title[256];
    if (qx_config_get_string("window-title", title, sizeof title) != nullptr) SetWindowTitleTemplate(title, true);
    // The stream record from the store.
    qx_rtsp_config* rtsp = qx_rtsp_config_global();
    if (qx_rtsp_config_parse(rtsp) < 0) {
        CXLogError("parse configuration failed.");
        return FailStartup(-1);
    }
    // The command line overrides ports, player flags, fullscreen, transport, password and user.
    if (argc > 3) {
        // Read as long so that any controller port fits (65535 * 100000 is
        // beyond an int).
        long packed = static_cast<long>(ArgNumber(argv[3], LONG_MIN, LONG_MAX));
        qx_split_packed_port(packed, &rtsp->serverPort, &rtsp->controllerPort);
        CXLogInfo("# [config]: %ld ==> server port = %d, controller port = %d", packed, rtsp->serverPort,
                  rtsp->controllerPort);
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
    // The quality table and the initial bitrate.
    rtsp->bitrateKbps = qx_build_quality_table(ArgInt(argc, argv, 9, 0));
    const int* slots = QualityTable::instance().slots;
    CXLogInfo("[Video Quality] %d %d %d %d", slots[0], slots[1], slots[2], slots[3]);
    state.bitrateKbps = rtsp->bitrateKbps;
    // The server's address, resolved once.
    qx_rtsp_config_resolve_server(rtsp, rtsp->serverName.c_str());
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    in_addr address{};
    address.s_addr = rtsp->serverAddress;
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    CXLogInfo("Remote server @ %s[%s]:%d", rtsp->serverName.c_str(), dotted, rtsp->serverPort);
    state.serverIp = dotted;
    // SDL, with the OpenGL renderer preferred unless software rendering is asked for.
    // Closing the window asks first (the exit alert): SDL must not also
    // turn the close of its last window into a quit.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (!StartMayBegin("start: SDL")) return EndRun();
    KeepUndo(UndoSdl);
    if (SDL_Init(SDL_INIT_EVERYTHING) != 0) {
        CXLogError("SDL init failed: %s", SDL_GetError());
        return FailStartup(-1);
    }
    MainDispatchPushesOpen(true);
    if (!VideoDriverShows()) return FailStartup(-1);
    // After SDL's video start, whose own handler ends the process on an X error.
    DisplayErrorsCatch();
    if (!rtsp->softwareRenderer) {
        CXLogInfo("SDL: prefer opengl hardware renderer.");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    }
    // SDL's start waits for the display server.
    if (!StartMayBegin()) return EndRun();
    // The control channel: its configuration and queue, its thread and, for ENet and QuickNet,
    // its first connection; a failed first connection ends the program with -4, before any
    // window. TCP connects in the background and cannot fail here: its thread starts right
    // after the window, since starting it beside the window's making slows that by milliseconds.
    std::printf("control port: %u\n", static_cast<unsigned>(rtsp->controllerPort));
    std::fflush(stdout);
    const bool controlOn = PrepareControlChannel(rtsp);
    const bool controlGatesWindow = controlOn && ControlWaitsForFirstConnection(state.transport);
    const int controlStart = controlGatesWindow ? StartControlChannel(state.transport) : 0;
    // A stop asked for while the first connection was awaited ends that wait.
    if (StopAsked()) return EndRun();
    if (controlStart < 0) {
        CXLogError("control stream connect timeout!");
        // A launcher's stop during the pause still ends the run with 0.
        SleepUnlessStopped(1500);
        return FailStartup(-4);
    }
    // The window as soon as SDL is up and nothing left can end the start-up
    // without one; one that cannot be made ends the run with -1.
    if (!StartMayBegin("start: the main window")) return EndRun();
    const bool windowMade = MakeFirstWindow();
    if (StopAsked()) return EndRun();
    if (!windowMade) return FailStartup(-1);
    if (controlOn && !controlGatesWindow) StartControlChannel(state.transport);
    // The watchdog, then the session's identity for the connection thread.
    if (qx_config_get_bool("enable-watchdog", 1)) StartStep(StartWatchdog);
    else CXLogInfo("watchdog disabled.");
    state.url = argv[2];
    state.serverName = rtsp->serverName;
    state.serverPort = static_cast<uint16_t>(rtsp->serverPort);
    state.videoPort = static_cast<uint16_t>(rtsp->videoPort);
    state.audioPort = static_cast<uint16_t>(rtsp->audioPort);
    state.appVersion = "7.1.415.0";
    state.serverSoftwareVersion = "3.19.0.94";
    // Set while no stop is asked for: a request clears it for good.
    StartStep([&] { state.running = true; });
    // The connection thread runs the stages; the monitor, statistics and start-encode follow.
    StartStep(StartConnectionThread, UndoConnection);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    StartStep(CrossStartNetworkMonitor, NetMonitorStop);
    StartStep(StartStatisticsThread);
    StartStep(SendStartEncode);
    // The render timer and the media player, then the event loop until the run flag clears.
    StartStep(StartRenderTimer, StopRenderTimer);
    StartStep([&] { StartMediaPlayer(rtsp->playerFlags); });
    // The renderer is made while the connection thread connects, not when
    // the first units wait for it (seconds of software GL on a busy machine).
    if (SDL_Window* window = state.window.load(); window != nullptr && StartMayBegin())
        MediaPlayer::instance().prepareRenderer(window);
    if (StopAsked()) return EndRun();

    // The loop ends on a stop request, or when the event handler threw.
    const bool loopOk = RunMainLoop(ProcessEventThenLoad);
    StopRequest(loopOk ? 0 : -1);
    return EndRun();
}
