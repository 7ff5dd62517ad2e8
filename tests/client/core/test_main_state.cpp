// Window title, cursor table, network-change registry, the main loop and
// the main-thread task queue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/disk_room.h"
#include "core/global_variable.h"
#include "core/main_loop.h"
#include "core/main_state.h"
#include "maindispatch/main_dispatch.h"
#include "stopsignal/stop_signal.h"
#include "core/network_change.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "core/qx_config.h"
#include "core/user_events.h"
#include "core/window_title.h"
#include "system/cxlog.h"

namespace {

TEST(WindowTitle, OnlyTheThreeIntegerFieldsAreFormatted)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {kDefaultWindowTitle, "Rereve Rudavez #1 (1920x1080)"},
        {"plain", "plain"},
        {"%s %n %x %p", "%s %n %x %p"},
        {"#%d %s (%dx%d) %d", "#1 %s (1920x1080) %d"},
        {"100%% %d", "100% 1"},
        {"%", "%"},
        {"%d%", "1%"},
        {"%%d", "%d"},
        {"%ld %d", "%ld 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatWindowTitle(c.text, 1, 1920, 1080), c.expected) << c.text;
    EXPECT_EQ(FormatWindowTitle(std::string(100, 'a') + "%d", 1, 2, 3).size(), 63u);

    bool isTemplate = false;
    SetWindowTitleTemplate("host title %d", false);
    EXPECT_EQ(WindowTitleTemplate(&isTemplate), "host title %d");
    EXPECT_FALSE(isTemplate);
    SetWindowTitleTemplate(kDefaultWindowTitle, true);
}

class InTempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char cwd[4096];
        old_ = getcwd(cwd, sizeof cwd);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        // The folder the cursors below are configured in.
        ASSERT_EQ(mkdir("config", 0700), 0);
        ASSERT_EQ(mkdir("config/cursor", 0700), 0);
        qx_config_clear();
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_.c_str()), 0);
        qx_config_clear();
    }
    TempDir dir_{"cg_state"};
    std::string old_;
};

TEST_F(InTempDir, CursorTableSkipsSingleGapsAndCollectsAnimatedCursor)
{
    qx_config_set("0", "\\cursor\\arrow.png");
    qx_config_set("1", "\\cursor\\hand.png");
    qx_config_set("3", "\\cursor\\beam.png");
    qx_config_set("6", "\\cursor\\never.png");  // after two missing keys
    GlobalVariable g;
    EXPECT_EQ(g.cursorCount(), 3);
    EXPECT_EQ(g.cursorPath(0), "config\\cursor\\arrow.png");
    EXPECT_EQ(g.cursorPath(2), "config\\cursor\\beam.png");
    EXPECT_EQ(g.cursorPath(3), "");
    EXPECT_EQ(g.cursorFolder(), "config\\cursor\\");
    EXPECT_EQ(g.currentCursor(), "config\\cursor\\arrow.png");
    EXPECT_TRUE(g.customCursor());
    g.selectCursor(1);
    EXPECT_EQ(g.currentCursor(), "config\\cursor\\hand.png");
    g.selectCursor(70000);
    EXPECT_EQ(g.currentCursor(), "");

    // Fragments before a first one are dropped; three fragments make a file
    // that becomes the entry after the configured cursors.
    EXPECT_EQ(g.SaveDynamicCursor(7, 1, 1, "lost", 4), 0);
    EXPECT_EQ(g.SaveDynamicCursor(7, 0, 0, "ab", 2), 0);
    EXPECT_EQ(g.SaveDynamicCursor(7, 1, 1, "cd", 2), 0);
    EXPECT_EQ(g.SaveDynamicCursor(7, 2, 2, "ef", 2), 0);
    // The file lands where the cursor is loaded from: the table's '\\'
    // read as '/'.
    std::ifstream in("config/cursor/dynamic7", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "abcdef");
    EXPECT_EQ(g.cursorPath(3), "config\\cursor\\dynamic7");
    EXPECT_EQ(g.cursorCount(), 3);
}

TEST_F(InTempDir, AnimatedCursorFileIsCappedAndTheRestDroppedWithOneLine)
{
    qx_config_set("0", "\\cursor\\arrow.png");
    GlobalVariable g;
    const size_t cap = GlobalVariable::kDynamicCursorLimit;
    const std::vector<char> fragment(1 << 20, 'x');
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // six 1 MiB fragments from the host: the file keeps the first 4 MiB
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(g.SaveDynamicCursor(8, i, i == 5 ? 2 : 1, fragment.data(), static_cast<int>(fragment.size())), 0);
    std::fflush(nullptr);
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    CXLogShutdown();
    std::string path = "config\\cursor\\dynamic8";
    std::ifstream in("config/cursor/dynamic8", std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<size_t>(in.tellg()), cap);
    const std::string line = "SaveDynamicCursor dynamic:" + path + " passes 4194304 bytes, the rest is dropped";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";

    // the next cursor starts from an empty count again
    EXPECT_EQ(g.SaveDynamicCursor(9, 0, 2, "ab", 2), 0);
    std::ifstream next("config/cursor/dynamic9", std::ios::binary);
    std::stringstream bytes;
    bytes << next.rdbuf();
    EXPECT_EQ(bytes.str(), "ab");
}

