// Thread starts the system refuses (a child that cannot start threads):
// each start gives false and, unless quiet, one line naming the thread and
// the reason, where std::thread itself throws and ends the program; the
// main logger, whose flush thread is refused, writes its lines itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/no_threads_child.h"
#include "common/temp_dir.h"
#include "system/cxlog.h"
#include "system/thread_start.h"

namespace {

class ThreadStartRefused : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    }
};

TEST_F(ThreadStartRefused, TheStartSaysSoInOneLineInsteadOfEndingTheProgram)
{
    // Without the helper the refusal is an exception out of the starter.
    EXPECT_EQ(RunWithoutThreads([] {
                  std::thread thread([] {});
                  thread.join();
                  return 0;
              }),
              125);
    EXPECT_EQ(RunWithoutThreads([] {
                  std::thread joined, quiet;
                  std::string why;
                  const std::string log = fixtures::captureLog([&] {
                      if (ThreadStart(
                              joined, "joined", [] {}, &why) ||
                          ThreadStartDetached("detached", [] {}) || ThreadStartQuiet(quiet, [] {}))
                          std::abort();
                  });
                  const std::string reason = "Resource temporarily unavailable";
                  const bool joinedLine = log.find("cannot start the joined thread: " + reason) != std::string::npos;
                  const bool detachedLine =
                      log.find("cannot start the detached thread: " + reason) != std::string::npos;
                  int lines = 0;
                  for (size_t at = log.find("cannot start the "); at != std::string::npos;
                       at = log.find("cannot start the ", at + 1))
                      ++lines;
                  return (why == reason ? 1 : 0) | (joinedLine ? 2 : 0) | (detachedLine ? 4 : 0) |
                         (lines == 2 && !joined.joinable() && !quiet.joinable() ? 8 : 0);
              }),
              15);
}

TEST_F(ThreadStartRefused, TheLoggerWithoutItsFlushThreadWritesItsLinesItself)
{
    TempDir folder("cg_thread_start");
    const std::string path = folder.path();
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(RunWithoutThreads([&] {
                  CXLogInit(path.c_str(), "nothreads", 255, CXLOG_MODE_ASYNC | CXLOG_MODE_FILES);
                  CXLogInfo("written without a flush thread");
                  // No shutdown: a line queued for a flush thread would be lost.
                  std::string log;
                  std::error_code error;
                  for (const auto& e : std::filesystem::recursive_directory_iterator(path, error))
                      if (e.is_regular_file()) log += ReadFile(e.path().string());
                  return log.find("written without a flush thread") != std::string::npos ? 1 : 0;
              }),
              1);
}

}  // namespace
