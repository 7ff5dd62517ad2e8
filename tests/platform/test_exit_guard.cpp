// The exit guard: an exit() from another thread while objects that threads
// share still exist ends the process with exit()'s status after its line,
// without running their destructors (here one that aborts, as a destructor
// pulling memory from under a thread crashes); disarmed, exit() runs them as
// usual. An exit() inside dlopen (a module's start) ends the process too,
// its line in the main log, although the loader's locks are held then.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/temp_dir.h"
#include "exitguard/exit_guard.h"
#include "system/cxlog.h"

namespace {

struct SharedByThreads {
    explicit SharedByThreads(bool crash) : crash(crash) {}
    ~SharedByThreads()
    {
        std::fputs("destroyed\n", stderr);
        if (crash) std::abort();
    }
    bool crash;
};

bool WriteToStderr(const char* line)
{
    std::fprintf(stderr, "written: %s\n", line);
    return true;
}

bool CannotWrite(const char*) { return false; }

void ExitFromAnotherThread(int status)
{
    std::thread([status] { std::exit(status); }).join();
}

TEST(ExitGuardDeathTest, ExitFromAnyThreadEndsWithItsStatusAndNoDestructors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static SharedByThreads shared(true);
            ExitGuardArm(WriteToStderr);
            ExitFromAnotherThread(7);
        },
        ::testing::ExitedWithCode(7), "^written: exit\\(7\\) while the client runs: the process ends here\n$");
    // A writer that cannot write leaves the line to standard error.
    EXPECT_EXIT(
        {
            static SharedByThreads shared(true);
            ExitGuardArm(CannotWrite);
            ExitFromAnotherThread(6);
        },
        ::testing::ExitedWithCode(6), "^exit\\(6\\) while the client runs: the process ends here\n$");
    EXPECT_EXIT(
        {
            static SharedByThreads shared(false);
            ExitGuardArm(WriteToStderr);
            ExitGuardDisarm();
            ExitFromAnotherThread(3);
        },
        ::testing::ExitedWithCode(3), "^destroyed\n$");
}

bool WriteToLog(const char* line) { return CXLog::Instance().WriteLastWords(line); }

// The client's writer is the main logger's: the line reaches the log file
// after the lines that waited, from inside dlopen, without a hang.
TEST(ExitGuardDeathTest, AModuleWhoseStartCallsExitEndsTheProcessWithItsLineInTheLog)
{
    // Forked without a new start, so that the child logs into this folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir folder("cg_exit_guard");
    EXPECT_EXIT(
        {
            CXLogInit(folder.path().c_str(), "guard", 255, CXLOG_MODE_ASYNC | CXLOG_MODE_FILES);
            ExitGuardArm(WriteToLog);
            CXLogInfo("loading the module");
            dlopen(EXIT_AT_LOAD_MODULE, RTLD_NOW);
            std::fputs("dlopen returned\n", stderr);
        },
        ::testing::ExitedWithCode(9), "");
    std::string log;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path(), error))
        if (entry.is_regular_file()) log += ReadFile(entry.path().string());
    const size_t loading = log.find("loading the module");
    const size_t line = log.find("ERROR] exit(9) while the client runs: the process ends here");
    ASSERT_NE(loading, std::string::npos) << log;
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_LT(loading, line);
}

}  // namespace