// The host picks the cursor number: the cursor files of a session are
// capped together, and none is written past the disk's floor. A refused
// cursor's partial file is removed, with one line (an earlier file of its
// number stays), and its later fragments go quietly.
TEST_F(InTempDir, CursorFilesOfASessionAreCappedTogetherAndKeepTheDiskFloor)
{
    EXPECT_EQ(GlobalVariable::kDynamicCursorSessionLimit, size_t(32) << 20);
    ASSERT_EQ(DiskMinFreeBytes(), kDiskMinFreeBytes);
    qx_config_set("0", "\\cursor\\arrow.png");
    GlobalVariable g;
    const std::vector<char> mib(1 << 20, 'x');
    auto save = [&](int number, int fragments, size_t last = 1 << 20) {
        for (int i = 0; i < fragments; ++i) {
            const int size = static_cast<int>(i + 1 == fragments ? last : mib.size());
            g.SaveDynamicCursor(number, i, i + 1 == fragments ? 2 : 1, mib.data(), size);
        }
    };
    auto size = [](int number) {
        std::ifstream in("config/cursor/dynamic" + std::to_string(number), std::ios::binary | std::ios::ate);
        return in ? static_cast<long>(in.tellg()) : -1L;
    };
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Eight whole cursors fill the session's 32 MiB; the ninth is refused
    // at its first byte, and so is its next fragment, without a line.
    for (int n = 100; n < 108; ++n) save(n, 4);
    save(108, 2, 1);
    // Writing a number again frees what its earlier file held.
    save(100, 1, 2);
    save(109, 2);
    // Below the disk's floor nothing is written, and a number sent again
    // keeps its earlier file whole.
    DiskSetMinFreeBytes(uint64_t(1) << 62);
    save(110, 2, 7);
    save(101, 1, 5);
    DiskSetMinFreeBytes(kDiskMinFreeBytes);
    std::fflush(nullptr);
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    CXLogShutdown();

    struct Case {
        int number;
        long size;  // -1: no file
    };
    const std::vector<Case> cases = {{100, 2}, {101, 4 << 20}, {107, 4 << 20}, {108, -1}, {109, 2 << 20}, {110, -1}};
    for (const Case& c : cases) EXPECT_EQ(size(c.number), c.size) << c.number;
    auto count = [&log](const std::string& line) {
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("SaveDynamicCursor dynamic:config\\cursor\\dynamic108 refused: the session's cursor files would "
                    "pass 33554432 bytes, the partial file is removed"),
              1)
        << log;
    EXPECT_EQ(count("SaveDynamicCursor dynamic:config\\cursor\\dynamic110 refused: the disk would keep less than " +
                    std::to_string(uint64_t(1) << 62) + " bytes free, the partial file is removed"),
              1)
        << log;
    EXPECT_EQ(count("SaveDynamicCursor dynamic:config\\cursor\\dynamic101 refused: the disk would keep less than "), 1)
        << log;
    EXPECT_EQ(count("file not open"), 0) << log;
    // Refused cursors never enter the table; the last kept one does.
    EXPECT_EQ(g.cursorPath(1), "config\\cursor\\dynamic109");
}

TEST_F(InTempDir, CursorSelectionIsSafeAcrossThreads)
{
    qx_config_set("0", "\\a-rather-long-cursor-name-that-does-not-fit-inline-0.png");
    qx_config_set("1", "\\b-rather-long-cursor-name-that-does-not-fit-inline-1.png");
    GlobalVariable g;
    const std::string a = g.cursorPath(0), b = g.cursorPath(1);
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 0; i < 20000; ++i) g.selectCursor(i % 2);
        done = true;
    });
    int bad = 0;
    while (!done) {
        std::string now = g.currentCursor();
        if (now != a && now != b) ++bad;
    }
    host.join();
    EXPECT_EQ(bad, 0);
}

std::vector<int> g_calls;
void First() { g_calls.push_back(1); }
void Second() { g_calls.push_back(2); }
void Third() { g_calls.push_back(3); }
void Fourth() { g_calls.push_back(4); }

