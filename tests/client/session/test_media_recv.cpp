// The media receive thread against a scripted media server on 127.0.0.1:
// an oversized datagram, a too-short one and one of an unknown kind are
// dropped, and the frame after them still reaches the decoder; a network
// change reported through the registry makes the thread reconnect from a
// new socket, report its stages, ask for a key frame, and the next frame
// reaches the decoder again, while the control stream's hook only logs. A
// host that restarts with other transport numbers is followed from its own
// key frame on, never merged into the old host's frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "session/audio_stream.h"
#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "session/media_recv.h"
#include "session/base/network_change.h"
#include "source/RtpClient.h"
#include "session_fixtures.h"
#include "system/cxlog.h"

namespace {

std::atomic<int> g_frames{0};
std::atomic<int> g_lastLength{0};

int recordFrame(const uint8_t*, int length, int)
{
    g_lastLength = length;
    ++g_frames;
    return DR_OK;
}

class ScriptedServer {
public:
    ScriptedServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedServer() { close(fd_); }
    uint16_t port() const { return port_; }

    // Waits for the client's announcement; false when it does not come.
    bool waitForClient()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(kWaitBound.count())) <= 0) return false;
        uint8_t buf[2048];
        socklen_t n = sizeof client_;
        return recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &n) > 0;
    }
    uint16_t clientPort() const { return ntohs(client_.sin_port); }
    // Waits (at most the shared bound) for an announcement (MsgRtpActive)
    // from another port than the client's so far, which then becomes the
    // client.
    bool waitForNewClient()
    {
        const auto end = std::chrono::steady_clock::now() + kWaitBound;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t d[2048];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t size = recvfrom(fd_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &n);
            const bool active =
                size >= 4 && d[0] == LunaLight::RTP_KIND_COMMAND && (d[2] | (d[3] << 8)) == LunaLight::MSG_RTP_ACTIVE;
            if (active && from.sin_port != client_.sin_port) {
                client_ = from;
                return true;
            }
        }
        return false;
    }
    void send(const void* bytes, size_t size)
    {
        sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    }
    // A media datagram of the given type byte and transport number.
    void sendMedia(uint8_t type, uint16_t sn, size_t size)
    {
        std::vector<uint8_t> d(size, 0);
        d[0] = LunaLight::RTP_KIND_MEDIA;
        if (size > 1) d[1] = type;
        if (size > 7) {
            d[6] = static_cast<uint8_t>(sn >> 8);
            d[7] = static_cast<uint8_t>(sn);
        }
        send(d.data(), d.size());
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in client_{};
};

// The next frame of `push` (its frame number and its own packet counter go
// on), 700 bytes of a key frame (an H.264 sequence parameter set first) or
// of a predicted one, as datagrams with transport numbers from `sn` on.
// Returns the transport number after them.
uint16_t sendFrame(ScriptedServer& server, LunaLight::FramePush& push, bool key, uint16_t sn)
{
    std::vector<uint8_t> bytes(700, 0x11);
    const uint8_t start[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x67 : 0x41)};
    memcpy(bytes.data(), start, sizeof start);
    auto packets = coretest::cutFrame(push, bytes.data(), bytes.size());
    EXPECT_FALSE(packets.empty());
    for (auto& p : packets) {
        // The media client orders by the transport number in bytes 6-7.
        p->data.data()[6] = static_cast<uint8_t>(sn >> 8);
        p->data.data()[7] = static_cast<uint8_t>(sn);
        ++sn;
        server.send(p->data.data(), static_cast<size_t>(p->data.size()));
    }
    return sn;
}

// One key frame of 700 bytes, numbered `frame`, as datagrams with
// transport numbers from `sn` on.
void sendKeyFrame(ScriptedServer& server, uint32_t frame, uint16_t sn)
{
    LunaLight::FramePush push;
    push.set_bs(200);
    push.frame_index = frame;
    sendFrame(server, push, true, sn);
}

