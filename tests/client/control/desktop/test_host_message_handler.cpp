// Host messages built by an independent peer (host_fixtures.py: struct and
// the gb18030 codec) run through the handler with the desktop bridge's
// recording fake, in a temporary working folder: what reaches the desktop,
// the main thread and the shared state; paths that leave the working folder
// and addresses that are not web addresses are refused; every fixture cut
// at every length is read without going past its bytes (run under ASan).
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/sdl_video.h"
#include "common/temp_dir.h"
#include "control/channel/ctrl_queue.h"
#include "control/channel/ctrl_send.h"
#include "control/desktop/event_handler.h"
#include "control/desktop/host_message_handler.h"
#include "control/files/file_bridge_paths.h"
#include "state/global_variable.h"
#include "state/main_state.h"
#include "media/media_player.h"
#include "state/user_events.h"
#include "state/window_title.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "desktopbridge/desktop_bridge_fake.h"
#include "maindispatch/main_dispatch.h"
#include "system/cxlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs host_fixtures.py with the given send time on its command line and returns its messages by
// name. The suite passes 1000, and the statistics test passes a time 100 ms in the past.
std::map<std::string, Bytes> LoadFixtures(long long sendMs)
{
    return peer::named_fixtures(CG_PYTHON3 " " CG_SOURCE_DIR "/tests/client/control/host_fixtures.py --send-ms " +
                                std::to_string(sendMs));
}

// Delivers exactly the bytes given, in a buffer of their size, so that any
// read past them is caught.
void Deliver(const Bytes& m, size_t length)
{
    // Allocates one byte when the length is zero, so there is still a real buffer while the
    // handler is told zero. Skipping memcpy at zero means an empty vector's data() is never read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(copy.get(), m.data(), length);
    sdlmsg_client_replay_callback(copy.get(), int(length));
}
void Deliver(const Bytes& m) { Deliver(m, m.size()); }

// A pushed user event reduced to its code and both data pointers as integers, so tests can compare
// them by value.
struct Pushed {
    int code;
    intptr_t data1, data2;
};

// Holds the last voice command VoiceHook received, as raw bytes.
std::vector<uint8_t> g_voice;
int VoiceHook(const VoiceCommand* command)
{
    const auto* p = reinterpret_cast<const uint8_t*>(command);
    // Copies a fixed 868 bytes from the command, so a test can see both the host's bytes and
    // whatever follows them in a short command.
    g_voice.assign(p, p + 868);
    return 0;
}

// False both for a missing path and for a path that exists but is not a directory.
bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class HostMessages : public ::testing::Test {
protected:
    // Runs once for the whole suite. A dummy video driver is started, the title flag is cleared,
    // and the fixtures are loaded once with send time 1000.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(sdl_.startDummy()) << sdl_.failure();
        ctrl_title_flag_clear();
        fixtures_ = LoadFixtures(1000);
    }
    static void TearDownTestSuite() { sdl_.stop(); }

    void SetUp() override
    {
        ASSERT_FALSE(fixtures_.empty()) << "host_fixtures.py printed nothing";
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(folder_.entered());
        // The control client queue is rebuilt for every test, so answers from an earlier test
        // never show up in Queued().
        ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
        DesktopBridgeFake::instance().install();
        MediaPlayerHooks hooks;
        hooks.voiceChatPostCommand = VoiceHook;
        MediaPlayer::instance().setHooks(hooks);
        g_voice.clear();
        // Resets the title template to the default each time, since the title test replaces it
        // with a non-template title.
        SetWindowTitleTemplate(kDefaultWindowTitle, true);
        SDL_Event create;
        SDL_zero(create);
        create.type = SDL_USEREVENT;
        create.user.code = UserEventCreateWindow();
        // The window is made through the same create-window user event the program handles, so
        // MainState's window is set by ProcessEvent itself.
        ProcessEvent(create);
        window_ = MainState::instance().window.load();
        ASSERT_NE(window_, nullptr);
        // Running is set so the quit test can watch it turn false.
        MainState::instance().running = true;
        // Drains whatever window creation left behind, so each test starts with no pending events
        // or tasks.
        Events();
    }
    void TearDown() override
    {
        // Runs leftover main-thread tasks while the bridge fake and the window still exist.
        Events();
        DesktopBridgeFake::instance().uninstall();
        MediaPlayer::instance().setHooks(MediaPlayerHooks());
        EventHandlerReset();
        // The shared pointer is cleared before the window is destroyed, so MainState never holds a
        // destroyed window.
        MainState::instance().window = nullptr;
        SDL_DestroyWindow(window_);
        ctrl_client_queue_clear();
        ASSERT_TRUE(folder_.leave());
    }

    // The user events the handler pushed, after running the main-thread
    // tasks it queued.
    std::vector<Pushed> Events()
    {
        // Main-thread tasks run first, so any events they push are already in SDL's queue when it
        // is polled.
        MainDispatchDrain();
        std::vector<Pushed> out;
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            // Non-user events and the dispatcher's own events are skipped; only events the handler
            // meant for the program are returned.
            if (e.type != SDL_USEREVENT || MainDispatchIsEvent(e)) continue;
            out.push_back(
                {e.user.code, reinterpret_cast<intptr_t>(e.user.data1), reinterpret_cast<intptr_t>(e.user.data2)});
        }
        return out;
    }
    std::vector<std::string> Queued()
    {
        std::vector<std::string> out;
        // Each slot is released after copying, so the queue is empty when this returns.
        while (void* slot = ctrl_client_queue_peek()) {
            out.emplace_back(reinterpret_cast<const char*>(ctrl_queue_slot_data(slot)), ctrl_queue_slot_length(slot));
            ctrl_client_queue_release(slot);
        }
        return out;
    }
    // at() throws on an unknown name, which fails the test rather than delivering an empty
    // message.
    const Bytes& F(const std::string& name) { return fixtures_.at(name); }

    static inline std::map<std::string, Bytes> fixtures_;
    static inline fixtures::SdlVideo sdl_;
    InTempFolder folder_{"cg_host_msg"};
    SDL_Window* window_ = nullptr;
    // Captures control-channel log lines through ctrl_set_log_function for the tests that read
    // LogCapture.
    LogCapture log_{ctrl_set_log_function};
};

