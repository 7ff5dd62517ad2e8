// The exit guard: an exit() from another thread while objects that threads
// share still exist ends the process with exit()'s status after the last
// words, without running their destructors (here one that aborts, as a
// destructor pulling memory from under a thread crashes); disarmed, exit()
// runs them as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "exitguard/exit_guard.h"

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

void LastWords(int status) { std::fprintf(stderr, "last words %d\n", status); }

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
            ExitGuardArm(LastWords);
            ExitFromAnotherThread(7);
        },
        ::testing::ExitedWithCode(7), "^last words 7\n$");
    EXPECT_EXIT(
        {
            static SharedByThreads shared(false);
            ExitGuardArm(LastWords);
            ExitGuardDisarm();
            ExitFromAnotherThread(3);
        },
        ::testing::ExitedWithCode(3), "^destroyed\n$");
}

}  // namespace
