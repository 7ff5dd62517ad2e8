// Starting a program and reading its output: the arguments reach it as
// they are, without a shell; what it writes is read to its end or to the
// limit, past which the program ends by its broken pipe even where the
// client ignores that signal; a group of its own where asked for; every
// child reaped. Runs in the ThreadSanitizer build too, which takes the
// system seam's POSIX forms.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "childprocess/child_process.h"
#include "common/temp_dir.h"

namespace {

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreAndItsOutputIsReadWhole)
{
    TempDir dir;
    const std::string marker = dir.file("ran");
    const std::string shellish = "$(touch " + marker + "); `touch " + marker + "` | touch " + marker;
    std::string output;
    bool fit = false;
    int status = -1;
    ASSERT_TRUE(ChildProcessRun("printf", {"printf", "[%s]\\n", shellish, "two words"}, ChildProcessOptions(), 1 << 20,
                                &output, &fit, &status));
    EXPECT_EQ(output, "[" + shellish + "]\n[two words]\n");
    EXPECT_TRUE(fit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "no shell ran the text";

    // Larger than a pipe holds, exactly at the limit: whole.
    ASSERT_TRUE(ChildProcessRun("/bin/sh", {"sh", "-c", "head -c 200000 /dev/zero"}, ChildProcessOptions(), 200000,
                                &output, &fit, &status));
    EXPECT_EQ(output.size(), 200000u);
    EXPECT_TRUE(fit);

    // The exit status comes back; a program that is nowhere does not start.
    ASSERT_TRUE(ChildProcessRun("/bin/sh", {"sh", "-c", "exit 7"}, ChildProcessOptions(), 16, &output, &fit, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_FALSE(ChildProcessRun("cg-no-such-program", {"cg-no-such-program"}, ChildProcessOptions(), 16, &output));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
}

// A program that never stops writing is cut at the limit and ends: the
// client ignores SIGPIPE, its children do not.
TEST(ChildProcess, AnEndlessOutputIsCutAtTheLimitAndEndsTheProgram)
{
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    std::string output;
    bool fit = true;
    int status = 0;
    const bool ran = ChildProcessRun("yes", {"yes", "more"}, ChildProcessOptions(), 1000, &output, &fit, &status);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(fit);
    EXPECT_EQ(output.size(), 1000u);
    EXPECT_EQ(output.substr(0, 10), "more\nmore\n");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

// The parts a caller waits with: a group of its own, the end awaited
// without reaping (the pid stays the child's), then reaped once.
TEST(ChildProcess, AChildInAGroupOfItsOwnIsAwaitedThenReapedOnce)
{
    ChildProcessOptions options;
    options.ownGroup = true;
    options.readOutput = true;
    ChildProcess child;
    ASSERT_TRUE(ChildProcessSpawn("/bin/sh", {"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, options, &child));
    ASSERT_GT(child.pid, 0);
    std::string output;
    EXPECT_TRUE(ChildProcessReadOutput(&child, 100, &output));
    EXPECT_EQ(child.output, -1);
    pid_t pid = 0, group = 0;
    std::istringstream(output) >> pid >> group;
    EXPECT_EQ(pid, child.pid);
    EXPECT_EQ(group, child.pid);
    ChildProcessAwaitEnd(child.pid);
    EXPECT_EQ(kill(child.pid, 0), 0) << "ended but not reaped: still its pid";
    EXPECT_TRUE(ChildProcessReapIfEnded(child.pid));
    EXPECT_EQ(ChildProcessReap(child.pid), -1) << "reaped once";

    // Without a group of its own it stays in ours.
    ASSERT_TRUE(
        ChildProcessRun("/bin/sh", {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat"}, ChildProcessOptions(), 100, &output));
    EXPECT_EQ(std::stoi(output), getpgrp());
}

}  // namespace
