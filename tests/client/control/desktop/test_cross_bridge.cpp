// The desktop bridge functions: text input as UTF-16 units, GB 18030
// against Python's codec, the clipboard, folder creation, the network
// monitor's arming rule, sleep and wake as user events, the crash report's
// start-up values, and the crash test itself.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/peer.h"
#include "common/temp_dir.h"
#include "control/desktop/cross_bridge.h"
#include "control/message/gb18030_text.h"
#include "control/channel/ctrl_queue.h"
#include "session/base/network_change.h"
#include "state/qx_config.h"
#include "state/user_events.h"
#include "crashreport/crash_report.h"
#include "crashreport/crash_report_fake.h"
#include "desktopbridge/desktop_bridge_fake.h"
#include "deviceinfo/device_info.h"
#include "netmonitor/net_monitor_fake.h"
#include "sleepwake/sleep_wake_fake.h"
#include "system/cxlog.h"

namespace {

// Two hex digits per byte, e.g. "d6d0" gives {0xD6, 0xD0}; an odd last digit is dropped.
std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The second word of every queued type-7 message, oldest first.
std::vector<uint32_t> SentUnits()
{
    std::vector<uint32_t> units;
    while (void* slot = ctrl_client_queue_peek()) {
        const uint8_t* p = ctrl_queue_slot_data(slot);
        EXPECT_EQ(ctrl_queue_slot_length(slot), 504u);
        EXPECT_EQ(p[2], 7);
        // The unit is read big-endian from bytes 8 to 11: 00 00 D8 3D gives 0xD83D.
        units.push_back(uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]);
        ctrl_client_queue_release(slot);
    }
    return units;
}

// False for a missing path and for a file; mode receives only the permission bits, so a folder
// made 0700 reads back as 0700.
bool IsFolder(const std::string& path, mode_t* mode = nullptr)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

}  // namespace

TEST(CrossBridge, TextInputSendsOneMessagePerUtf16Unit)
{
    // A plain TEST has no fixture, so the queue is made here and destroyed at the end.
    ASSERT_EQ(ctrl_client_queue_init(327680, 516), 0);
    struct Case {
        const char* text;
        std::vector<uint32_t> units;
    } cases[] = {
        {"\xC3\xA9\xF0\x9F\x98\x80", {0xE9, 0xD83D, 0xDE00}},  // é U+1F600
        {"a\xE4\xB8\xAD", {0x61, 0x4E2D}},                     // a 中
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},                // U+10FFFF
        {"", {}},
        {"a\xC3", {}},             // cut sequence
        {"\xED\xA0\xBD", {}},      // an encoded surrogate
        {"\xC0\xAF", {}},          // overlong '/'
        {"\xF4\x90\x80\x80", {}},  // above U+10FFFF
    };
    // SentUnits drains the queue, so each case starts with it empty.
    for (const Case& c : cases) {
        CrossSendTextInput(c.text);
        EXPECT_EQ(SentUnits(), c.units) << testing::PrintToString(std::string(c.text));
    }
    ctrl_client_queue_destroy();
}

TEST(CrossBridge, Gb18030DecodesAsPythonsCodec)
{
    // Each output line is a pair of hex columns, GB 18030 bytes then UTF-8 bytes; "=" stands for
    // no bytes, and "-" in the second column for input the decoder must reject.
    std::istringstream lines(peer::run(CG_PYTHON3 " '" CG_SOURCE_DIR "/tests/client/control/gb18030_fixtures.py'"));
    std::string gb, utf8;
    int cases = 0;
    while (lines >> gb >> utf8) {
        std::vector<uint8_t> in = gb == "=" ? std::vector<uint8_t>() : Bytes(gb);
        std::optional<std::string> out =
            CrossGbkToUtf8(in.empty() ? "" : reinterpret_cast<const char*>(in.data()), in.size());
        if (utf8 == "-") {
            EXPECT_FALSE(out.has_value()) << gb;
        } else {
            std::vector<uint8_t> want = utf8 == "=" ? std::vector<uint8_t>() : Bytes(utf8);
            ASSERT_TRUE(out.has_value()) << gb;
            EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->end()), want) << gb;
        }
        ++cases;
    }
    // Fewer than 20 pairs means the script printed little or nothing, and the loop would otherwise
    // pass without testing anything.
    EXPECT_GE(cases, 20) << "the Python fixtures did not run";
}

