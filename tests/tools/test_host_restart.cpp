// The real CloudGameTQ8 against the real loopback host on a private Xvfb,
// with a clip made as the demo makes it (moving test pattern, H.264 with
// parameter sets on every key frame, four slices per picture, an Opus
// tone). Mid-session the host is killed and started again on the same
// port: its frame and transport numbers start over, and the picture on the
// screen must move again once the new host has re-admitted the client.
// The first host runs 5 s (its numbers, kinds and counters then overlap
// the new host's: a crash loop) or 20 s, without loss and with the host
// dropping a share of its datagrams.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/media_fixtures.h"
#include "common/root_window_grab.h"
#include "common/temp_dir.h"
#include "common/text_match.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"
#include "tools/host_process.h"

namespace {

using namespace std::chrono;

const char* kUser = "restart-user";
const char* kPassword = "restart-password";
// Frames the second host streams (10 s, room for a slow sanitizer build).
// 10 frames a second: the steps need time, not a fast picture, and every
// frame is decoded and drawn under the sanitizers.
constexpr int kFps = 10;
constexpr int kOnceFrames = 10 * kFps;

// How long the first host streams before it is killed, and the share of
// datagrams the hosts drop.
struct Restart {
    int firstSeconds;
    int loss;
};

// Between two grabs of the screen: longer than a frame, so that each grab
// of a moving picture finds it changed, and a grab with its digest of the
// whole screen is made a few times a second instead of twenty.
constexpr milliseconds kGrabStep{150};

// Polls until `done` holds or `ms` pass; whether it held.
bool WaitFor(const std::function<bool()>& done, int ms, milliseconds step = milliseconds(50))
{
    return wait_until(done, milliseconds(ms), step);
}

// The frames a host has sent so far, from its once-a-second traffic lines;
// each line is read once, however often the count is asked for.
class FramesSent {
public:
    explicit FramesSent(ChildOutput& host) : host_(host) {}
    int operator()()
    {
        host_.visit_new_lines(next_, [&](const std::string& line) {
            if (const std::vector<std::string> m = count_.first_match(line); !m.empty()) frames_ += std::stoi(m[1]);
        });
        return frames_;
    }

private:
    ChildOutput& host_;
    const TextPattern count_{"^traffic: .* frames=([0-9]+) "};
    size_t next_ = 0;
    int frames_ = 0;
};

// The last `count` lines of a child's output, for a failure message.
std::string Tail(ChildOutput& child, size_t count = 40)
{
    const std::vector<std::string> lines = child.output();
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// The same of the client's output.
std::string Tail(const ClientProcess& client, size_t count = 40)
{
    const std::string all = client.output();
    size_t from = all.size();
    for (size_t lines = 0; from > 0 && lines <= count; --from)
        if (all[from - 1] == '\n') ++lines;
    return all.substr(from);
}

// The client's line that begins with `head`, or "".
std::string LineOf(const ClientProcess& client, const std::string& head)
{
    std::istringstream out(client.output());
    for (std::string line; std::getline(out, line);)
        if (line.compare(0, head.size(), head) == 0) return line;
    return "";
}

// Whether a line of the child's output contains `part`, waiting at most ms.
bool Printed(ChildOutput& child, const std::string& part, int ms)
{
    size_t next = 0;
    return WaitFor(
        [&] {
            return child.find_new_line(next,
                                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
        },
        ms);
}

class HostRestart : public ClientEndToEnd, public ::testing::WithParamInterface<Restart> {
protected:
    HostRestart() : ClientEndToEnd({"Xvfb", "ffmpeg"}) {}

    static void SetUpTestSuite()
    {
        media_ = new TempDir();
        // A key frame every second. The first host loops a two-second clip;
        // the second streams a longer one once.
        fixtures::VideoClip clip = fixtures::fixedGopClip("h264", kFps, 2 * kFps, kFps, "640x360");
        clip.slices = 4;
        clip.reorder = false;
        clip.profile = "baseline";
        clip.tune = "zerolatency";
        loop_ = fixtures::makeVideo(*media_, "loop.h264", clip);
        clip.frames = kOnceFrames;
        once_ = fixtures::makeVideo(*media_, "once.h264", clip);
        audio_ = fixtures::makeTone(*media_, "tone.ogg", fixtures::fecTone(2));
    }
    static void TearDownTestSuite() { delete media_; }

    void SetUp() override
    {
        ClientEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(loop_.empty());
        ASSERT_FALSE(once_.empty());
        ASSERT_FALSE(audio_.empty());
    }

    // Starts a host on `port` (0: any) that loops its clip or streams it
    // once; false when it did not listen.
    bool StartHost(HostProcess& host, int port, bool loop)
    {
        std::vector<std::string> args{"--video", loop ? loop_ : once_, "--audio", audio_,   "--user",
                                      kUser,     "--password",         kPassword, "--port", std::to_string(port)};
        if (loop) args.push_back("--loop");
        if (GetParam().loss > 0) {
            args.push_back("--loss");
            args.push_back(std::to_string(GetParam().loss));
        }
        return host.start(args) && !host.await("listening on 127.0.0.1:").empty();
    }

    // A digest of the whole screen; empty when the grab failed.
    std::string Screen()
    {
        const XImage* image = grab_.grab(display_->name());
        if (!image) return "";
        return std::to_string(std::hash<std::string_view>()(
            std::string_view(image->data, size_t(image->bytes_per_line) * size_t(image->height))));
    }

    // Whether the screen changes `changes` times in a row between grabs,
    // starting from `from` (empty: the first grab); waits at most ms.
    // `firstChange` is when the first change of that run was seen.
    bool Moves(const std::string& from, int changes, int ms, steady_clock::time_point* firstChange = nullptr)
    {
        std::string previous = from.empty() ? Screen() : from;
        int seen = 0;
        return WaitFor(
            [&] {
                const std::string now = Screen();
                if (now.empty()) return false;
                if (now == previous) {
                    seen = 0;
                    return false;
                }
                if (seen++ == 0 && firstChange) *firstChange = steady_clock::now();
                previous = now;
                return seen >= changes;
            },
            ms, kGrabStep);
    }

    // The screen once it has stayed the same for a second; empty when it
    // kept changing for ms.
    std::string Frozen(int ms)
    {
        std::string previous = Screen();
        auto since = steady_clock::now();
        const bool frozen = WaitFor(
            [&] {
                const std::string now = Screen();
                if (now.empty() || now != previous) {
                    previous = now;
                    since = steady_clock::now();
                    return false;
                }
                return steady_clock::now() - since >= seconds(1);
            },
            ms, kGrabStep);
        return frozen ? previous : std::string();
    }

    static TempDir* media_;
    static std::string loop_, once_, audio_;
    // Closed before the display it reads goes.
    RootWindowGrab grab_;
};

TempDir* HostRestart::media_ = nullptr;
std::string HostRestart::loop_;
std::string HostRestart::once_;
std::string HostRestart::audio_;

TEST_P(HostRestart, PictureMovesAgainAfterTheHostRestartsOnTheSamePort)
{
    TempDir work;
    HostProcess first;
    ASSERT_TRUE(StartHost(first, 0, true)) << Tail(first);
    const int port = first.port();
    ASSERT_GT(port, 0);

    const std::string conf = ReadFile(std::string(CG_SOURCE_DIR) + "/config/sample.conf");
    ASSERT_FALSE(conf.empty());
    std::ofstream(work.file("restart.conf"))
        << TextPattern("server-port = [0-9]+").replace_all(conf, "server-port = " + std::to_string(port));
    // SDL's disk audio driver. SDL unloads Mesa's driver at exit, which
    // leaves the driver's own allocations without a name for the leak report.
    const std::string p = std::to_string(port);
    ClientProcess client;
    ASSERT_TRUE(client.start(work.path(), display_->name(),
                             {"restart.conf", "vantor://127.0.0.1:" + p, p, "0", "0", "1", kPassword, kUser, "1000"},
                             {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=sound.raw", "ASAN_OPTIONS=detect_leaks=0"}));

    // The first host's picture plays.
    ASSERT_TRUE(Printed(first, "new client from", 30000)) << Tail(first);
    ASSERT_TRUE(Moves("", 3, 60000)) << "the picture never moved\n" << Tail(client);
    FramesSent firstSent(first);
    ASSERT_TRUE(WaitFor([&] { return firstSent() >= GetParam().firstSeconds * kFps; }, 120000)) << Tail(first);

    // The host dies without a word and the picture stops.
    kill(first.pid, SIGKILL);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return first.exited(&status); }, 10000));
    const std::string frozen = Frozen(20000);
    ASSERT_FALSE(frozen.empty()) << "the picture kept changing without a host";

    // A new host on the same port, whose numbers start over; it streams
    // from its first key frame as soon as the client's keep-alive reaches it.
    HostProcess second;
    ASSERT_TRUE(StartHost(second, port, false)) << Tail(second);
    const auto started = steady_clock::now();
    ASSERT_TRUE(Printed(second, "new client from", 30000)) << Tail(second);
    const auto admitted = steady_clock::now();
    steady_clock::time_point movedAt;
    const bool moved = Moves(frozen, 3, 60000, &movedAt);
    EXPECT_TRUE(moved) << "the picture did not move again after the restart\nhost:\n"
                       << Tail(second) << "client:\n"
                       << Tail(client);
    // Reported, not asserted: how long the picture stood still after the
    // new host started, and after it admitted the client (its first key
    // frame follows at once). The screen is looked at a few times a second.
    if (moved)
        std::printf(
            "first host %d s, loss %d%%: picture moved again %lld ms after the restarted host started, %lld ms "
            "after it admitted the client\n",
            GetParam().firstSeconds, GetParam().loss,
            static_cast<long long>(duration_cast<milliseconds>(movedAt - started).count()),
            static_cast<long long>(duration_cast<milliseconds>(movedAt - admitted).count()));

    // The client ends cleanly and counts frames of both hosts.
    ASSERT_TRUE(client.stop(&status, milliseconds(30000))) << Tail(client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Tail(client);
    const std::string summary = LineOf(client, "session:");
    std::printf("first host %d s, loss %d%%: %s\n", GetParam().firstSeconds, GetParam().loss, summary.c_str());
    EXPECT_FALSE(summary.empty()) << Tail(client);
}

INSTANTIATE_TEST_SUITE_P(FirstHost, HostRestart, ::testing::Values(Restart{5, 0}, Restart{20, 3}),
                         [](const ::testing::TestParamInfo<Restart>& info) {
                             return std::to_string(info.param.firstSeconds) + "SecondsLoss" +
                                    std::to_string(info.param.loss) + "Percent";
                         });

}  // namespace
