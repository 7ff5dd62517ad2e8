// The main logger while other threads log: opening a channel and shutting
// down change the channel flags that every logging thread reads. Run under
// ThreadSanitizer, which reports an unguarded read of them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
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
        static const std::regex whole("(\\[.*\\] +)?(side [0-9]+ [0-9]+|late [0-9]+)");
        while (std::getline(in, line)) {
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
        }
    }
}

}  // namespace
