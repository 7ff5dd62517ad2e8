// The real CloudGameTQ8 against the loopback host with the control channel
// over QuickNet, in a private network namespace: once control is up and
// the host has heard from the client, an address is added to an interface,
// twice. The client's netlink monitor reports each change, the control
// client hands over to a new connection (statuses 4, then 0, 2, 3, and the
// network-change registry's stages 1 and 2), the host sees a new session,
// and the client's messages reach the host over it. The whole run happens
// in a child process that enters the namespace, so nothing else in this
// binary changes namespace; the child's checks end in its exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/media_fixtures.h"
#include "common/private_netns.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

namespace {

using namespace std::chrono;

const std::string kLink = "cgnet0";
// The child's exit status when no namespace could be made.
const int kNoNamespace = 77;

// The lines of a log that contain `part`, from line `from` on; the index of
// each in `at` when given.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part, size_t from = 0,
                                  std::vector<size_t>* at = nullptr)
{
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) {
            out.push_back(lines[i]);
            if (at != nullptr) at->push_back(i);
        }
    return out;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Polls until `done` holds or `ms` pass; whether it held.
bool WaitFor(const std::function<bool()>& done, int ms = int(kWaitBound.count()))
{
    return wait_until(done, milliseconds(ms), milliseconds(50));
}

// The status codes the client's connection listener logged, in order, from
// log line `from` on.
std::vector<int> Statuses(const std::vector<std::string>& lines, size_t from)
{
    const std::string marker = "connection status update: ";
    std::vector<int> out;
    for (const auto& l : Matching(lines, marker, from))
        out.push_back(std::atoi(l.c_str() + l.find(marker) + marker.size()));
    return out;
}

// The host's "new connect:HID" session numbers, in order.
std::vector<std::string> Sessions(HostProcess& host)
{
    const std::string marker = "ctrl_server_thread_quicknet: new connect:";
    std::vector<std::string> out;
    for (const auto& l : Matching(host.output(), marker)) out.push_back(l.substr(l.find(marker) + marker.size()));
    return out;
}