TEST(CrossBridge, ClipboardTakesLengthMinusOneBytes)
{
    DesktopBridgeFake& fake = DesktopBridgeFake::instance();
    fake.install();
    const char text[] = "\xD6\xD0\xCE\xC4";  // 中文
    // sizeof text is 5, the terminator counted, so four GB bytes decode to 中文; lengths 1 and 0
    // leave no bytes and give "", and length 2 leaves one byte, half a character, which adds no
    // entry at all.
    CrossSetClipboardText(text, sizeof text);
    CrossSetClipboardText(text, 1);
    CrossSetClipboardText(text, 0);
    CrossSetClipboardText(text, 2);  // half a character does not decode
    EXPECT_EQ(fake.get(&DesktopBridgeFake::clipboard), (std::vector<std::string>{"中文", "", ""}));
    fake.uninstall();
}

TEST(CrossBridge, MkdirRecursive)
{
    // Relative paths below land in this scratch folder, and leave() must succeed at the end.
    InTempFolder cwd("cg_cross");
    EXPECT_TRUE(cwd.entered());
    cwd.dir().Write("file", "x");
    struct Case {
        const char* path;
        int result;
        const char* made;  // a folder that must exist afterwards, or null
    } cases[] = {
        {"logs/a/b", 0, "logs/a/b"},
        {"logs/a/b", -1, "logs/a/b"},                            // the last folder exists
        {"logs\\c\\d", 0, "logs/c/d"},                           // either separator
        {"\xCA\xFD\xBE\xDD\\\xB4\xE6\xB5\xB5", 0, "数据/存档"},  // GB 18030 names
        {"file/x", -1, nullptr},                                 // a prefix is a file
        {"../escape", -1, nullptr},
        {"/tmp/cg_cross_absolute", -1, nullptr},
        {"a/../../b", -1, nullptr},
        {"\x81\x20", -1, nullptr},  // not GB 18030
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mkdir_recursive(c.path), c.result) << c.path;
        if (c.made) {
            mode_t mode = 0;
            EXPECT_TRUE(IsFolder(c.made, &mode)) << c.made;
            // Each folder made, the intermediate ones included through the IsFolder checks below,
            // must have permissions 0700.
            EXPECT_EQ(mode, 0700u) << c.made;
        }
    }
    EXPECT_TRUE(IsFolder("logs") && IsFolder("logs/a") && IsFolder("logs/c"));
    // The rejected escapes must not have left folders behind; "a/../../b" would resolve to "../b".
    EXPECT_FALSE(IsFolder("../escape") || IsFolder("/tmp/cg_cross_absolute") || IsFolder("../b"));
    // A null path returns 0 and makes nothing.
    EXPECT_EQ(mkdir_recursive(nullptr), 0);
    EXPECT_TRUE(cwd.leave());
}