TEST_F(HostMessages, OnlyWebAddressesReachTheOpener)
{
    // Of the five addresses, only https and upper-case HTTP may pass; file, javascript and option
    // are refused, and order is kept.
    for (const char* name : {"url_https", "url_http_upper", "url_file", "url_javascript", "url_option"})
        Deliver(F(name));
    EXPECT_EQ(DesktopBridgeFake::instance().get(&DesktopBridgeFake::urls),
              (std::vector<std::string>{"https://example.com/pay?x=1", "HTTP://EXAMPLE.COM/"}));
}

TEST_F(HostMessages, FolderIsMadeAndOpenedBelowTheWorkingFolder)
{
    Deliver(F("opendir_shell"));
    // Paths the host sends land under userdata/ and then the host title folder.
    const std::string title = std::string("userdata/") + kHostTitleFolder;
    EXPECT_TRUE(IsDir(title + "/screenshot/DCIM/a.png")) << "every component is made, the last one too";
    // A GB 18030 character whose second byte is '\\' stays one component.
    Deliver(F("opendir_shell_gb_5c"));
    EXPECT_TRUE(IsDir(title + "/\xE4\xB9\x97/b.png"));
    // Made by the test beforehand, so opendir_init opens a folder that already exists.
    mkdir("userdata/x", 0700);
    Deliver(F("opendir_init"));
    const std::string root = folder_.path();
    char resolved[4096];
    // The bridge receives absolute resolved paths, so the expectation is built from realpath of
    // the working folder.
    ASSERT_NE(realpath(root.c_str(), resolved), nullptr);
    const std::string base = resolved;
    EXPECT_EQ(DesktopBridgeFake::instance().get(&DesktopBridgeFake::paths),
              (std::vector<std::string>{base + "/" + title + "/screenshot/DCIM", base + "/" + title + "/\xE4\xB9\x97",
                                        base + "/userdata/x"}));
}

TEST_F(HostMessages, TraversalAndUndecodablePathsAreRefused)
{
    // Delivers every traversal_ fixture plus the undecodable one, checking after each so a failure
    // names the fixture that got through.
    for (const auto& [name, bytes] : fixtures_) {
        if (name.rfind("traversal_", 0) != 0 && name != "opendir_undecodable") continue;
        Deliver(bytes);
        EXPECT_TRUE(DesktopBridgeFake::instance().get(&DesktopBridgeFake::paths).empty()) << name;
    }
    EXPECT_FALSE(IsDir("userdata")) << "nothing was made";
    EXPECT_FALSE(IsDir("../etc"));
    EXPECT_FALSE(IsDir("ok"));
}

