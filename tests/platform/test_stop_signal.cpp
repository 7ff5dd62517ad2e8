// The stop signals, sent for real to a program that hears them as the
// client does (stop_signal_probe.cpp): SIGTERM, SIGINT and SIGHUP are each a
// request, also when repeated; during the stop they change nothing until its
// bound has passed, then their default action comes back (a request that
// came meanwhile takes it); a hang-up the program was started to ignore
// stays ignored. A program catches them as its first step, before the
// thread that hears them can start: what comes in between waits for it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/no_threads_child.h"
#include "common/wait_until.h"
#include "stopsignal/stop_signal.h"

namespace {

class Probe {
public:
    explicit Probe(bool ignoreHangUp = false)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            // As nohup starts a program.
            if (ignoreHangUp) signal(SIGHUP, SIG_IGN);
            execl(STOP_SIGNAL_PROBE, STOP_SIGNAL_PROBE, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Probe()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    // Reads lines until one equals `line`: false when the probe's output
    // ended or the bound passed first. Every line read is kept.
    bool Await(const std::string& line)
    {
        const auto end = std::chrono::steady_clock::now() + kWaitBound;
        for (;;) {
            for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
                const std::string got = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                lines_.push_back(got);
                if (got == line) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd fd = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0) return false;
            char buffer[256];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending_.append(buffer, size_t(n));
        }
    }
    void Send(const std::string& command)
    {
        const std::string text = command + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
    // Sent once the probe's main thread waits for its next command: the
    // kernel hands a signal to the main thread first, and ThreadSanitizer's
    // runtime runs the handler at once only in a call it knows to block;
    // one that comes while the thread runs its own code (just after a line
    // was written) is often never handed to the handler at all.
    void Signal(int signal)
    {
        ASSERT_TRUE(wait_until([&] { return MainThreadPolls(); })) << "the probe never waited for a command";
        ASSERT_EQ(kill(pid_, signal), 0);
    }
    // How the probe ended: "status N" or "signal N"; "running" past the bound.
    std::string Ended()
    {
        int raw = 0;
        if (!wait_until([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; })) return "running";
        ended_ = true;
        return WIFEXITED(raw) ? "status " + std::to_string(WEXITSTATUS(raw))
                              : "signal " + std::to_string(WTERMSIG(raw));
    }
    // Whether the probe catches (or ignores) the signal, from the kernel's
    // own account of its dispositions.
    bool Catches(int signal) { return (Mask("SigCgt:") >> (signal - 1)) & 1; }
    bool Ignores(int signal) { return (Mask("SigIgn:") >> (signal - 1)) & 1; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    // Whether the main thread sleeps in poll, from the kernel's account of
    // the call it is in ("running" while it runs).
    bool MainThreadPolls()
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall");
        long number = -1;
        if (!(in >> number)) return false;
        return number == SYS_poll || number == SYS_ppoll;
    }
    unsigned long long Mask(const std::string& field)
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
        return 0;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
};

TEST(StopSignal, EachKindIsARequestAlsoWhenRepeated)
{
    Probe probe;
    ASSERT_TRUE(probe.Await("ready"));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) EXPECT_TRUE(probe.Catches(signal)) << signal;
    // A launcher that asks again before the stop has begun asks once more.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGTERM}) {
        probe.Signal(signal);
        EXPECT_TRUE(probe.Await("signal " + std::to_string(signal))) << signal;
    }
    probe.Send("raise");
    EXPECT_TRUE(probe.Await("signal 0"));
    probe.Send("end");
    EXPECT_TRUE(probe.Await("ended"));
    EXPECT_EQ(probe.Ended(), "status 0");
}

