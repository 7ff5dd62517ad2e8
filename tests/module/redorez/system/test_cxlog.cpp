// The main logger: folder and file names, line prefix, levels and colours,
// the flush thread, newline handling, channel flags, and the bounds of the
// log on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/cxlog.h"
#include "system/disk_room.h"
#include "system/log_limit.h"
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

// The log on disk under a flood: file and folder caps, the disk floor,
// repeated lines and failed writes.
namespace {

std::atomic<std::time_t> g_diskWall{0};
std::time_t DiskWall() { return g_diskWall.load(); }

class CXLogDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        std::tm start{};
        start.tm_year = 2026 - 1900;
        start.tm_mon = 11;
        start.tm_mday = 14;
        start.tm_hour = 10;
        start.tm_isdst = -1;
        g_diskWall = std::mktime(&start);
        CXLogSetClock(&DiskWall);
    }
    void TearDown() override
    {
        CXLogShutdown();
        CXLog::Instance().SetDiskLimits(0, 0);
        DiskSetMinFreeBytes(kDiskMinFreeBytes);
        CXLogSetClock(nullptr);
    }
    const std::string day_ = "2026_12_14";
    std::string DayFolder() const { return folder_ + "/" + day_; }
    // The first file's name, as the logger gives it at the clock above.
    std::string FirstName() const { return "strieaming_" + std::to_string(getpid()) + "_20261214_100000.log"; }
    // The session's files in order: the first, then .2, .3 ...
    std::vector<std::string> SessionFiles() const
    {
        const std::string stem = FirstName().substr(0, FirstName().size() - 4);
        std::vector<std::pair<int, std::string>> parts;
        for (const std::string& f : ListDir(DayFolder())) {
            if (f == FirstName()) parts.emplace_back(1, f);
            else if (f.rfind(stem + ".", 0) == 0) parts.emplace_back(std::stoi(f.substr(stem.size() + 1)), f);
        }
        std::sort(parts.begin(), parts.end());
        std::vector<std::string> files;
        for (const auto& p : parts) files.push_back(p.second);
        return files;
    }
    // A line without its prefix (the level word is padded to 7).
    static std::string Message(const std::string& line)
    {
        const size_t at = line.find("> ");
        if (line.empty() || line[0] != '[' || at == std::string::npos || line.size() < at + 9) return line;
        return line.substr(at + 9);
    }

    TempDir dir_{"cxlog_disk"};
    std::string folder_ = dir_.path() + "/streaming-log";
};

// Past the file cap the log goes on in numbered files; every line is in
// one of them, in order, and each file says where the log went on.
TEST_F(CXLogDiskTest, FileCapRotatesWithoutLosingALine)
{
    constexpr uint64_t kFileCap = 4096;
    CXLog::Instance().SetDiskLimits(kFileCap, 1 << 20);
    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    for (int i = 0; i < 300; ++i) CXLogInfo("line %03d of the session, padded to be a little longer", i);
    CXLogShutdown();
    out.Stop();

    const std::vector<std::string> files = SessionFiles();
    ASSERT_GE(files.size(), 5u);
    EXPECT_EQ(ListDir(DayFolder()).size(), files.size());
    std::vector<std::string> messages;
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f]);
        const std::string text = ReadFile(DayFolder() + "/" + files[f]);
        EXPECT_LE(text.size(), kFileCap);
        std::vector<std::string> lines = SplitLines(text);
        ASSERT_GE(lines.size(), 2u);
        if (f > 0) {
            EXPECT_EQ(Message(lines.front()), "CXLog: continued from " + files[f - 1]);
        }
        if (f + 1 < files.size()) {
            EXPECT_TRUE(TextPattern(R"(CXLog: log file full at \d+ bytes, continued in )" + files[f + 1])
                            .matches(Message(lines.back())))
                << lines.back();
        }
        for (const std::string& line : lines)
            if (Message(line).rfind("CXLog:", 0) != 0) messages.push_back(Message(line));
    }
    ASSERT_EQ(messages.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        char want[96];
        std::snprintf(want, sizeof want, "line %03d of the session, padded to be a little longer", i);
        EXPECT_EQ(messages[size_t(i)], want);
    }
}

