// Window title and cursor table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/disk_room.h"
#include "state/global_variable.h"
#include "state/main_state.h"
#include "common/temp_dir.h"
#include "state/qx_config.h"
#include "state/window_title.h"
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
        ASSERT_TRUE(folder_.entered());
        // The folder the cursors below are configured in.
        ASSERT_EQ(mkdir("config", 0700), 0);
        ASSERT_EQ(mkdir("config/cursor", 0700), 0);
        qx_config_clear();
    }
    void TearDown() override
    {
        ASSERT_TRUE(folder_.leave());
        qx_config_clear();
    }
    InTempFolder folder_{"cg_state"};
};

// How often `line` occurs in `log`.
int Occurrences(const std::string& log, const std::string& line)
{
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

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

// The session ends (a stop) while a cursor is being received: its partial
// file goes, the earlier file of its number stays whole, and a fragment
// that still comes for it changes nothing.
TEST_F(InTempDir, ACursorBeingReceivedWhenTheSessionEndsLeavesNoPartialFile)
{
    qx_config_set("0", "\\cursor\\arrow.png");
    GlobalVariable g;
    auto folder = [] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("config/cursor"))
            names.push_back(e.path().filename().string());
        return names;
    };
    auto bytes = [] {
        std::ifstream in("config/cursor/dynamic5", std::ios::binary);
        std::stringstream b;
        b << in.rdbuf();
        return b.str();
    };
    EXPECT_EQ(g.SaveDynamicCursor(5, 0, 2, "old", 3), 0);
    EXPECT_EQ(g.SaveDynamicCursor(5, 0, 0, "ne", 2), 0);
    EXPECT_EQ(g.SaveDynamicCursor(5, 1, 1, "w", 1), 0);
    EXPECT_EQ(folder().size(), 2u) << "the partial file beside the earlier one";
    g.EndDynamicCursorSession();
    EXPECT_EQ(folder(), std::vector<std::string>{"dynamic5"});
    EXPECT_EQ(g.SaveDynamicCursor(5, 2, 2, "!", 1), 0);
    EXPECT_EQ(folder(), std::vector<std::string>{"dynamic5"});
    EXPECT_EQ(bytes(), "old");
    // The next session receives cursors as before.
    EXPECT_EQ(g.SaveDynamicCursor(5, 0, 2, "next", 4), 0);
    EXPECT_EQ(bytes(), "next");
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
    auto count = [&log](const std::string& line) { return Occurrences(log, line); };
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

// The flushes this thread asks the system for, counted on their way.
thread_local int t_fsyncs = 0;
extern "C" int fsync(int fd)
{
    ++t_fsyncs;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

// Any 16-bit number begins a cursor file, written on the control thread: a
// session writes at most kDynamicCursorSessionFiles of them (a number sent
// again is no new file), the first refusal logged and the later ones summed
// up at the session's end; and none is flushed to the disk on that thread,
// which also sends the player's input (20 000 of them held it 35 s).
TEST_F(InTempDir, CursorFilesOfASessionAreBoundedInNumberAndNotFlushed)
{
    EXPECT_EQ(GlobalVariable::kDynamicCursorSessionFiles, 1024u);
    constexpr size_t kFiles = 40;  // a lower count keeps the test short
    qx_config_set("0", "\\cursor\\arrow.png");
    auto exists = [](int number) {
        struct stat st;
        return stat(("config/cursor/dynamic" + std::to_string(number)).c_str(), &st) == 0;
    };
    auto bytes = [](int number) {
        std::ifstream in("config/cursor/dynamic" + std::to_string(number), std::ios::binary);
        std::stringstream b;
        b << in.rdbuf();
        return b.str();
    };
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    GlobalVariable g;
    g.SetDynamicCursorSessionFiles(kFiles);
    const int flushes = t_fsyncs;
    for (size_t n = 0; n < kFiles + 5; ++n) g.SaveDynamicCursor(static_cast<int>(n), 0, 2, "a", 1);
    g.SaveDynamicCursor(7, 0, 2, "b", 1);  // a number sent again replaces its file
    EXPECT_EQ(t_fsyncs - flushes, 0);
    for (size_t n = 0; n < kFiles; ++n) EXPECT_TRUE(exists(static_cast<int>(n))) << n;
    for (size_t n = kFiles; n < kFiles + 5; ++n) EXPECT_FALSE(exists(static_cast<int>(n))) << n;
    EXPECT_EQ(bytes(7), "b");
    g.EndDynamicCursorSession();
    std::fflush(nullptr);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    CXLogShutdown();
    auto count = [&log](const std::string& line) { return Occurrences(log, line); };
    EXPECT_EQ(count("SaveDynamicCursor dynamic:config\\cursor\\dynamic40 refused: the session wrote 40 cursor files "
                    "already; later new ones are refused too"),
              1)
        << log;
    EXPECT_EQ(count("refused: the session wrote"), 1) << log;
    EXPECT_EQ(count("SaveDynamicCursor refused 4 more cursors past the session's file count"), 1) << log;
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

}  // namespace
