// The main logger: folder and file names, line prefix, levels and colours,
// the flush thread, newline handling, channel flags.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/cxlog.h"
#include "common/temp_dir.h"
#include "common/text_match.h"
#include "common/wait_until.h"

namespace {

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Redirects a standard stream's descriptor into a file while alive.
class Capture {
public:
    explicit Capture(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        file_ = open(capture_.path().c_str(), O_WRONLY | O_CLOEXEC);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~Capture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            close(file_);
            saved_ = -1;
            text_ = ReadFile(capture_.path());
        }
        return text_;
    }

private:
    TempFile capture_{"", "cxlog_capture_"};
    int fd_, file_ = -1, saved_ = -1;
    std::string text_;
};

class CXLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.empty()); }
    void TearDown() override { CXLogShutdown(); }
    std::string DayFolder() const
    {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char day[32];
        std::snprintf(day, sizeof day, "%04d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return folder_ + "/" + day;
    }
    // The one file of a channel name in today's folder.
    std::string FileOf(const std::string& name) const
    {
        const TextPattern pattern(name + "_" + std::to_string(getpid()) + "_\\d{8}_\\d{6}\\.log");
        std::string found;
        for (const std::string& f : ListDir(DayFolder()))
            if (pattern.matches(f)) {
                EXPECT_TRUE(found.empty()) << "two files for " << name;
                found = DayFolder() + "/" + f;
            }
        return found;
    }

    TempDir dir_{"cxlog_test"};
    std::string root_ = dir_.path(), folder_ = root_ + "/streaming-log";
};

const char* kPrefix = R"(\[\d{8}-\d\d:\d\d:\d\d <-?\d+> )";

TEST_F(CXLogTest, AsyncRunWritesDatedFileWithPrefixAndColouredEcho)
{
    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, 255));
    int self = static_cast<int>(static_cast<uint32_t>((uintptr_t)pthread_self()));
    CXLogWarn("connected %d", 7);

    // The flush thread writes the line without any further call.
    std::string path = FileOf("strieaming");
    ASSERT_FALSE(path.empty());
    std::string text;
    wait_until([&] { return !(text = ReadFile(path)).empty(); });
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"(WARN\]  connected 7)").matches(lines[0])) << lines[0];
    EXPECT_NE(lines[0].find("<" + std::to_string(self) + "> "), std::string::npos) << lines[0];
    // The date and time in the file name are those of the start.
    EXPECT_EQ(path.substr(path.size() - 19, 8), lines[0].substr(1, 8));

    CXLogShutdown();
    EXPECT_EQ(out.Stop(), "\33[22;33m" + lines[0] + "\33[0m\n");
}

TEST_F(CXLogTest, LevelWordsColoursStreamsAndMask)
{
    struct Case {
        std::function<void()> log;
        const char* word;
        const char* colour;
        bool toStderr;
    };
    const Case cases[] = {
        {[] { CXLogDebug("m"); }, "DEBUG]", "01;36", false}, {[] { CXLogPerf("m"); }, "PERF]", "01;35", false},
        {[] { CXLogInfo("m"); }, "INFO]", "22;37", false},   {[] { CXLogNotice("m"); }, "NOTIC]", "22;32", false},
        {[] { CXLogWarn("m"); }, "WARN]", "22;33", false},   {[] { CXLogError("m"); }, "ERROR]", "41;37", true},
        {[] { CXLogFatal("m"); }, "FATAL]", "22;37", true},  {[] { CXLogExt(0, "m"); }, "EXT]", "22;36", false},
    };
    // Mode without files: console only, synchronous.
    EXPECT_FALSE(CXLogInit(folder_.c_str(), "strieaming", 255, 0));
    for (const Case& c : cases) {
        Capture out(1), err(2);
        c.log();
        std::string o = out.Stop(), e = err.Stop();
        const std::string& got = c.toStderr ? e : o;
        EXPECT_TRUE((c.toStderr ? o : e).empty()) << c.word;
        char word[16];
        std::snprintf(word, sizeof word, "%-7s", c.word);
        std::string expected = std::string("\33\\[") + c.colour + "m" + kPrefix +
                               TextPattern(R"(\])").replace_all(word, "\\]") + "m\33\\[0m\n";
        EXPECT_TRUE(TextPattern(expected).matches(got)) << c.word << ": " << got;
    }
    EXPECT_TRUE(ListDir(root_).empty()) << "no file without the files mode bit";

    // A mask without a level's bit lets nothing of it through.
    CXLogInit(folder_.c_str(), "strieaming", 255 & ~CXLOG_DEBUG, 0);
    {
        Capture out(1);
        CXLogDebug("hidden");
        CXLogInfo("shown");
        std::string o = out.Stop();
        EXPECT_EQ(o.find("hidden"), std::string::npos);
        EXPECT_NE(o.find("shown"), std::string::npos);
    }

    // Disabled: every level function is silent but the va_list one.
    CXLogDisable();
    {
        Capture out(1), err(2);
        CXLogInfo("a");
        CXLogError("b");
        CXLogExt(0, "c");
        auto viaList = [](const char* f, ...) {
            va_list args;
            va_start(args, f);
            CXLogInfoV(f, args);
            va_end(args);
        };
        viaList("still %s", "here");
        std::string o = out.Stop(), e = err.Stop();
        EXPECT_TRUE(e.empty()) << e;
        EXPECT_EQ(SplitLines(o).size(), 1u) << o;
        EXPECT_NE(o.find("INFO]  still here"), std::string::npos) << o;
    }
}