// The folder cap removes the logger's own files, oldest first, and none
// but its own: another program's logs and a log a player copied there
// stay. This run's first file and the last run's first and last files are
// kept; a long run costs the middle parts, its own and the last run's.
TEST_F(CXLogDiskTest, FolderCapRemovesOnlyTheLoggersOwnMiddleFilesOldestFirst)
{
    constexpr uint64_t kFileCap = 4096, kFolderCap = 16384;
    CXLog::Instance().SetDiskLimits(kFileCap, kFolderCap);
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    struct Old {
        const char* path;
        time_t age;  // seconds before now
        bool stays;
    };
    const Old olds[] = {
        // Not the logger's: another program's, a copy, one out of a day folder.
        {"2026_01_01/a.log", 9000, true},
        {"2026_01_01/other_111_20260101_090000.log", 8000, true},
        {"strieaming_111_20260101_090000 copy.log", 8000, true},
        {"misc/strieaming_111_20260101_090000.log", 8000, true},
        {"2026_01_01/strieaming_111_20260101_090000.x.log", 8000, true},
        // An older run, whole.
        {"2026_01_01/strieaming_111_20260101_090000.log", 5000, false},
        {"2026_01_01/strieaming_111_20260101_090000.2.log", 4500, false},
        // The last run: its first and last files stay, its middle goes.
        {"2026_01_02/strieaming_222_20260102_090000.log", 3000, true},
        {"2026_01_02/strieaming_222_20260102_090000.2.log", 2500, false},
        {"2026_01_02/strieaming_222_20260102_090000.3.log", 2000, true},
    };
    for (const Old& o : olds) {
        const std::string path = folder_ + "/" + o.path;
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        dir_.Write("streaming-log/" + std::string(o.path), std::string(4000, 'o'));
        struct timespec times[2] = {{time(nullptr) - o.age, 0}, {time(nullptr) - o.age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    dir_.Write("streaming-log/2026_01_01/notes.txt", std::string(50000, 'n'));

    Capture out(1);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    CXLogInfo("first");
    const std::string first = ReadFile(DayFolder() + "/" + FirstName());
    // A long run: the last run's middle goes, then the session's own middle parts.
    for (int i = 0; i < 400; ++i) CXLogInfo("line %03d of a long run", i);
    out.Stop();

    EXPECT_NE(first.find("CXLog: removed 2 old log files (8000 bytes) to keep the log folder within 16384 bytes"),
              std::string::npos)
        << first;
    for (const Old& o : olds) EXPECT_EQ(access((folder_ + "/" + o.path).c_str(), F_OK) == 0, o.stays) << o.path;
    EXPECT_EQ(access((folder_ + "/2026_01_01/notes.txt").c_str(), F_OK), 0);
    uint64_t total = 0;
    for (const std::string& d : ListDir(folder_))
        for (const std::string& f : ListDir(folder_ + "/" + d))
            if (TextPattern(R"(\d{4}_\d\d_\d\d)").matches(d) &&
                TextPattern(R"(strieaming_\d+_\d{8}_\d{6}(\.\d+)?\.log)").matches(f))
                total += ReadFile(folder_ + "/" + d + "/" + f).size();
    EXPECT_LE(total, kFolderCap);
    const std::vector<std::string> kept = SessionFiles();
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(ListDir(DayFolder()).size(), kept.size());
    // The session's first file stays whole, with its first line.
    EXPECT_EQ(kept.front(), FirstName());
    EXPECT_EQ(ReadFile(DayFolder() + "/" + FirstName()).rfind(first, 0), 0u);
    // After it, the newest parts without a gap.
    auto part = [](const std::string& n) { return std::stoi(n.substr(n.rfind('.', n.size() - 5) + 1)); };
    ASSERT_GE(kept.size(), 2u);
    EXPECT_GT(part(kept[1]), 2) << "no middle part went";
    for (size_t i = 2; i < kept.size(); ++i) EXPECT_EQ(part(kept[i]), part(kept[i - 1]) + 1) << kept[i];
    EXPECT_NE(ReadFile(DayFolder() + "/" + kept.back()).find("line 399 of a long run"), std::string::npos);
}

// A log folder linked (itself or a folder above it) to a shared folder:
// the prune removes this run's own parts only, never what was there, even
// in the logger's own form.
TEST_F(CXLogDiskTest, FolderCapNeverRemovesThroughALink)
{
    constexpr uint64_t kFileCap = 4096, kFolderCap = 16384;
    struct Case {
        const char* what;
        std::string logs;    // the folder handed to the logger
        std::string shared;  // where the files really are
        std::string link;    // the link made, to `target`
        std::string target;
    };
    const std::string shared = dir_.path() + "/shared";
    const std::vector<Case> cases = {
        {"the log folder linked", folder_, shared, folder_, shared},
        {"a folder above it linked", dir_.path() + "/up/streaming-log", shared + "/streaming-log", dir_.path() + "/up",
         shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf '" + shared + "' '" + c.link + "' && mkdir -p '" + c.shared + "/" + day_ +
                               "' '" + c.shared + "/2026_01_01'")
                                  .c_str()),
                  0);
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
        const std::vector<std::string> theirs = {
            c.shared + "/2026_01_01/strieaming_111_20260101_090000.log",
            c.shared + "/2026_01_01/strieaming_111_20260101_090000.2.log",
            c.shared + "/2026_01_01/strieaming_111_20260101_090000.3.log",
            c.shared + "/2026_01_01/strieaming_111_20260101_090000.4.log",
            c.shared + "/" + day_ + "/strieaming_1_20261214_090000.log",
            c.shared + "/app.log",
        };
        for (const std::string& path : theirs) {
            std::FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr) << path;
            std::fputs(std::string(9000, 'x').c_str(), f);
            std::fclose(f);
            struct timespec times[2] = {{time(nullptr) - 9000, 0}, {time(nullptr) - 9000, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        CXLog::Instance().SetDiskLimits(kFileCap, kFolderCap);
        Capture out(1);
        ASSERT_TRUE(CXLogInit(c.logs.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
        for (int i = 0; i < 400; ++i) CXLogInfo("line %03d of a long run", i);
        CXLogShutdown();
        out.Stop();
        for (const std::string& path : theirs) EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
        // The run's own middle parts went all the same: a flood stays bounded.
        size_t own = 0;
        for (const std::string& f : ListDir(c.shared + "/" + day_))
            own += f.rfind("strieaming_" + std::to_string(getpid()) + "_", 0) == 0;
        EXPECT_GE(own, 2u);
        EXPECT_LE(own, 4u);
        ASSERT_EQ(unlink(c.link.c_str()), 0);
    }
}

std::atomic<int64_t> g_limitNow{5000};
int64_t LimitNow() { return g_limitNow.load(); }

// Lines a host causes: a flood of one kind writes at most the bound a
// second, then one line with the count of what was left out before the
// kind's next line; the flood costs the file some hundred bytes a second.
TEST_F(CXLogDiskTest, HostCausedLinesAreHeldToTheirBound)
{
    LogLimitReset();
    LogLimitSetClock(&LimitNow);
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    for (int i = 0; i < 5000; ++i) CXLogLimited(CXLOG_ERROR, "%s set title:%d", "replay", i);
    g_limitNow += 1000;
    CXLogLimited(CXLOG_ERROR, "%s set title:%d", "replay", 5000);
    CXLogShutdown();
    out.Stop();
    err.Stop();
    LogLimitSetClock(nullptr);
    LogLimitReset();

    const std::string text = ReadFile(DayFolder() + "/" + FirstName());
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), size_t(kLogLimitLinesPerSecond) + 2) << text;
    for (unsigned i = 0; i < kLogLimitLinesPerSecond; ++i)
        EXPECT_EQ(Message(lines[i]), "replay set title:" + std::to_string(i));
    EXPECT_EQ(Message(lines[kLogLimitLinesPerSecond]), std::to_string(5000 - kLogLimitLinesPerSecond) +
                                                           " lines like \"%s set title:%d\" were left out (over " +
                                                           std::to_string(kLogLimitLinesPerSecond) + " a second)");
    EXPECT_EQ(Message(lines.back()), "replay set title:5000");
}

// A flood that ends the run (no later line of any kind comes) still leaves
// its count: the log's end says it.
TEST_F(CXLogDiskTest, TheLogsEndSaysTheCountsNotSaidYet)
{
    LogLimitReset();
    LogLimitSetClock(&LimitNow);
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    for (int i = 0; i < 25; ++i) CXLogLimited(CXLOG_ERROR, "%s set title:%d", "replay", i);
    CXLogShutdown();
    out.Stop();
    err.Stop();
    LogLimitSetClock(nullptr);
    LogLimitReset();

    const std::vector<std::string> lines = SplitLines(ReadFile(DayFolder() + "/" + FirstName()));
    ASSERT_EQ(lines.size(), size_t(kLogLimitLinesPerSecond) + 1);
    EXPECT_EQ(Message(lines.back()), std::to_string(25 - kLogLimitLinesPerSecond) +
                                         " lines like \"%s set title:%d\" were left out (over " +
                                         std::to_string(kLogLimitLinesPerSecond) + " a second)");
}

// Below the disk floor no line reaches the file: one line says so, one
// more how many were left out once there is room again.
TEST_F(CXLogDiskTest, DiskFloorRefusesWithOneLine)
{
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    CXLogInfo("before");
    const uint64_t floor = uint64_t(1) << 62;
    DiskSetMinFreeBytes(floor);
    for (int i = 0; i < 50; ++i) CXLogInfo("refused %d", i);
    DiskSetMinFreeBytes(0);
    CXLogInfo("after");
    CXLogShutdown();
    const std::string console = out.Stop() + err.Stop();

    std::vector<std::string> lines = SplitLines(ReadFile(DayFolder() + "/" + FirstName()));
    ASSERT_EQ(lines.size(), 4u) << ReadFile(DayFolder() + "/" + FirstName());
    EXPECT_EQ(Message(lines[0]), "before");
    EXPECT_EQ(Message(lines[1]), "CXLog: less than " + std::to_string(floor >> 20) +
                                     " MiB would stay free on the log's disk: lines are not written to the file "
                                     "until there is room");
    EXPECT_EQ(Message(lines[2]), "CXLog: 50 log lines not written while the log's disk was short of room");
    EXPECT_EQ(Message(lines[3]), "after");
    // The console still has every line, and the notice once.
    EXPECT_NE(console.find("refused 49"), std::string::npos);
    size_t notices = 0;
    for (size_t at = console.find("lines are not written"); at != std::string::npos;
         at = console.find("lines are not written", at + 1))
        ++notices;
    EXPECT_EQ(notices, 1u);
}

// A line that repeats the one before it in a burst is counted, not
// written again; the count follows when another line comes, when the run
// has lasted a while, or when the file closes. A line repeated now and
// then is written each time. The console keeps every line.
TEST_F(CXLogDiskTest, RepeatedLinesAreSummedUp)
{
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    for (int i = 0; i < 100; ++i) CXLogInfo("game msg msgtype:%d balance:%d", 1, 7);
    CXLogInfo("other");
    CXLogWarn("other");  // another level is another line
    // A burst that lasts: summed up once it has lasted long enough.
    for (int i = 0; i < CXLog::kRepeatReportSeconds; ++i) {
        g_diskWall += 1;
        CXLogWarn("other");
    }
    CXLogWarn("other");
    CXLogInfo("same %s", "tail");
    CXLogInfo("same %s", "tail");
    CXLogInfo("same %s", "tail");
    // Now and then: written each time.
    g_diskWall += CXLog::kRepeatGapSeconds + 1;
    CXLogInfo("same %s", "tail");
    g_diskWall += CXLog::kRepeatGapSeconds + 1;
    CXLogInfo("same %s", "tail");
    CXLogShutdown();
    const std::string console = out.Stop() + err.Stop();

    std::vector<std::string> lines = SplitLines(ReadFile(DayFolder() + "/" + FirstName()));
    std::vector<std::string> messages;
    for (const std::string& l : lines) messages.push_back(Message(l));
    const std::string report = "last line repeated " + std::to_string(CXLog::kRepeatReportSeconds) + " times";
    EXPECT_EQ(messages, (std::vector<std::string>{"game msg msgtype:1 balance:7", "last line repeated 99 times",
                                                  "other", "other", report, "last line repeated 1 times", "same tail",
                                                  "last line repeated 2 times", "same tail", "same tail"}));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines[4].find("WARN]"), std::string::npos) << lines[4];
    size_t echoed = 0;
    for (size_t at = console.find("balance:7"); at != std::string::npos; at = console.find("balance:7", at + 1))
        ++echoed;
    EXPECT_EQ(echoed, 100u);
}

// Writes that fail for a while (here: past the process's file size
// limit) and then work again: the file gets one line counting the lost
// ones, and a line written in part is cut off again, not left glued to
// the next one.
TEST_F(CXLogDiskTest, WritesThatWorkAgainCountTheLostLinesInTheFile)
{
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    CXLogInfo("before");
    const std::string path = DayFolder() + "/" + FirstName();
    const off_t written = off_t(ReadFile(path).size());
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    // Ten bytes more: the first lost line is written in part.
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(written + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    for (int i = 0; i < 12; ++i) CXLogInfo("lost %d", i);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, savedSignal);
    CXLogInfo("back");
    CXLogShutdown();

    std::vector<std::string> messages;
    for (const std::string& l : SplitLines(ReadFile(path))) {
        EXPECT_TRUE(TextPattern(std::string(kPrefix) + R"((?:INFO|WARN)\]  .*)").matches(l)) << l;
        messages.push_back(Message(l));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "log write failed (12 lines lost)", "back"}));
}

// Writes that fail (a full disk) print the warning once and one count of
// the lines lost, not a line per lost line.
TEST_F(CXLogDiskTest, FailedWritesSayOnceHowManyLinesWereLost)
{
    // The first file is /dev/full: every write fails with ENOSPC.
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(DayFolder().c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/full", (DayFolder() + "/" + FirstName()).c_str()), 0);
    DiskSetMinFreeBytes(0);
    Capture out(1), err(2);
    ASSERT_TRUE(CXLogInit(folder_.c_str(), "strieaming", 255, CXLOG_MODE_FILES));
    for (int i = 0; i < 40; ++i) CXLogInfo("lost %d", i);
    CXLogShutdown();
    out.Stop();
    const std::string errors = err.Stop();
    EXPECT_EQ(errors,
              "warning : error on write log file, please check your hard disk!\n"
              "log write failed (40 lines lost)\n");
}

}  // namespace