bool waitFrames(int count)
{
    return wait_until([count] { return g_frames.load() >= count; });
}

// The connection's media port is the server's; frames go to recordFrame
// on the receive thread.
void useServer(const ScriptedServer& server)
{
    CoreConnection& c = coreConnectionForTest();
    snprintf(c.host, sizeof c.host, "127.0.0.1");
    c.config = CoreStreamConfig();
    c.config.videoPort = server.port();
    c.appVersionParts[0] = 7;
    c.video = VideoCallbacks();
    c.video.submitFrame = recordFrame;
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;
}

TEST(MediaRecv, DropsBadDatagramsAndKeepsReceiving)
{
    ScriptedServer server;
    useServer(server);
    controlStreamInit();
    audioStreamInit();

    const MediaSessionStats before = mediaSessionStats();
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());

    // Transport numbers from 1000 on, as the media client tracks them.
    server.sendMedia('p', 1000, 5000);  // larger than the 4112-byte buffer
    server.sendMedia('p', 1001, 20);    // too short for the video headers
    server.sendMedia('x', 1002, 100);   // no such kind

    sendKeyFrame(server, 1, 1003);
    waitFrames(1);
    stopMediaRecv();
    EXPECT_EQ(g_frames.load(), 1);
    EXPECT_EQ(g_lastLength.load(), 700);
    const MediaSessionStats after = mediaSessionStats();
    EXPECT_EQ(after.datagramsDropped - before.datagramsDropped, 3u);
    EXPECT_EQ(after.framesReceived - before.framesReceived, 1u);
    audioStreamDestroy();
    controlStreamDestroy();
}

// The control and audio streams the receive thread talks to, the control
// messages kept for the test; the session's lines and the registry's go to the
// main logger, which writes them to the console at once.
bool startStreams()
{
    coretest::SentMessages::instance().clear();
    setControlSendFunction(coretest::SentMessages::send);
    controlStreamInit();
    if (controlStreamStart(0, 0) != 0) return false;
    audioStreamInit();
    CXLogInit(nullptr, "tests", 0xff, 0);
    setCoreLogFunction(CXLogInfo);
    return true;
}

void stopStreams()
{
    CXLogShutdown();
    setCoreLogFunction(nullptr);
    controlStreamStop();
    controlStreamDestroy();
    setControlSendFunction(nullptr);
    audioStreamDestroy();
}

TEST(MediaRecv, ANetworkChangeReconnectsTheMediaStreamAndTellsTheControlStream)
{
    ScriptedServer server;
    useServer(server);
    ASSERT_TRUE(startStreams());

    const int before = g_frames.load();
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());
    const uint16_t firstPort = server.clientPort();
    sendKeyFrame(server, 10, 100);
    ASSERT_TRUE(waitFrames(before + 1));

    // The reachability monitor reports a change: the registry calls the
    // hooks the receive thread registered.
    std::vector<std::vector<uint8_t>> keyFrameRequests;
    testing::internal::CaptureStdout();
    coretest::SentMessages::instance().clear();
    NetworkChangeNotifyToRegister();
    const bool reconnected = server.waitForNewClient();
    // The key-frame request follows the stage reports.
    wait_until([&] {
        keyFrameRequests = coretest::SentMessages::instance().withCode(0x0305);
        return !keyFrameRequests.empty();
    });
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reconnected) << log;
    EXPECT_NE(server.clientPort(), firstPort);
    EXPECT_FALSE(keyFrameRequests.empty()) << log;
    // The media stream's hook, then the thread's reconnection in its two
    // stages; the control stream's hook logs and does nothing else.
    const size_t hook = log.find("mediaStreamOnNetChange");
    const size_t closing = log.find("mediaStream on net change");
    const size_t stage1 = log.find("NetworkChangeProcessCallback type:3 stage:1 result:1");
    const size_t stage2 = log.find("NetworkChangeProcessCallback type:3 stage:2 result:1");
    ASSERT_NE(hook, std::string::npos) << log;
    ASSERT_NE(closing, std::string::npos) << log;
    ASSERT_NE(stage1, std::string::npos) << log;
    ASSERT_NE(stage2, std::string::npos) << log;
    EXPECT_LT(hook, closing);
    EXPECT_LT(closing, stage1);
    EXPECT_LT(stage1, stage2);
    EXPECT_NE(log.find("controlStreamOnNetChange"), std::string::npos) << log;
    EXPECT_EQ(log.find("client can't listen"), std::string::npos) << log;

    // The stream goes on over the new socket, its numbers tracked afresh.
    sendKeyFrame(server, 11, 0);
    EXPECT_TRUE(waitFrames(before + 2));
    // The loss reports kept coming through the control stream.
    coretest::SentMessages::instance().clear();
    EXPECT_TRUE(wait_until([] { return !coretest::SentMessages::instance().withCode(0x0201).empty(); }));

    stopMediaRecv();
    stopStreams();
}

