// The main logger while other threads log: opening a channel and shutting
// down change the channel flags that every logging thread reads (run under
// ThreadSanitizer, which reports an unguarded read of them); a flood of
// lines against a writer that cannot write stays within the logger's
// bounds and is reported by a drop line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/text_match.h"
#include "common/wait_until.h"
#include "system/cxlog.h"

namespace {

// Every file under folder (one level of day folders), by name.
std::vector<std::string> FilesUnder(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string sub = folder + "/" + e->d_name;
            if (DIR* s = opendir(sub.c_str())) {
                while (dirent* f = readdir(s))
                    if (f->d_name[0] != '.') files.push_back(sub + "/" + f->d_name);
                closedir(s);
            }
        }
        closedir(d);
    }
    return files;
}

TEST(CXLogThreads, ChannelFlagsChangeWhileOtherThreadsLog)
{
    TempDir dir("cg_cxlog_threads");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CXLogInit(dir.path().c_str(), "main", 255, CXLOG_MODE_FILES));

    constexpr int kThreads = 3;
    constexpr int kLines = 300;
    std::atomic<int> started{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([t, &started] {
            started++;
            for (int i = 0; i < kLines; ++i) CXLogExt(1, "side %d %d", t, i);
        });
    while (started.load() < kThreads) std::this_thread::yield();
    // Opened while the lines arrive: later lines go to its file, without
    // prefix and echo.
    EXPECT_GE(CXLog::Instance().OpenChannel(1, "side", CXLOG_CHANNEL_NO_PREFIX | CXLOG_CHANNEL_NO_ECHO), 0);
    for (std::thread& t : loggers) t.join();

    // Shutting down while other threads still log.
    std::atomic<bool> stop{false};
    std::thread late([&stop] {
        for (int i = 0; !stop.load(); ++i) CXLogExt(1, "late %d", i);
    });
    CXLogShutdown();
    stop = true;
    late.join();
    testing::internal::GetCapturedStdout();

    // Whatever reached the side file is whole lines. A line formatted just
    // before the channel opened may still carry the prefix.
    for (const std::string& path : FilesUnder(dir.path())) {
        if (path.find("/side_") == std::string::npos) continue;
        std::ifstream in(path);
        std::string line;
        static const TextPattern whole("(\\[.*\\] +)?(side [0-9]+ [0-9]+|late [0-9]+)");
        while (std::getline(in, line)) {
            EXPECT_TRUE(whole.matches(line)) << line;
        }
    }
}

}  // namespace

