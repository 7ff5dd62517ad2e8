// A whole session: the real CloudGameTQ8 against the real loopback game
// host on a private Xvfb, with SDL's disk audio driver. The picture on the
// screen at the end matches ffmpeg's own decoding of the clip's last frame,
// the sound file holds the 440 Hz tone, and with 5 % of the host's datagrams
// dropped by a relay the picture still matches while the log shows parity
// recovery and re-requests. The client and host are this build's, or with
// CG_PROGRAMS_DIR set those of the build it names: scripts/test.sh runs the
// first session once more with the shipped, non-sanitized programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tools/udp_relay.h"
#include "source/RtpPacket.h"
#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/text_match.h"
#include "common/wait_until.h"

namespace {

// 12 s at 10 fps with a key frame every second: what is checked is the whole
// path to the screen, not the pace, so the host sends slowly enough that a
// client built with sanitizers on a busy machine keeps up, and a picture it
// drops is followed by a key frame soon.
constexpr int kFrames = 120;
constexpr int kFps = 10;
// PSNR (dB) from which a screenshot shows a picture of the clip.
constexpr double kShowsPicture = 25.0;
// The tone runs longer: the client drops the first 2 s of sound and plays
// only once its window exists, which takes a while on a busy machine.
const char* kUser = "e2e-user";
const char* kPassword = "e2e-password";

// The build folder whose client and host a session runs.
std::string programsDir()
{
    const char* dir = getenv("CG_PROGRAMS_DIR");
    return dir && *dir ? dir : CG_BINARY_DIR;
}

std::string readText(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A child process with its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
          const std::string& output)
    {
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Exit status, or -1000 when it has not ended within the time.
    int wait(int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(50000);
        }
        return -1000;
    }
    // Never with pid -1: that would signal every process of the user.
    void signal(int sig)
    {
        if (pid_ > 0) kill(pid_, sig);
    }

private:
    pid_t pid_ = -1;
};