// A change reported while no receive thread runs (or left pending when the
// last one stopped) belongs to no stream: a new thread starts on its first
// socket and receives on it, without starting over.
TEST(MediaRecv, AStartDoesNotInheritAnEarlierReconnectRequest)
{
    ScriptedServer server;
    useServer(server);
    ASSERT_TRUE(startStreams());

    mediaStreamOnNetChange();
    const int before = g_frames.load();
    testing::internal::CaptureStdout();
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());
    sendKeyFrame(server, 10, 100);
    const bool received = waitFrames(before + 1);
    stopMediaRecv();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(received) << log;
    EXPECT_EQ(log.find("mediaStream on net change"), std::string::npos) << log;

    stopStreams();
}

// A host that restarts and numbers its datagrams anew: once the media client
// has confirmed the new sender (and started its tracking over), the demuxer
// starts over too, so the new sender's predicted frame that comes before its
// key frame never reaches the decoder, even though its frame and video
// numbers happen to follow the old sender's.
TEST(MediaRecv, AfterTheMediaClientStartsOverTheDecoderGetsTheNewSendersKeyFrameFirst)
{
    static std::mutex lock;
    static std::vector<std::pair<int, bool>> seen;  // frame, key frame
    seen.clear();
    ScriptedServer server;
    useServer(server);
    coreConnectionForTest().video.submitFrame = [](const uint8_t* payload, int length, int frame) {
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(frame, length >= 5 && payload[4] == 0x67);
        return static_cast<int>(DR_OK);
    };
    auto frames = [] {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    };
    ASSERT_TRUE(startStreams());
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());

    LunaLight::FramePush push;
    push.set_bs(200);
    push.frame_index = 1;
    uint16_t sn = 1000;
    for (int f = 1; f <= 5; ++f) sn = sendFrame(server, push, f == 1, sn);
    ASSERT_TRUE(wait_until([&] { return frames().size() == 5; }));

    // The new sender's transport numbers lie behind the window the media
    // client tracks: it holds them until RESTART_AFTER_FOREIGN came, then
    // follows the new sender from the first one held (audio here).
    uint16_t fresh = static_cast<uint16_t>(sn - 3000);
    for (int n = 1; n < LunaLight::RtpClient::RESTART_AFTER_FOREIGN; ++n) server.sendMedia('a', fresh++, 40);
    fresh = sendFrame(server, push, false, fresh);  // frame 6, predicted
    fresh = sendFrame(server, push, true, fresh);   // frame 7, key
    sendFrame(server, push, false, fresh);          // frame 8
    const bool arrived = wait_until([&] { return !frames().empty() && frames().back().first == 8; });
    stopMediaRecv();
    stopStreams();
    EXPECT_TRUE(arrived);
    const std::vector<std::pair<int, bool>> want = {{1, true},  {2, false}, {3, false}, {4, false},
                                                    {5, false}, {7, true},  {8, false}};
    EXPECT_EQ(frames(), want);
}