TEST_F(CXLogTest, NewlinesCutLinesAndTimer)
{
    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));  // synchronous
    CXLogInfo("one\ntwo\nthree");
    std::string big(70000, 'x');
    CXLogInfo("%s", big.c_str());
    CXLogInfo("after");
    CXLogTimeEnd("unmatched");
    CXLogTimeBegin();
    CXLogTimeEnd("step");
    CXLogShutdown();
    out.Stop();

    std::vector<std::string> lines = SplitLines(ReadFile(FileOf("strieaming")));
    ASSERT_EQ(lines.size(), 5u);
    // Only the first newline of a line becomes a blank.
    EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"(INFO\]  one two)").matches(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "three");
    // A cut line holds exactly 65526 characters and the next line still
    // starts on its own.
    EXPECT_EQ(lines[2].size(), 65526u);
    EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"(INFO\]  after)").matches(lines[3])) << lines[3];
    EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"(PERF\]  <step> use time: \d+\.\d\d ms)").matches(lines[4]))
        << lines[4];
}

TEST_F(CXLogTest, ChannelFlags)
{
    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "main", 255, CXLOG_MODE_FILES));
    CXLog& log = CXLog::Instance();
    EXPECT_EQ(log.OpenChannel(10, "bad", 0), -1);
    int plain = log.OpenChannel(1, "plain", CXLOG_CHANNEL_NO_PREFIX);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(log.OpenChannel(1, "plain", 0), plain);
    EXPECT_EQ(log.OpenChannel(1, "other", 0), -1);
    ASSERT_GE(log.OpenChannel(2, "last", CXLOG_CHANNEL_REWRITE), 0);
    ASSERT_GE(log.OpenChannel(3, "quiet", CXLOG_CHANNEL_NO_ECHO), 0);

    CXLogExt(1, "bare %d", 1);
    CXLogExt(2, "first line that is long");
    CXLogExt(2, "second");
    CXLogExt(3, "not on the console");
    CXLogShutdown();
    std::string console = out.Stop();

    EXPECT_EQ(ReadFile(FileOf("plain")), "bare 1\n");
    std::vector<std::string> last = SplitLines(ReadFile(FileOf("last")));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"(EXT\]   second)").matches(last[0])) << last[0];
    EXPECT_NE(ReadFile(FileOf("quiet")).find("not on the console"), std::string::npos);
    EXPECT_EQ(console.find("not on the console"), std::string::npos);
    EXPECT_NE(console.find("\33[22;36mbare 1\33[0m\n"), std::string::npos) << console;
    EXPECT_TRUE(ReadFile(FileOf("main")).empty());
}