std::vector<std::string> baseEnvironment()
{
    std::vector<std::string> env;
    for (const char* name : {"PATH", "HOME", "LSAN_OPTIONS", "TMPDIR", "LP_NUM_THREADS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

// PSNR of the picture area of a screenshot against a reference PNG.
double pictureMatch(const std::string& shot, const std::string& reference)
{
    const std::string crop = peer::run(
        "ffmpeg -nostdin -hide_banner -loop 1 -i '" + shot +
        "' -frames:v 6 -vf cropdetect=limit=24:round=2:reset=0 -f null - 2>&1 | grep -o 'crop=[0-9:]*' | tail -n 1");
    if (crop.find("crop=") == std::string::npos) return 0;
    const std::string filter = "[0:v]" + peer::run("printf %s '" + crop + "' | tr -d '\\n'") +
                               ",scale=640:360,format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr";
    const std::string out = peer::run("ffmpeg -nostdin -hide_banner -i '" + shot + "' -i '" + reference + "' -lavfi '" +
                                      filter + "' -f null - 2>&1");
    const std::vector<std::string> m = TextPattern("average:([0-9.]+|inf)").first_match(out);
    if (m.empty()) return 0;
    return m[1] == "inf" ? 100.0 : std::stod(m[1]);
}

// The left channel's frequency from its zero crossings in the 10 ms blocks
// that carry sound; 0 when less than 0.2 s of it was played.
double toneFrequency(const std::string& raw)
{
    std::ifstream f(raw, std::ios::binary);
    std::vector<int16_t> s;
    int16_t frame[2];
    while (f.read(reinterpret_cast<char*>(frame), sizeof frame)) s.push_back(frame[0]);
    constexpr size_t kBlock = 480;
    long crossings = 0, pairs = 0;
    for (size_t b = 0; b + kBlock <= s.size(); b += kBlock) {
        double energy = 0;
        for (size_t i = b; i < b + kBlock; ++i) energy += static_cast<double>(s[i]) * s[i];
        if (energy / kBlock < 1000.0 * 1000.0) continue;
        for (size_t i = b + 1; i < b + kBlock; ++i)
            if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        pairs += kBlock - 1;
    }
    if (pairs < 48000 / 5) return 0;
    return crossings / 2.0 / (static_cast<double>(pairs) / 48000.0);
}

class SessionEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new TempDir();
        const std::string v = media_->file("clip.h264");
        fixtures::VideoClip clip = fixtures::fixedGopClip("h264", kFps, kFrames, kFps, "640x360");
        clip.slices = 4;  // as game hosts encode
        clip.reorder = false;
        ASSERT_FALSE(fixtures::makeVideo(*media_, "clip.h264", clip).empty());
        ASSERT_FALSE(fixtures::makeTone(*media_, "tone.ogg", fixtures::fecTone(8)).empty());
        for (int n : {0, kFrames - 1})
            ASSERT_TRUE(fixtures::extractPicture(v, n, media_->file("frame" + std::to_string(n) + ".png")));
    }
    static void TearDownTestSuite() { delete media_; }

    struct Result {
        int status = -1;
        std::string shot, clientOut, log, sound;
    };

    // One session; lossPercent > 0 puts a relay that drops that share of the
    // host's datagrams between the two.
    Result session(const TempDir& work, int lossPercent)
    {
        Result r;
        const std::string client = programsDir() + "/client/CloudGameTQ8";
        const std::string host = programsDir() + "/tools/loopback_host/loopback_host";
        EXPECT_EQ(access(client.c_str(), X_OK), 0) << client;
        EXPECT_EQ(access(host.c_str(), X_OK), 0) << host;
        if (display_.name().empty()) {
            ADD_FAILURE() << "Xvfb did not start";
            return r;
        }

        Child hostProcess({host, "--video", media_->file("clip.h264"), "--audio", media_->file("tone.ogg"), "--user",
                           kUser, "--password", kPassword},
                          baseEnvironment(), work.path(), work.file("host.out"));
        int hostPort = 0;
        wait_until([&] {
            std::string out = readText(work.file("host.out"));
            const std::vector<std::string> m = TextPattern("listening on 127.0.0.1:([0-9]+)").first_match(out);
            if (!m.empty()) hostPort = std::stoi(m[1]);
            return hostPort != 0;
        });
        if (hostPort == 0) {
            ADD_FAILURE() << "the loopback host did not start: " << readText(work.file("host.out"));
            return r;
        }

        UdpRelay relay;
        std::atomic<bool> relayStop{false};
        std::thread relayThread;
        int port = hostPort;
        if (lossPercent > 0) {
            EXPECT_TRUE(relay.start(static_cast<uint16_t>(hostPort)));
            std::mt19937 rng(13);
            relay.set_rule([rng, lossPercent](uint16_t, const uint8_t*, size_t) mutable {
                return static_cast<int>(rng() % 100) < lossPercent ? UdpRelay::Drop : UdpRelay::Pass;
            });
            port = relay.port();
            relayThread = std::thread([&] {
                while (!relayStop) relay.pump(20);
            });
        }

        std::string conf = readText(std::string(CG_SOURCE_DIR) + "/config/sample.conf");
        conf = TextPattern("server-port = [0-9]+").replace_all(conf, "server-port = " + std::to_string(port));
        std::ofstream(work.file("e2e.conf")) << conf;

        std::vector<std::string> env = baseEnvironment();
        env.push_back("DISPLAY=" + display_.name());
        env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
        env.push_back("SDL_AUDIODRIVER=disk");
        env.push_back("SDL_DISKAUDIOFILE=" + work.file("sound.raw"));
        // SDL unloads Mesa's driver at exit, which leaves the driver's own
        // allocations without a name the leak report could be told about.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        const std::string p = std::to_string(port);
        Child clientProcess({client, "e2e.conf", "vantor://127.0.0.1:" + p, p, "0", "0", "1", kPassword, kUser, "1000"},
                            env, work.path(), work.file("client.out"));
        EXPECT_TRUE(clientProcess.started());

        // The host ends about a second after the clip.
        EXPECT_EQ(hostProcess.wait(60), 0) << readText(work.file("host.out"));
        // A loaded machine may still be drawing what arrived last: grab the
        // screen until it shows the clip's last picture (the tests compare).
        r.shot = work.file("shot.png");
        const std::string lastFrame = media_->file("frame" + std::to_string(kFrames - 1) + ".png");
        wait_until(
            [&] {
                fixtures::run(fixtures::ffmpeg("-f x11grab -i " + display_.name() + " -frames:v 1 '" + r.shot + "'"));
                return pictureMatch(r.shot, lastFrame) >= kShowsPicture;
            },
            kWaitBound, std::chrono::milliseconds(200));
        clientProcess.signal(SIGTERM);
        r.status = clientProcess.wait(30);
        relayStop = true;
        if (relayThread.joinable()) relayThread.join();

        r.clientOut = readText(work.file("client.out"));
        const std::string logs = peer::run("cat '" + work.path() + "'/logs/streaming-log/*/*.log");
        r.log = logs;
        r.sound = work.file("sound.raw");
        return r;
    }

    static TempDir* media_;
    fixtures::PrivateDisplay display_;
};

TempDir* SessionEndToEnd::media_ = nullptr;

TEST_F(SessionEndToEnd, PictureAndSoundReachTheScreenAndTheSpeaker)
{
    TempDir work;
    Result r = session(work, 0);
    ASSERT_EQ(r.status, 0) << r.clientOut;
    const double last = pictureMatch(r.shot, media_->file("frame" + std::to_string(kFrames - 1) + ".png"));
    const double first = pictureMatch(r.shot, media_->file("frame0.png"));
    EXPECT_GE(last, kShowsPicture) << "first-frame PSNR " << first;
    EXPECT_GT(last, first + 3.0);
    EXPECT_NEAR(toneFrequency(r.sound), 440.0, 8.0);
    EXPECT_NE(r.log.find("Video parse succeed"), std::string::npos);
    // The key is password-equivalent: neither it nor the password is logged.
    EXPECT_EQ(r.log.find(kPassword), std::string::npos);
    EXPECT_EQ(r.log.find(LunaLight::make_signature(kPassword, kUser)), std::string::npos);
    const std::vector<std::string> m =
        TextPattern("session: frames received ([0-9]+), shown ([0-9]+), lost ([0-9]+)").first_match(r.clientOut);
    ASSERT_FALSE(m.empty()) << r.clientOut;
    EXPECT_EQ(std::stoi(m[1]), kFrames);
    // How many pictures the player shows depends on how fast this machine
    // draws (it drops pictures while the main thread lags); the screenshot
    // above already shows the last one arrived.
    EXPECT_GT(std::stoi(m[2]), 0);
    EXPECT_LE(std::stoi(m[2]), kFrames);
}

TEST_F(SessionEndToEnd, FivePercentLossIsRepairedByParityAndReRequests)
{
    TempDir work;
    Result r = session(work, 5);
    ASSERT_EQ(r.status, 0) << r.clientOut;
    const double last = pictureMatch(r.shot, media_->file("frame" + std::to_string(kFrames - 1) + ".png"));
    EXPECT_GE(last, kShowsPicture);
    EXPECT_NE(r.log.find("rebuilt by parity"), std::string::npos);
    EXPECT_NE(r.log.find("re-requested"), std::string::npos);
    const std::vector<std::string> m =
        TextPattern("rebuilt by parity ([0-9]+), re-requested packets ([0-9]+)").first_match(r.clientOut);
    ASSERT_FALSE(m.empty()) << r.clientOut;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_GT(std::stoi(m[2]), 0);
}

}  // namespace