TEST_F(HostMessages, ClipboardIsConvertedAndBadTextDropped)
{
    Deliver(F("clipboard"));
    Deliver(F("clipboard_empty"));
    Deliver(F("clipboard_undecodable"));
    // The empty text is passed on as an empty string, while the undecodable one adds nothing.
    EXPECT_EQ(DesktopBridgeFake::instance().get(&DesktopBridgeFake::clipboard),
              (std::vector<std::string>{"中文剪贴板 ok", ""}));
}

// Each request is one main-thread task that does the window work itself:
// nothing comes back through SDL's queue as a user event.
TEST_F(HostMessages, WindowWorkIsDoneByItsMainThreadTask)
{
    // Puts text input and the cursor in the states opposite to what the coming messages ask for.
    SDL_StopTextInput();
    SDL_ShowCursor(SDL_DISABLE);
    Deliver(F("textinput_rect"));
    Deliver(F("textinput_on"));
    Deliver(F("showcursor_off"));
    EXPECT_FALSE(GlobalVariable::instance().customCursor());
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(SDL_IsTextInputActive());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE) << "a hidden custom cursor applies nothing";
    // With the custom cursor on, the setcursor messages take effect.
    GlobalVariable::instance().setCustomCursor(true);
    Deliver(F("setcursor_65"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE) << "index 65 shows at the next motion";
    Deliver(F("setcursor_64"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE) << "index 64 shows at once";

    // The host's title travels as a copy and is never a format.
    Deliver(F("title"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(std::string(SDL_GetWindowTitle(window_)), WindowTitleWithNotice("游戏 %s%n %d"));
    bool isTemplate = true;
    EXPECT_EQ(WindowTitleTemplate(&isTemplate), "游戏 %s%n %d");
    // The title is stored as a non-template, so %s, %n and %d are kept as text.
    EXPECT_FALSE(isTemplate);
    // Changing the title directly checks that repeating the same host title leaves the window's
    // title alone.
    SDL_SetWindowTitle(window_, "set meanwhile");
    Deliver(F("title"));
    Events();
    EXPECT_STREQ(SDL_GetWindowTitle(window_), "set meanwhile") << "the same title again changes nothing";

    Deliver(F("swap_on"));
    EXPECT_TRUE(EventHandlerSwapMouse());
}

// Control bytes a host puts into its texts reach the log escaped, through
// both log sinks: the main logger (the title) and the control channel's.
TEST_F(HostMessages, HostTextReachesTheLogWithItsControlBytesEscaped)
{
    auto message = [](uint8_t kind, const std::string& body) {
        // Header layout: two bytes of big-endian total length including this 4-byte header, then
        // the kind and a zero byte. For example, a 20-byte body gives 0x00 0x18.
        Bytes m = {uint8_t((4 + body.size()) >> 8), uint8_t(4 + body.size()), kind, 0};
        m.insert(m.end(), body.begin(), body.end());
        return m;
    };
    const std::string title = "\x1b]0;owned\x07\x1b[2J\r";
    std::string sized(4, '\0');
    // The title is 15 bytes, so the first size byte is 16 for title plus terminator, and the whole
    // body is 4 + 15 + 1 = 20 bytes.
    sized[0] = char(title.size() + 1);
    sized += title + '\0';
    const std::string path = "..\\\x1b[2J";

    testing::internal::CaptureStderr();
    // The logger is reset to nothing at 264, before stderr capture ends, so later tests log
    // nowhere.
    CXLogInit(nullptr, "host", 255, 0);  // console only: errors on standard error
    LogCapture::Clear();
    Deliver(message(14, sized));
    // Twenty zero bytes come before the path in this message's body.
    Deliver(message(26, std::string(20, '\0') + path + '\0'));
    CXLogInit(nullptr, "", 0, 0);
    std::string console = testing::internal::GetCapturedStderr();
    Events();

    // Each control byte appears as \xNN, with the carriage return as \x0d; the next three checks
    // prove no raw byte slipped through.
    EXPECT_NE(console.find("set title:\\x1b]0;owned\\x07\\x1b[2J\\x0d current:"), std::string::npos) << console;
    EXPECT_EQ(console.find("\x07"), std::string::npos);
    EXPECT_EQ(console.find('\r'), std::string::npos);
    EXPECT_EQ(console.find("\x1b]"), std::string::npos);
    std::vector<std::string> lines = LogCapture::Take();
    ASSERT_FALSE(lines.empty());
    // The path's backslash is doubled in the control-channel log, and its escape byte is written
    // as \x1b.
    EXPECT_EQ(lines[0], "\tcase SDL_EVENT_MSGTYPE_SHELLOPENDIR_S2C path:..\\\\x1b[2J");
}

TEST_F(HostMessages, StatisticsEchoFillsTheSharedValues)
{
    // Sent 100 ms ago by the host's clock: half the round trip is the latency.
    const long long start = ctrl_time_ms();
    // Fresh fixtures carry a send time 100 ms back. Half of that round trip gives at least 50 ms,
    // and the upper bound allows for the time spent loading, halved, plus one for rounding.
    std::map<std::string, Bytes> fresh = LoadFixtures(start - 100);
    LogCapture::Clear();
    Deliver(fresh.at("statistics_25"));
    Deliver(fresh.at("statistics_20"));
    const long long waited = ctrl_time_ms() - start;
    MainState& s = MainState::instance();
    EXPECT_GE(s.controlLatencyMs.load(), 50);
    EXPECT_LE(s.controlLatencyMs.load(), 50 + waited / 2 + 1);
    EXPECT_EQ(s.encodeLatencyMs.load(), 7);
    EXPECT_EQ(s.hostPid.load(), 4242);
    EXPECT_EQ(s.bitrateKbps.load(), 8000);
    // 12.5 is exact in binary, so equality is safe to test.
    EXPECT_EQ(s.balance.load(), 12.5);
    EXPECT_EQ(s.hostTexts().version, "1.2.3");
    EXPECT_EQ(s.hostTexts().user, "player");
    EXPECT_EQ(s.hostTexts().zq5, "zq5text");
    int logged = 0;
    for (const std::string& line : LogCapture::Take())
        if (line.rfind("SDL_EVENT_MSGTYPE_GETSTATIC_S2C staticindex:", 0) == 0) {
            ++logged;
            EXPECT_NE(line.find("staticindex:20 "), std::string::npos) << line;
        }
    EXPECT_EQ(logged, 1) << "index 20 logs, 25 does not";
}

TEST_F(HostMessages, ResourceInfoIsAnsweredVoiceForwardedQuitEnds)
{
    Deliver(F("resource_info"));
    std::vector<std::string> q = Queued();
    ASSERT_EQ(q.size(), 1u);
    // The answer is a 4-byte header and 500 zero bytes. 504 is 0x01f8, so the first two bytes are
    // 0x01 0xf8, followed by kind 0x25 and a zero.
    EXPECT_EQ(q[0], std::string("\x01\xf8\x25\x00", 4) + std::string(500, '\0'));

    Deliver(F("voice"));
    ASSERT_EQ(g_voice.size(), 868u);
    const Bytes& voice = F("voice");
    // The fixture's bytes are the start of the forwarded command, and everything after them must
    // be zero.
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), g_voice.begin()));
    EXPECT_TRUE(std::all_of(g_voice.begin() + long(voice.size()), g_voice.end(), [](uint8_t b) { return b == 0; }))
        << "a short command goes on zero-filled";

    Deliver(F("quit"));
    EXPECT_FALSE(MainState::instance().running.load());
}

// Every fixture cut at every length: nothing reads past the bytes, nothing
// crashes, and a cut text is never taken for a longer one.
TEST_F(HostMessages, EveryFixtureCutAtEveryLength)
{
    for (const auto& [name, bytes] : fixtures_) {
        // n runs from 0 through the full size, so both the empty and the whole message are
        // delivered. Draining after each keeps effects from piling up.
        for (size_t n = 0; n <= bytes.size(); n++) {
            Deliver(bytes, n);
            Events();
            Queued();
        }
    }
    // A null buffer is given both with length zero and with a non-zero length.
    sdlmsg_client_replay_callback(nullptr, 0);
    sdlmsg_client_replay_callback(nullptr, 100);
    // Any address that got through from a cut fixture must still begin with an allowed scheme.
    for (const std::string& url : DesktopBridgeFake::instance().get(&DesktopBridgeFake::urls))
        EXPECT_TRUE(url.rfind("https://", 0) == 0 || url.rfind("HTTP://", 0) == 0) << url;
}

}  // namespace