// Two hosts on one address, the second a restart of the first whose frame
// numbers and video packet counters line up with the first one's (a host in
// a crash loop) while its transport numbers lie far from them or behind the
// window tracked: the media client starts its tracking over, and the
// demuxer with it. Both hosts cut the same frames in lock-step, each sends
// the datagrams the case gives it. No frame handed to the decoder mixes the
// two hosts' payloads, and the new host's first frame there is a key frame.
TEST(MediaRecv, AHostRestartedFarFromTheOldNumbersIsNeverMergedIntoTheOldStream)
{
    // Each frame handed to the decoder: its number, whose payload ('a', 'b',
    // or '?' for one of both) and "+" for a key frame.
    static std::mutex lock;
    static std::string seen;
    using Sent = std::vector<int>;  // datagram positions in the frame; {-1}: all
    struct Case {
        const char* name;
        uint16_t snB;            // the new host's first transport number (the old one's is 30000)
        std::vector<int> keys;   // key frames of both hosts
        std::vector<Sent> a, b;  // per frame from 1 on: the datagrams each host sends
        const char* delivered;
    };
    const Sent all = {-1}, none = {};
    const Case cases[] = {
        // The old host dies within key frame 6; the new host's key frame 6
        // loses its first datagrams. Together they would make a whole frame
        // (one datagram rebuilt by parity from both hosts').
        {"a frame completed by both hosts, numbers far ahead",
         60000,
         {1, 6, 8},
         {all, all, all, all, all, {0, 1}, none, none, none},
         {none, none, none, none, none, {3, 4}, all, all, all},
         "1a+ 2a 3a 4a 5a 8b+ 9b "},
        // The new host starts again at frame 5: its key frame looks like a
        // late copy of the old host's frame 5, and its predicted frames
        // would follow the old host's frame 6.
        {"a key frame taken for a late one, numbers far behind",
         1000,
         {1, 5},
         {all, all, all, all, all, all, none},
         {none, none, none, none, all, all, all},
         "1a+ 2a 3a 4a 5a+ 6a 5b+ 6b 7b "},
        // The new host's numbers lie behind the window the media client
        // tracks, or within it but before the session's first number: it
        // holds them until it has seen enough of them, then follows the new
        // host from the first one held, its key frame.
        {"a key frame held behind the window",
         27000,
         {1, 5},
         {all, all, all, all, all, all, none, none, none, none, none, none},
         {none, none, none, none, all, all, all, all, all, all, all, all},
         "1a+ 2a 3a 4a 5a+ 6a 5b+ 6b 7b 8b 9b 10b 11b 12b "},
        {"a key frame held before the session's first number",
         29000,
         {1, 5},
         {all, all, all, all, all, all, none, none, none, none, none, none},
         {none, none, none, none, all, all, all, all, all, all, all, all},
         "1a+ 2a 3a 4a 5a+ 6a 5b+ 6b 7b 8b 9b 10b 11b 12b "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(lock);
            seen.clear();
        }
        ScriptedServer server;
        useServer(server);
        coreConnectionForTest().video.submitFrame = [](const uint8_t* payload, int length, int frame) {
            char host = length > 5 && payload[5] == 0xaa ? 'a' : 'b';
            for (int i = 5; i < length; ++i)
                if (payload[i] != payload[5]) host = '?';
            std::lock_guard<std::mutex> guard(lock);
            seen += std::to_string(frame) + host + (length >= 5 && payload[4] == 0x67 ? "+ " : " ");
            return static_cast<int>(DR_OK);
        };
        auto frames = [] {
            std::lock_guard<std::mutex> guard(lock);
            return seen;
        };
        ASSERT_TRUE(startStreams());
        startMediaRecv();
        ASSERT_TRUE(server.waitForClient());

        // The old host's datagrams, then the new one's, through one socket:
        // the client takes them in that order.
        LunaLight::FramePush push[2];
        std::vector<std::unique_ptr<LunaLight::RtpPacket>> datagrams[2];
        for (size_t i = 0; i < c.a.size(); ++i) {
            const bool key = std::find(c.keys.begin(), c.keys.end(), int(i) + 1) != c.keys.end();
            for (int h = 0; h < 2; ++h) {
                std::vector<uint8_t> bytes(700, h == 0 ? 0xaa : 0xbb);
                const uint8_t start[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x67 : 0x41)};
                memcpy(bytes.data(), start, sizeof start);
                push[h].set_bs(200);
                auto packets = coretest::cutFrame(push[h], bytes.data(), bytes.size());
                ASSERT_EQ(packets.size(), 5u);  // 4 data, 1 parity
                const Sent& sent = (h == 0 ? c.a : c.b)[i];
                for (size_t k = 0; k < packets.size(); ++k)
                    if (sent == all || std::find(sent.begin(), sent.end(), int(k)) != sent.end())
                        datagrams[h].push_back(std::move(packets[k]));
            }
        }
        uint16_t sn[2] = {30000, c.snB};
        for (int h = 0; h < 2; ++h) {
            for (auto& p : datagrams[h]) {
                uint8_t* d = p->data.data();
                d[6] = static_cast<uint8_t>(sn[h] >> 8);
                d[7] = static_cast<uint8_t>(sn[h]);
                ++sn[h];
                server.send(d, static_cast<size_t>(p->data.size()));
            }
        }
        const std::string want = c.delivered;
        const std::string lastFrame = want.substr(want.rfind(' ', want.size() - 2) + 1);
        const bool arrived = wait_until([&] {
            const std::string got = frames();
            return got.size() >= lastFrame.size() &&
                   got.compare(got.size() - lastFrame.size(), lastFrame.size(), lastFrame) == 0;
        });
        stopMediaRecv();
        stopStreams();
        EXPECT_TRUE(arrived);
        const std::string got = frames();
        EXPECT_EQ(got.find('?'), std::string::npos) << "a frame mixes both hosts' payloads: " << got;
        const size_t firstB = got.find('b');
        EXPECT_TRUE(firstB == std::string::npos || got[firstB + 1] == '+')
            << "a predicted frame of the new host came before its key frame: " << got;
        EXPECT_EQ(got, want);
    }
}

}  // namespace

