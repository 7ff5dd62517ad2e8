// A whole session: the real CloudGameTQ8 against the real loopback game
// host on a private Xvfb, with SDL's disk audio driver. The picture on the
// screen at the end matches ffmpeg's own decoding of the clip's last frame,
// the sound file holds the 440 Hz tone, and with 5 % of the host's datagrams
// dropped by a relay the picture still matches while the log shows parity
// recovery and re-requests. The client and host are this build's, or with
// CG_PROGRAMS_DIR set those of the build it names: scripts/test.sh runs the
// first session once more with the shipped, non-sanitized programs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "tools/udp_relay.h"
#include "source/RtpPacket.h"
#include "common/media_fixtures.h"
#include "common/text_match.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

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

class SessionEndToEnd : public ClientEndToEnd {
protected:
    SessionEndToEnd() : ClientEndToEnd({"Xvfb", "ffmpeg"}) {}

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
        EXPECT_EQ(access(ClientProgram().c_str(), X_OK), 0) << ClientProgram();
        EXPECT_EQ(access(LoopbackHostProgram().c_str(), X_OK), 0) << LoopbackHostProgram();

        HostProcess host;
        const bool hostStarted =
            host.startWithErrors({"--video", media_->file("clip.h264"), "--audio", media_->file("tone.ogg"), "--user",
                                  kUser, "--password", kPassword});
        const std::string listening = hostStarted ? host.await("listening on 127.0.0.1:") : "";
        if (listening.empty()) {
            ADD_FAILURE() << "the loopback host did not start: " << host.all();
            return r;
        }
        const int hostPort = std::stoi(listening.substr(23));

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

        std::string conf = ReadFile(std::string(CG_SOURCE_DIR) + "/config/sample.conf");
        conf = TextPattern("server-port = [0-9]+").replace_all(conf, "server-port = " + std::to_string(port));
        std::ofstream(work.file("e2e.conf")) << conf;

        const std::string p = std::to_string(port);
        ClientProcess client;
        EXPECT_TRUE(client.start(work.path(), display_->name(),
                                 {"e2e.conf", "vantor://127.0.0.1:" + p, p, "0", "0", "1", kPassword, kUser, "1000"},
                                 {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + work.file("sound.raw"),
                                  // SDL unloads Mesa's driver at exit, which leaves the driver's own
                                  // allocations without a name the leak report could be told about.
                                  "ASAN_OPTIONS=detect_leaks=0"}));

        // The host ends about a second after the clip.
        int hostStatus = -1;
        const bool hostEnded = wait_until([&] { return host.exited(&hostStatus); }, std::chrono::seconds(60),
                                          std::chrono::milliseconds(50));
        EXPECT_EQ(hostEnded && WIFEXITED(hostStatus) ? WEXITSTATUS(hostStatus) : -1, 0) << host.all();
        // A loaded machine may still be drawing what arrived last: grab the
        // screen until it shows the clip's last picture (the tests compare).
        r.shot = work.file("shot.png");
        const std::string lastFrame = media_->file("frame" + std::to_string(kFrames - 1) + ".png");
        wait_until(
            [&] {
                fixtures::run(fixtures::ffmpeg("-f x11grab -i " + display_->name() + " -frames:v 1 '" + r.shot + "'"));
                return pictureMatch(r.shot, lastFrame) >= kShowsPicture;
            },
            kWaitBound, std::chrono::milliseconds(200));
        r.status = client.terminate();
        relayStop = true;
        if (relayThread.joinable()) relayThread.join();

        r.clientOut = client.output();
        r.log = client.log();
        r.sound = work.file("sound.raw");
        return r;
    }

    static TempDir* media_;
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