TEST_F(CXLogTest, ControlBytesOfArgumentsAreWrittenEscaped)
{
    // What a host may put into a window title, a clipboard text or a path,
    // as it reaches the file and the console.
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"ok\rFAKE", "ok\\x0dFAKE"},
        {"a\n[20261212-00:00:00 <1> ERROR] forged", "a\\x0a[20261212-00:00:00 <1> ERROR] forged"},
        {"tab\there\x7f\x01\x1f", "tab\\x09here\\x7f\\x01\\x1f"},
        {"\xe6\xb8\xb8\xe6\x88\x8f %s%n \\x1b", "\xe6\xb8\xb8\xe6\x88\x8f %s%n \\x1b"},
        {"", ""},
    };
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));  // synchronous
    for (const Case& c : cases) {
        CXLogError("%s set title:%s current:%c|", "replay", c.text, '\x1b');
        CXLogInfo("own\tformat %s\n", c.text);
    }
    CXLogShutdown();
    std::string console = out.Stop() + err.Stop();

    std::vector<std::string> lines = SplitLines(ReadFile(FileOf("strieaming")));
    ASSERT_EQ(lines.size(), 2 * (sizeof cases / sizeof cases[0]));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.written);
        std::string title = std::string("replay set title:") + c.written + " current:\\x1b|";
        ASSERT_GE(lines[2 * i].size(), title.size());
        EXPECT_EQ(lines[2 * i].substr(lines[2 * i].size() - title.size()), title);
        // The format's own tab stays, its trailing newline ends the line.
        std::string own = std::string("own\tformat ") + c.written + " ";
        ASSERT_GE(lines[2 * i + 1].size(), own.size());
        EXPECT_EQ(lines[2 * i + 1].substr(lines[2 * i + 1].size() - own.size()), own);
        EXPECT_NE(console.find(title + "\33[0m\n"), std::string::npos);
    }
    // Nothing but the echo's own colour escapes reaches the terminal.
    size_t escapes = 0;
    for (size_t at = console.find('\33'); at != std::string::npos; at = console.find('\33', at + 1)) ++escapes;
    EXPECT_EQ(escapes, 2 * 2 * (sizeof cases / sizeof cases[0])) << console;
    EXPECT_EQ(console.find('\r'), std::string::npos);
    EXPECT_EQ(console.find('\x07'), std::string::npos);
}

TEST_F(CXLogTest, FolderThatCannotBeMadeLeavesConsoleOnly)
{
    // Parents of the log folder are not created.
    std::string deep = root_ + "/missing/streaming-log";
    Capture out(1), err(2);
    EXPECT_TRUE(CXLogInit(deep.c_str(), "strieaming", 255, 255));
    CXLogInfo("still echoed");
    CXLogShutdown();
    EXPECT_NE(out.Stop().find("still echoed"), std::string::npos);
    EXPECT_NE(err.Stop().find("CXLog: open(\""), std::string::npos);
    EXPECT_TRUE(ListDir(root_).empty());
}

}  // namespace

namespace {

// The logger's wall clock: the test moves it while the flush thread reads it.
std::atomic<std::time_t> g_wall{0};
std::time_t FakeWall() { return g_wall.load(); }

// A line logged before midnight stays in that day's file; the first flush
// after midnight opens new day files.
TEST(CXLogDayRoll, FirstFlushAfterMidnightOpensNewDayFiles)
{
    TempDir tmp("cxlog_roll");
    const std::string& dir = tmp.path();
    std::tm eve{};
    eve.tm_year = 2026 - 1900;
    eve.tm_mon = 11;
    eve.tm_mday = 12;
    eve.tm_hour = 23;
    eve.tm_min = 59;
    eve.tm_sec = 55;
    eve.tm_isdst = -1;
    g_wall = std::mktime(&eve);
    CXLogSetClock(&FakeWall);
    const std::string folder = dir + "/streaming-log";
    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder.c_str(), "strieaming", 255, 255));
    CXLogInfo("before midnight");
    // The flush thread has written it before the clock passes midnight.
    const std::string eveFolder = folder + "/2026_12_12";
    EXPECT_TRUE(wait_until([&] {
        std::vector<std::string> files = ListDir(eveFolder);
        return files.size() == 1 && ReadFile(eveFolder + "/" + files[0]).find("before midnight") != std::string::npos;
    }));
    g_wall += 7;
    CXLogInfo("after midnight");
    CXLogShutdown();
    CXLogSetClock(nullptr);
    out.Stop();

    std::vector<std::string> days = ListDir(dir + "/streaming-log");
    std::sort(days.begin(), days.end());
    ASSERT_EQ(days, (std::vector<std::string>{"2026_12_12", "2026_12_13"}));
    std::vector<std::string> before = ListDir(dir + "/streaming-log/2026_12_12");
    std::vector<std::string> after = ListDir(dir + "/streaming-log/2026_12_13");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(TextPattern(R"(strieaming_\d+_20261212_235955\.log)").matches(before[0])) << before[0];
    EXPECT_TRUE(TextPattern(R"(strieaming_\d+_20261213_000002\.log)").matches(after[0])) << after[0];
    std::string first = ReadFile(dir + "/streaming-log/2026_12_12/" + before[0]);
    std::string second = ReadFile(dir + "/streaming-log/2026_12_13/" + after[0]);
    EXPECT_NE(first.find("before midnight"), std::string::npos) << first;
    EXPECT_EQ(first.find("after midnight"), std::string::npos) << first;
    EXPECT_NE(second.find("[20261213-00:00:02 "), std::string::npos) << second;
    EXPECT_NE(second.find("after midnight"), std::string::npos) << second;
}

}  // namespace