// The receive buffer's notice: once, and only when frames are lost after the
// system dropped datagrams on a short buffer. Each case is a run of looks,
// one a second: (buffer short, socket drops so far, frames lost so far), and
// the look that says so (-1: none).
TEST(ReceiveBufferWatch, SaysOnceWhenAShortBufferCostsFrames)
{
    struct Look {
        bool bufferShort;
        uint64_t drops;
        uint32_t lost;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        int says;
    } cases[] = {
        {"drops, then frames lost", {{true, 0, 0}, {true, 40, 0}, {true, 40, 2}, {true, 90, 5}}, 2},
        {"drops and losses in one second", {{true, 0, 0}, {true, 96, 3}, {true, 150, 9}}, 1},
        {"the whole buffer: the advice would not help", {{false, 0, 0}, {false, 50, 3}, {false, 80, 6}}, -1},
        {"drops rebuilt by parity and re-sends", {{true, 0, 0}, {true, 30, 0}, {true, 60, 0}}, -1},
        {"frames lost to the network, no drop", {{true, 0, 0}, {true, 0, 4}, {true, 0, 8}}, -1},
        {"frames lost before the drops", {{true, 0, 3}, {true, 20, 3}, {true, 20, 3}, {true, 20, 4}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBufferWatch watch;
        int said = -1, times = 0;
        for (size_t i = 0; i < c.looks.size(); ++i) {
            if (watch.update(c.looks[i].bufferShort, c.looks[i].drops, c.looks[i].lost)) {
                if (said < 0) said = int(i);
                ++times;
            }
        }
        EXPECT_EQ(said, c.says);
        EXPECT_LE(times, 1);
    }
}