TEST(StopSignal, RequestsDuringTheStopChangeNothingUntilItsBoundHasPassed)
{
    struct Case {
        const char* name;
        int boundMs;
        bool awaitOverrun;        // the bound passes before the signals come
        std::vector<int> during;  // sent once the stop has begun
        const char* ended;
    };
    const Case cases[] = {
        // Within the bound the stop ends the process with its own status.
        {"repeated within the bound", 120000, false, {SIGTERM, SIGINT, SIGHUP, SIGTERM}, "status 0"},
        // A stuck stop: the request that came during it takes its default
        // action when the bound passes...
        {"held past the bound", 1500, false, {SIGTERM}, "signal 15"},
        // ... and once it has passed, any request at once.
        {"after the bound", 50, true, {SIGINT}, "signal 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        ASSERT_TRUE(probe.Await("ready"));
        probe.Signal(SIGTERM);
        ASSERT_TRUE(probe.Await("signal 15"));
        probe.Send("stopping " + std::to_string(c.boundMs));
        ASSERT_TRUE(probe.Await("stopping"));
        if (c.awaitOverrun) {
            ASSERT_TRUE(probe.Await("overrun"));
            EXPECT_FALSE(probe.Catches(SIGTERM));
            EXPECT_FALSE(probe.Catches(SIGINT));
        }
        for (int signal : c.during) probe.Signal(signal);
        if (std::string(c.ended) == "status 0") {
            // Its own request still reaches it; the signals no longer do.
            probe.Send("raise");
            EXPECT_TRUE(probe.Await("signal 0"));
            probe.Send("end");
            EXPECT_TRUE(probe.Await("ended"));
        }
        EXPECT_EQ(probe.Ended(), c.ended);
    }
}

// A program started under nohup keeps ignoring the hang-up of the terminal
// that started it, also once its stop has overrun; the other requests are
// heard as ever.
TEST(StopSignal, AHangUpIgnoredAtStartStaysIgnored)
{
    Probe probe(/*ignoreHangUp*/ true);
    ASSERT_TRUE(probe.Await("ready"));
    EXPECT_TRUE(probe.Ignores(SIGHUP));
    EXPECT_FALSE(probe.Catches(SIGHUP));
    probe.Signal(SIGHUP);
    probe.Signal(SIGTERM);
    EXPECT_TRUE(probe.Await("signal 15"));
    probe.Send("stopping 50");
    EXPECT_TRUE(probe.Await("overrun"));
    EXPECT_TRUE(probe.Ignores(SIGHUP));
    probe.Send("end");
    EXPECT_TRUE(probe.Await("ended"));
    EXPECT_EQ(probe.Ended(), "status 0");
    for (const std::string& line : probe.lines()) EXPECT_NE(line, "signal 1");
}

// The catch's child: what the callback hears once the thread starts.
std::atomic<int> g_heard[2];
std::atomic<int> g_heardCount{0};

void Heard(int signal)
{
    const int at = g_heardCount.fetch_add(1);
    if (at < 2) g_heard[at] = signal;
}

// Requests that come between the catch and the start (the program's own
// set-up, its log opened, before its thread can run) end nothing: each is
// heard, in order, once the thread has started. Run in a child, which ends
// with 0 only when both were heard so; a signal that took its default
// action ends it by that signal.
TEST(StopSignal, RequestsBeforeTheStartAreHeardOnceItHasStarted)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!StopSignalCatch()) _exit(10);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
        if (!StopSignalStart(Heard)) _exit(11);
        if (!wait_until([] { return g_heardCount.load() >= 2; })) _exit(12);
        StopSignalStop();
        _exit(g_heardCount == 2 && g_heard[0] == SIGTERM && g_heard[1] == SIGINT ? 0 : 13);
    }
    int raw = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &raw, WNOHANG) == child; })) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
}

// With no thread to hear them (the system refuses every thread), the start
// fails and the signals act as before the catch: the default action, and
// the hang-up of a program started under nohup still ignored; a request
// that came meanwhile is dropped (the program ends with its own status).
TEST(StopSignal, AStartWithoutAThreadGivesTheActionsBack)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    const auto action = [](int signal) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        return now.sa_handler;
    };
    EXPECT_EQ(RunWithoutThreads([&action] {
                  signal(SIGHUP, SIG_IGN);
                  if (!StopSignalCatch()) return 10;
                  if (action(SIGTERM) == SIG_DFL || action(SIGINT) == SIG_DFL) return 11;
                  if (action(SIGHUP) != SIG_IGN) return 12;
                  kill(getpid(), SIGTERM);
                  if (StopSignalStart(Heard)) return 13;
                  if (action(SIGTERM) != SIG_DFL || action(SIGINT) != SIG_DFL) return 14;
                  return action(SIGHUP) == SIG_IGN ? 0 : 15;
              }),
              0);
}

}  // namespace
