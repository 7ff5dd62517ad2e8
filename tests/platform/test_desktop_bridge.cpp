// The desktop bridge's openers stay bounded however many requests the host
// sends, whichever driver opens them: a few at a time, a burst and then a
// pace, the rest refused with one line and counted. Through the fake
// driver, on its clock; through the Linux driver, where one thread reaps
// the processes and a machine out of threads refuses too and goes on (a
// stand-in xdg-open on PATH plays the desktop's opener and runs until the
// test lets it end).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "desktopbridge/desktop_bridge.h"
#include "desktopbridge/desktop_bridge_fake.h"
#include "system/cxlog.h"

namespace {

// This process's threads, or those of one name.
size_t Threads(const std::string& name = "")
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            n += name.empty() || line == name;
        }
        closedir(d);
    }
    return n;
}

// This process's children: all of them, or those still running.
size_t Children(bool runningOnly)
{
    size_t n = 0;
    const std::string self = std::to_string(getpid());
    DIR* d = opendir("/proc");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // A process may end while it is read (the read then fails with
        // ESRCH, which a stream turns into an exception): read it plainly.
        char buf[1024];
        const int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY);
        if (fd < 0) continue;
        const ssize_t got = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (got <= 0) continue;
        const std::string stat(buf, size_t(got));
        // pid (comm) state ppid ...: the command may hold spaces.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, ppid;
        fields >> state >> ppid;
        if (ppid == self && (!runningOnly || state != "Z")) n++;
    }
    closedir(d);
    return n;
}

int Count(const std::string& text, const std::string& line)
{
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
}

// How many of `count` requests in a row, alternating pages and folders,
// are admitted.
int Admitted(int count)
{
    int admitted = 0;
    for (int i = 0; i < count; i++)
        admitted += i % 2 == 0 ? DesktopBridgeOpenUrl("https://example.com/") : DesktopBridgeOpenPath("/tmp");
    return admitted;
}

class DesktopBridgePace : public ::testing::Test {
protected:
    void SetUp() override { fake_.install(); }
    void TearDown() override { fake_.uninstall(); }
    DesktopBridgeFake& fake_ = DesktopBridgeFake::instance();
};

// A burst, then one each interval, never more than the burst after a long
// quiet, and never more openers at once than the limit, however the time
// goes: each step of the script is the clock's move, the openers the fake
// lets end, and what a run of requests gets.
TEST_F(DesktopBridgePace, BurstThenPaceAndNoMoreOpenersAtOnceThanTheLimit)
{
    fake_.hold();
    struct Step {
        const char* what;
        int64_t advanceMs;
        int end;  // openers the fake lets end first
        int requests;
        int admitted;
    };
    const Step steps[] = {
        {"the burst, the rest refused", 0, 0, 10, DESKTOP_BRIDGE_OPEN_BURST},
        {"ended openers do not refill the pace", 0, 2, 5, 0},
        {"just short of the interval", DESKTOP_BRIDGE_OPEN_INTERVAL_MS - 1, 0, 5, 0},
        {"one each interval", 1, 0, 5, 1},
        {"three intervals: as many as may run", 3 * DESKTOP_BRIDGE_OPEN_INTERVAL_MS, 0, 5, 1},
        {"an opener ends: one more", 0, 1, 5, 1},
        {"a long quiet: openers busy", 3600 * 1000, 0, 5, 0},
        {"all ended: the burst, no more", 0, -1, 10, DESKTOP_BRIDGE_OPEN_BURST},
    };
    const std::string log = fixtures::captureLog([&] {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            fake_.advance(step.advanceMs);
            fake_.endOpeners(step.end);
            EXPECT_EQ(Admitted(step.requests), step.admitted);
            EXPECT_LE(fake_.running, DESKTOP_BRIDGE_MAX_OPENERS);
        }
        CXLogShutdown();
    });
    const std::vector<std::string> urls = fake_.get(&DesktopBridgeFake::urls);
    const std::vector<std::string> paths = fake_.get(&DesktopBridgeFake::paths);
    EXPECT_EQ(urls.size() + paths.size(), size_t(2 * DESKTOP_BRIDGE_OPEN_BURST + 3)) << "refused ones reach no driver";
    // Each run of refusals: its first in a line, the rest summed up when a
    // request is admitted again.
    EXPECT_EQ(Count(log, "desktop bridge: an open request was refused: requests come faster"), 1) << log;
    EXPECT_EQ(Count(log, "desktop bridge: an open request was refused: the desktop's openers are busy"), 4) << log;
    EXPECT_EQ(Count(log, " more open requests were refused"), 4) << log;
    EXPECT_EQ(Count(log, "desktop bridge: 15 more open requests were refused"), 1) << log;
    EXPECT_EQ(Count(log, "desktop bridge: 8 more open requests were refused"), 1) << log;
}

// A request the driver cannot start costs no place and no pace; a driver
// that leaves its openers unset starts nothing.
TEST_F(DesktopBridgePace, ARequestTheDriverCannotStartTakesNoPlace)
{
    static DesktopBridgeDriver pagesFail;  // folders open and run on
    pagesFail.openUrl = [](const char*) { return false; };
    pagesFail.openPath = [](const char*) { return true; };
    DesktopBridgeSetDriver(&pagesFail);
    for (int i = 0; i < 10; i++) EXPECT_FALSE(DesktopBridgeOpenUrl("https://example.com/"));
    int folders = 0;
    for (int i = 0; i < 10; i++) folders += DesktopBridgeOpenPath("/tmp");
    EXPECT_EQ(folders, DESKTOP_BRIDGE_OPEN_BURST);
    for (int i = 0; i < folders; i++) DesktopBridgeOpenerEnded();

    static DesktopBridgeDriver unset;
    DesktopBridgeSetDriver(&unset);
    fake_.advance(int64_t(DESKTOP_BRIDGE_OPEN_BURST) * DESKTOP_BRIDGE_OPEN_INTERVAL_MS);
    EXPECT_FALSE(DesktopBridgeOpenUrl("https://example.com/"));
    EXPECT_FALSE(DesktopBridgeOpenPath("/tmp"));
    DesktopBridgeSetClipboard("dropped");
}