// The shell command runs through bash, and its whole output is logged
// with "cmd execute result:" (standard error stands for the system log).
TEST(CrossBridge, ShellCommandRunsAndLogsItsOutput)
{
    InTempFolder cwd("cg_cross");
    EXPECT_TRUE(cwd.entered());
    struct Case {
        const char* command;
        std::string logged;
    } cases[] = {
        {"printf 'a b'; echo \"$((6 * 7))\"", "cmd execute result:a b42\n\n"},
        {"seq 1 3000 | tr -d '\\n' | wc -c", "cmd execute result:10893\n\n"},  // read to the end
        {"touch made; exit 3", "cmd execute result:\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        CrossRunShellCommand(c.command);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.command;
    }
    // The third command exited with 3 yet its file exists, so a failing exit still ran and logged
    // its empty output.
    EXPECT_EQ(access("made", F_OK), 0) << "the command ran";
    EXPECT_TRUE(cwd.leave());
}

namespace {
// Counts across the whole test, both monitor starts included.
std::atomic<int> g_notified{0};
}  // namespace

TEST(CrossBridge, NetworkMonitorNotifiesFromTheSecondReachableReport)
{
    NetMonitorFake& fake = NetMonitorFake::instance();
    fake.install();
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, [] { ++g_notified; });
    struct Step {
        int status;
        int notified;  // total after the report
    } steps[] = {{0, 0}, {1, 0}, {0, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 3}};
    CrossStartNetworkMonitor();
    ASSERT_TRUE(fake.isRunning());
    for (const Step& s : steps) {
        fake.report(s.status);
        EXPECT_EQ(g_notified.load(), s.notified) << "after status " << s.status;
    }
    // A new start arms again.
    NetMonitorStop();
    // After the restart the first 1 only arms again, so the total stays 3 until the next 1 brings
    // it to 4.
    CrossStartNetworkMonitor();
    fake.report(1);
    EXPECT_EQ(g_notified.load(), 3);
    fake.report(1);
    EXPECT_EQ(g_notified.load(), 4);
    NetMonitorStop();
    // Unregistering keeps reports from later tests away from this counter.
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, nullptr);
    fake.uninstall();
}

TEST(CrossBridge, SleepAndWakeBecomeTheirUserEvents)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    SleepWakeFake& fake = SleepWakeFake::instance();
    fake.install();
    CrossRegisterSleepWake();
    // The second registration must not double the events: each notification yields exactly one.
    CrossRegisterSleepWake();  // once is enough: still one event per notification
    ASSERT_TRUE(fake.sleep());
    ASSERT_TRUE(fake.wake());
    std::vector<int> codes;
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT) == 1) codes.push_back(e.user.code);
    EXPECT_EQ(codes, (std::vector<int>{UserEventSleep(), UserEventWake()}));
    SDL_Quit();
}

TEST(CrossBridge, DeviceInfoStartsTheCrashReportWithTheConfiguredKey)
{
    CrashReportFake& fake = CrashReportFake::instance();
    fake.install();
    qx_config_set("crash-report-app-key", "0a1b2c3d");
    CrossInitDeviceInfo();
    {
        std::lock_guard<std::mutex> guard(fake.lock);
        EXPECT_TRUE(fake.started);
        EXPECT_EQ(fake.appKey, "0a1b2c3d");
        // DeviceIp is compared with the bridge's own en0 lookup, and DeviceName falls back to
        // "Unknown Mac" when the model is empty.
        EXPECT_EQ(fake.values["DeviceIp"], CrossGetEn0Address());
        std::string model = DeviceInfoModel();
        EXPECT_EQ(fake.values["DeviceName"], model.empty() ? "Unknown Mac" : model);
        EXPECT_EQ(fake.values["OSVersion"], DeviceInfoOsVersion());
    }
    qx_config_clear();
    // With the configuration cleared, the crash report is started again with an empty key.
    CrossInitDeviceInfo();
    {
        std::lock_guard<std::mutex> guard(fake.lock);
        EXPECT_EQ(fake.appKey, "");
    }
    fake.uninstall();
}

TEST(CrossBridgeDeathTest, TestCrashEndsThroughTheCrashReport)
{
    // The threadsafe style runs the child by executing the test binary again rather than forking
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exception reaches the noexcept lambda's boundary, which calls std::terminate; the child
    // must die of SIGABRT with the crash report's line naming the exception.
    EXPECT_EXIT(
        {
            CXLogInit(nullptr, "tests", 0xff, 0);
            CrashReportStart("");
            // As on the main thread: nothing above the event handler catches.
            []() noexcept { CrossTestCrash(); }();
        },
        testing::KilledBySignal(SIGABRT), "crash report: uncaught exception: .*array");
}