TEST(NetworkChange, NotifiesRegisteredSlotsInOrder)
{
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, Third);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, First);
    RegisterNetworkChangeCallback(4, Fourth);
    RegisterNetworkChangeCallback(0, Fourth);
    NetworkChangeNotifyToRegister();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 3}));
    g_calls.clear();
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_STREAM, Second);
    NetworkChangeNotifyToRegister();
    EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3}));
}

// The main loop with SDL's event queue only (no display needed).
class MainLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER), 0) << SDL_GetError();
        MainState::instance().reset();
        MainState::instance().running = true;
        seen_.clear();
    }
    void TearDown() override
    {
        MainState::instance().reset();
        SDL_Quit();
    }
    static void Record(const SDL_Event& e)
    {
        seen_.push_back(e.type == SDL_USEREVENT ? 0x10000 + e.user.code : static_cast<int>(e.type));
        if (e.type == SDL_QUIT) MainState::instance().stop();
    }
    static std::vector<int> seen_;
};
std::vector<int> MainLoop::seen_;

TEST_F(MainLoop, QuitAndUserEventsPassBeforeTheWindowExists)
{
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    SDL_PushEvent(&key);
    PushUserEvent(SDL_USEREVENT_CREATE_WINDOW);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_TRUE(RunMainLoop(Record));
    EXPECT_EQ(seen_, (std::vector<int>{0x10000 + SDL_USEREVENT_CREATE_WINDOW, SDL_QUIT}));
}

TEST_F(MainLoop, StopFromAnotherThreadWakesTheLoop)
{
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        MainState::instance().stop();
        // Guard against a hang: if the loop did not wake, end it by other
        // means and remember that it had to be rescued.
        if (!wait_until([&] { return returned.load(); })) {
            rescued = true;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
    });
    EXPECT_TRUE(RunMainLoop(Record));
    returned = true;
    other.join();
    EXPECT_FALSE(rescued);
    EXPECT_TRUE(seen_.empty());
}

// An event handler under a flood: every event it takes is replaced by
// another, so SDL's queue stays full (as a host's flood keeps it); quit
// ends the run as the window's handler does.
void KeepTheQueueFull(const SDL_Event& e)
{
    if (e.type == SDL_QUIT) MainState::instance().stop();
    else PushUserEvent(0x7777);
}

TEST_F(MainLoop, SigtermWhileSdlsQueueIsFullEndsTheRun)
{
    ASSERT_TRUE(StopSignalStart([](int) { MainState::instance().stop(); }));
    while (PushUserEvent(0x7777)) {
    }
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread launcher([&] {
        kill(getpid(), SIGTERM);
        if (!wait_until([&] { return returned.load(); })) {
            rescued = true;
            MainState::instance().running = false;
        }
    });
    EXPECT_TRUE(RunMainLoop(KeepTheQueueFull));
    returned = true;
    launcher.join();
    StopSignalStop();
    EXPECT_FALSE(rescued) << "the first SIGTERM did not end the run";
}

TEST_F(MainLoop, QueuedTasksRunOnTheLoopThreadAndErrorsEndIt)
{
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<int> wrongThread{0};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i)
            MainDispatchAsync([&, i] {
                if (std::this_thread::get_id() != loopThread) ++wrongThread;
                order.push_back(i);
                if (i == 49) MainState::instance().stop();
            });
    });
    producer.join();
    EXPECT_TRUE(RunMainLoop(Record));
    EXPECT_EQ(wrongThread, 0);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);

    // An error raised by the event handler ends the loop with false.
    MainState::instance().running = true;
    PushUserEvent(SDL_USEREVENT_CREATE_WINDOW);
    EXPECT_FALSE(RunMainLoop([](const SDL_Event&) { throw std::runtime_error("CreateWindow() Failed."); }));
}

TEST_F(MainLoop, RenderTimerIntervalFollowsTheWindow)
{
    EXPECT_EQ(OnRenderTimer(3000, nullptr), 3000u);
    SDL_Event e;
    EXPECT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 0);
    MainState::instance().window = reinterpret_cast<SDL_Window*>(0x1);  // only compared with null
    EXPECT_EQ(OnRenderTimer(3000, nullptr), 30u);
    ASSERT_EQ(SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
    EXPECT_EQ(e.user.code, SDL_USEREVENT_RENDER);
    MainState::instance().window = nullptr;

    OnNetworkHintConfirm(0);
    EXPECT_FALSE(MainState::instance().hintSuppressed);
    OnNetworkHintConfirm(1);
    EXPECT_TRUE(MainState::instance().hintSuppressed);
    OnLossRate(12.5f);
    OnTraffic(1000);
    OnTraffic(24);
    EXPECT_EQ(MainState::instance().lossRate, 12.5f);
    EXPECT_EQ(MainState::instance().bytesInterval, 1024u);
}

}  // namespace