class DesktopBridgeLinux : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
        // Runs until the test writes the stop file.
        const std::string script = "#!/bin/sh\nwhile [ ! -e '" + bin_.file("stop") + "' ]; do sleep 0.05; done\n";
        chmod(bin_.Write("xdg-open", script).c_str(), 0755);
    }
    void TearDown() override
    {
        bin_.Write("stop", "");
        wait_until([] { return Children(false) == 0; });
        setenv("PATH", oldPath_.c_str(), 1);
    }
    TempDir bin_;
    std::string oldPath_;
};

TEST_F(DesktopBridgeLinux, OpenersStayBoundedAndTheRestAreRefusedWithOneLine)
{
    EXPECT_EQ(DESKTOP_BRIDGE_MAX_OPENERS, 4);
    EXPECT_EQ(DESKTOP_BRIDGE_OPEN_BURST, 4);
    EXPECT_EQ(DESKTOP_BRIDGE_OPEN_INTERVAL_MS, 2000);
    const size_t threads = Threads();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CXLogInit(nullptr, "tests", 0xff, 0);
    int admitted = 0;
    for (int i = 0; i < 300; i++)
        admitted += i % 2 == 0 ? DesktopBridgeOpenUrl("https://example.com/") : DesktopBridgeOpenPath("/tmp");
    const size_t running = Children(true);
    const size_t threadsWhileRunning = Threads();
    const size_t reapers = Threads("opener reaper");

    // They end: the reaper takes every one of them, and ends itself.
    bin_.Write("stop", "");
    const bool reaped = wait_until([] { return Children(false) == 0; });
    const bool reaperEnded = wait_until([] { return Threads("opener reaper") == 0; });
    // The pace admits a request again, which tells how many were refused.
    const bool again = wait_until([] { return DesktopBridgeOpenUrl("https://example.com/"); });
    CXLogShutdown();
    std::fflush(nullptr);
    const std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    EXPECT_GE(admitted, 1);
    EXPECT_LE(admitted, DESKTOP_BRIDGE_MAX_OPENERS);
    EXPECT_EQ(running, size_t(admitted));
    // One reaper; a sanitizer may start a thread of its own meanwhile.
    EXPECT_EQ(reapers, 1u);
    EXPECT_LE(threadsWhileRunning, threads + 2);
    EXPECT_TRUE(reaped) << "zombies or openers left";
    EXPECT_TRUE(reaperEnded);
    EXPECT_TRUE(again);
    EXPECT_EQ(Count(log, "desktop bridge: an open request was refused: "), 1) << log;
    // The later refusals (the 300 and the polls above), summed up in one line.
    const std::string more = " more open requests were refused";
    EXPECT_EQ(Count(log, more), 1) << log;
    const size_t end = log.find(more), start = log.rfind(' ', end - 1) + 1;
    EXPECT_GE(std::atoi(log.substr(start, end - start).c_str()), 300 - admitted - 1) << log;
}

// A command's output is read up to the limit, then cut with one line; a
// command that goes on writing ends by its broken pipe, so the call returns.
TEST(DesktopBridgeCommand, OutputIsReadUpToTheLimitWithOneLine)
{
    std::string output;
    const std::string log = fixtures::captureLog([&] {
        ASSERT_TRUE(DesktopBridgeRunShellCommand("head -c 70000 /dev/zero | tr '\\0' a; yes", &output));
        CXLogShutdown();
    });
    EXPECT_EQ(output, std::string(DESKTOP_BRIDGE_COMMAND_OUTPUT_MAX, 'a'));
    EXPECT_EQ(Count(log, "desktop bridge: the command's output passed 65536 bytes: the rest is left out"), 1) << log;
    ASSERT_TRUE(DesktopBridgeRunShellCommand("printf 'a b'; exit 3", &output));
    EXPECT_EQ(output, "a b");
}

// Where no thread can start, the request is refused: the process goes on
// (a thread per opener ended it once the threads ran out). The child runs
// as "nobody" with room for one more process of that user: the first
// opener, not its thread. Forks, so it is left out under ThreadSanitizer.
using DesktopBridgeLinuxDeathTest = DesktopBridgeLinux;
TEST_F(DesktopBridgeLinuxDeathTest, NoThreadRefusesTheRequest)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    // "nobody" must reach the stand-in opener.
    ASSERT_EQ(chmod(bin_.path().c_str(), 0755), 0);
    const pid_t child = fork();
    if (child == 0) {
        const rlimit room = {2, 2};
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            setrlimit(RLIMIT_NPROC, &room) != 0)
            _exit(126);
        try {
            int admitted = 0;
            for (int i = 0; i < 10; i++) admitted += DesktopBridgeOpenUrl("https://example.com/");
            _exit(admitted);
        } catch (...) {
            _exit(125);  // the program would end here
        }
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_LE(WEXITSTATUS(status), 1) << "125: an error left the call";
}

}  // namespace