namespace {

void RaiseTo(std::atomic<unsigned long long>& peak, unsigned long long value)
{
    unsigned long long seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

TEST(CXLogThreads, FloodAgainstABlockedWriterStaysBounded)
{
    TempDir dir("cg_cxlog_flood");
    CXLog& log = CXLog::Instance();
    // A writer that keeps up fills files past the file cap: the log goes on
    // in the next file. The folder takes the whole flood, so that no line
    // is lost to a removed file and every line is counted below.
    log.SetDiskLimits(0, uint64_t(256) << 20);
    ASSERT_TRUE(CXLogInit(dir.path().c_str(), "main", 255, 255));  // a flush thread writes

    // The console is a pipe that is already full: the flush thread blocks
    // on the first line it echoes and writes nothing until the pipe is
    // read. No test output may go to the console before that.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
    char junk[4096];
    std::memset(junk, '.', sizeof junk);
    while (write(pipeFds[1], junk, sizeof junk) > 0) {
    }
    while (write(pipeFds[1], junk, 1) > 0) {
    }
    ASSERT_EQ(fcntl(pipeFds[1], F_SETFL, 0), 0);
    std::fflush(stdout);
    int savedOut = dup(1);
    ASSERT_GE(savedOut, 0);
    dup2(pipeFds[1], 1);

    // Three threads of short lines, one of long lines (whose bytes, not
    // their count, meet the bound).
    constexpr int kShortThreads = 3;
    constexpr int kShortLines = 20000;
    constexpr int kLongLines = 1500;
    const std::string longText(20000, 'L');
    std::atomic<unsigned long long> peakPending{0}, peakHeld{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kShortThreads + 1; ++t)
        loggers.emplace_back([&, t] {
            bool isLong = t == kShortThreads;
            for (int i = 0; i < (isLong ? kLongLines : kShortLines); ++i) {
                if (isLong) CXLogInfo("long %d %s", i, longText.c_str());
                else CXLogInfo("flood %d %d", t, i);
                RaiseTo(peakPending, log.PendingCount());
                RaiseTo(peakHeld, log.HeldBytes());
            }
        });
    for (std::thread& t : loggers) t.join();
    const unsigned long long pendingAfter = log.PendingCount();
    const size_t heldAfter = log.HeldBytes();

    // Read the console again, let the logger write everything and stop.
    std::thread reader([&] {
        char buf[65536];
        while (read(pipeFds[0], buf, sizeof buf) > 0) {
        }
    });
    CXLogShutdown();
    log.SetDiskLimits(0, 0);
    std::fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    close(pipeFds[1]);
    reader.join();
    close(pipeFds[0]);

    EXPECT_LE(peakPending.load(), CXLog::kMaxPendingLines);
    EXPECT_LE(pendingAfter, CXLog::kMaxPendingLines);
    // Every buffer the logger holds, with a longest line being formatted
    // by each logging thread at most.
    const size_t heldBound = CXLog::kMaxHeldBytes + (kShortThreads + 1) * size_t(CXLog::kBufferSize);
    EXPECT_LE(peakHeld.load(), heldBound);
    EXPECT_LE(heldAfter, heldBound);
    EXPECT_LE(heldBound, size_t(64) << 20);

    // Each line is written whole or counted by a drop line. The files in the
    // order they were written: "x.log", "x.2.log" ... "x.10.log".
    std::vector<std::string> files = FilesUnder(dir.path());
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    unsigned long long shortWritten = 0, longWritten = 0, dropped = 0, dropLines = 0;
    std::vector<int> next(kShortThreads, 0);
    for (const std::string& path : files) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // Found by hand: a regular expression recurses per character
            // and the long lines are 20000 of them.
            size_t at;
            if ((at = line.find("INFO]  flood ")) != std::string::npos) {
                int t = -1, i = -1;
                ASSERT_EQ(std::sscanf(line.c_str() + at + 13, "%d %d", &t, &i), 2) << line;
                ASSERT_TRUE(t >= 0 && t < kShortThreads) << line;
                EXPECT_GE(i, next[t]) << "in order";
                next[t] = i + 1;
                ++shortWritten;
            } else if ((at = line.find("WARN]  CXLog: ")) != std::string::npos) {
                char* end = nullptr;
                dropped += std::strtoull(line.c_str() + at + 14, &end, 10);
                EXPECT_EQ(std::string(end), " log lines dropped, more were waiting than the writer could take");
                ++dropLines;
            } else if (line.find("NOTIC] CXLog: log file full at ") != std::string::npos ||
                       line.find("NOTIC] CXLog: continued from ") != std::string::npos) {
                // Where a full file goes on, and where its next one came from.
            } else {
                // A long line, whole.
                EXPECT_NE(line.find("INFO]  long "), std::string::npos) << line.substr(0, 80);
                EXPECT_TRUE(line.size() > longText.size() &&
                            line.compare(line.size() - longText.size(), longText.size(), longText) == 0);
                ++longWritten;
            }
        }
    }
    // The flood was dropped from: the drop lines say so. (The count the
    // logger keeps is no witness: a writer that woke only after the
    // loggers were done has taken it into its drop line already.)
    EXPECT_GE(dropLines, 1u);
    EXPECT_EQ(shortWritten + longWritten + dropped, kShortThreads * kShortLines + kLongLines)
        << shortWritten << " short, " << longWritten << " long written, " << dropped << " dropped";
    EXPECT_EQ(log.DroppedCount(), 0u) << "every drop was reported";
    EXPECT_EQ(log.HeldBytes(), 0u) << "shut down: nothing held";
}

}  // namespace

namespace {

// A stop must not wait for the flush thread's next period: with a period
// of an hour, Shutdown still returns, and the line still queued is written.
TEST(CXLogThreads, ShutdownWakesTheFlushThreadAtOnce)
{
    TempDir dir("cg_cxlog_stop");
    CXLog& log = CXLog::Instance();
    log.SetFlushPeriodMs(3600 * 1000);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CXLogInit(dir.path().c_str(), "main", 255, 255));  // a flush thread writes
    CXLogInfo("queued before the stop");
    std::atomic<bool> stopped{false};
    std::thread stopper([&stopped] {
        CXLogShutdown();
        stopped = true;
    });
    const bool ended = wait_until([&] { return stopped.load(); });
    log.SetFlushPeriodMs(CXLog::kFlushPeriodMs);
    if (!ended) {
        // Still waiting for the period: left behind so the suite can end.
        stopper.detach();
        testing::internal::GetCapturedStdout();
        FAIL() << "Shutdown waited for the flush thread's period";
    }
    stopper.join();
    testing::internal::GetCapturedStdout();
    std::string text;
    for (const std::string& path : FilesUnder(dir.path())) {
        std::ifstream in(path);
        text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("queued before the stop"), std::string::npos) << text;
}

}  // namespace