// The scenario, run in the child inside the namespace; its checks are
// reported as usual and the child's exit status tells the parent.
void RunInNamespace()
{
    // The interface is reachable before the client starts, so the monitor's
    // first report only arms it and the address added later is the change.
    ASSERT_TRUE(fixtures::ip("link set lo up"));
    ASSERT_TRUE(fixtures::addTestLink(kLink));
    ASSERT_TRUE(fixtures::ip("addr add 198.51.100.7/24 dev " + kLink));
    ASSERT_TRUE(fixtures::ip("link set " + kLink + " up"));

    LoopbackRun run;
    const TempDir& work = run.work;
    HostProcess& host = run.host;
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "640x360"));
    ASSERT_FALSE(video.empty());
    std::ofstream(work.file("c.conf")) << "title = Network Change\ncontrol-enabled = true\n";
    // No display is needed: SDL's off-screen video and a file for the sound.
    ASSERT_TRUE(run.start(
        "", LoopbackStart(video, "quicknet")
                .withEnvironment({"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=audio.raw"})))
        << run.failure() << "\n"
        << host.all();
    const int port = run.controlPort();
    auto clientLog = [&] { return SplitLines(run.client.output()); };

    // Control is up and the host heard the start-encode request, which the
    // client sends after it started its network monitor.
    ASSERT_NE(host.await("control: start-encode", 30000), "") << host.all() << run.client.output();
    ASSERT_EQ(Sessions(host).size(), 1u) << host.all();
    // The client's log is written on a thread of its own: wait for it to catch up.
    ASSERT_TRUE(WaitFor([&] { return Statuses(clientLog(), 0).size() >= 3; })) << run.client.output();
    ASSERT_EQ(Statuses(clientLog(), 0), (std::vector<int>{0, 1, 3})) << run.client.output();

    // Two changes, one after the other: one more address on the interface
    // each time. Every change hands over once and ends back in the quiet
    // state, ready for the next.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("change " + std::to_string(round));
        const size_t before = clientLog().size();
        ASSERT_TRUE(fixtures::ip("addr add 198.51.100." + std::to_string(7 + round) + "/24 dev " + kLink));

        // The client reports the change, reconnects on a new session and says so.
        ASSERT_TRUE(WaitFor(
            [&] {
                // The new thread's success line comes last from it; the old
                // thread's end may come before or after.
                const std::vector<std::string> lines = clientLog();
                return !Matching(lines, "NetworkChangeProcessCallback type:1 stage:2 result:1", before).empty() &&
                       !Matching(lines, "connect sucess", before).empty() &&
                       !Matching(lines, "ctrl_client_thread_quicknet exited", before).empty();
            },
            30000))
            << run.client.output();
        const std::vector<std::string> after = clientLog();
        std::vector<size_t> at;
        ASSERT_EQ(Matching(after, "NetworkChangeNotifyToRegister", before, &at).size(), 1u) << run.client.output();
        const size_t change = at[0];
        EXPECT_EQ(Matching(after, "networkChangeNotifyReceive:0", before).size(), 1u) << run.client.output();
        EXPECT_EQ(Matching(after, "network changed, new connect:127.0.0.1:" + std::to_string(port), before).size(), 1u)
            << run.client.output();
        EXPECT_EQ(Matching(after, "NetworkChangeProcessCallback type:1 stage:1 result:1", before).size(), 1u)
            << run.client.output();
        EXPECT_EQ(Statuses(after, before), (std::vector<int>{4, 0, 2, 3})) << run.client.output();
        EXPECT_EQ(Matching(after, "connect sucess", change).size(), 1u) << run.client.output();
        // The thread that was connected handed over and ended.
        EXPECT_EQ(Matching(after, "ctrl_client_thread_quicknet exited", change).size(), 1u) << run.client.output();

        // The host has one more session, and the client's periodic
        // statistics reach it after that session began (only the newest
        // session's messages are taken).
        const size_t expected = size_t(round) + 1;
        ASSERT_TRUE(WaitFor([&] { return Sessions(host).size() >= expected; }, 30000)) << host.all();
        const std::vector<std::string> sessions = Sessions(host);
        EXPECT_EQ(sessions.size(), expected) << host.all();
        EXPECT_NE(sessions[expected - 2], sessions[expected - 1]);
        auto statisticsAfterNewSession = [&] {
            const std::vector<std::string> lines = host.output();
            std::vector<size_t> connects;
            Matching(lines, "ctrl_server_thread_quicknet: new connect:", 0, &connects);
            return connects.size() >= expected &&
                   !Matching(lines, "control: statistics ", connects[expected - 1]).empty();
        };
        EXPECT_TRUE(WaitFor(statisticsAfterNewSession)) << host.all();
    }
    EXPECT_TRUE(Matching(host.output(), "which is not the client").empty()) << host.all();

    // The client still ends cleanly.
    int status = 0;
    const bool ended = run.client.stop(&status, milliseconds(30000));
    ASSERT_TRUE(ended) << "the client did not end within 30 s of SIGTERM\n" << run.client.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.client.output();
}

}  // namespace

TEST(ControlNetworkChange, QuicknetControlReconnectsAfterANetworkChange)
{
    const bool ci = fixtures::namespaceRequired();
    for (const char* program : {"ip", "ffmpeg"}) {
        if (ProgramInstalled(program)) continue;
        if (ci) FAIL() << program << " is missing on CI";
        GTEST_SKIP() << program << " is not installed";
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own process group, so that the parent can end all of it.
        setpgid(0, 0);
        const std::string why = fixtures::enterPrivateNetns();
        if (!why.empty()) {
            std::printf("%s\n", why.c_str());
            std::fflush(nullptr);
            _exit(kNoNamespace);
        }
        RunInNamespace();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    setpgid(child, child);
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 240000);
    if (!ended) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the run did not end within 240 s";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
        if (ci) FAIL() << "no private network namespace";
        GTEST_SKIP() << "no private network namespace";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the namespace failed: " << status;
}
