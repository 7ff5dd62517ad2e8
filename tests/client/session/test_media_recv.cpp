// The media receive thread against a scripted media server on 127.0.0.1:
// an oversized datagram, a too-short one and one of an unknown kind are
// dropped, and the frame after them still reaches the decoder; a network
// change reported through the registry makes the thread reconnect from a
// new socket, report its stages, ask for a key frame, and the next frame
// reaches the decoder again, while the control stream's hook only logs; the
// stop ends the thread's wait at once. A host that restarts, its numbers far
// from the old ones or on them, is followed from its own key frame on,
// video and sound, never merged into the old host's frames. Against the
// loopback host: strays from the host's address cost no picture, and a
// host restarted after 5 or 20 s is followed from its first key frame.
// Against a scripted host that paces its stream: a video-only outage
// longer than the demuxer remembers frames ends at the next key frame, and
// a forged key frame that opens the stream costs a moment, not the picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/udp_peer.h"
#include "common/wait_until.h"
#include "session/audio_stream.h"
#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "session/media_recv.h"
#include "session/base/network_change.h"
#include "source/RtpClient.h"
#include "session_fixtures.h"
#include "system/cxlog.h"
#include "common/media_fixtures.h"
#include "tools/host_process.h"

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
    uint16_t port() const { return socket_.port(); }

    // Waits for the client's announcement, answering it when `admit` (the
    // client's keep-alive then goes at its 2500 ms pace); false when it
    // does not come.
    bool waitForClient(bool admit = false)
    {
        UdpPeer::Datagram d;
        if (!socket_.receive(&d)) return false;
        client_ = d.from;
        if (admit) answer(d.bytes);
        return true;
    }
    // Admits the client anew, as a host that restarted does: waits (at most
    // the shared bound) until the client announces itself at the pace of a
    // client whose stream stopped (two announcements within a second; an
    // admitted client's keep-alive comes every 2500 ms), and answers the
    // second. False when that does not come.
    bool admitAnew()
    {
        UdpPeer::Datagram d;
        auto last = std::chrono::steady_clock::now() - std::chrono::hours(1);
        return pump_until([&] {
            if (!socket_.receive(&d, std::chrono::milliseconds(100)) || !isActive(d.bytes)) return false;
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::seconds(1)) {
                answer(d.bytes);
                return true;
            }
            last = now;
            return false;
        });
    }
    uint16_t clientPort() const { return client_; }
    // Admits the client at once, as a host that restarted answers the
    // client's keep-alive before the client found the old host quiet.
    void answerNow() { answer(std::vector<uint8_t>(4, 0)); }
    // Waits (at most the shared bound) for an announcement (MsgRtpActive)
    // from another port than the client's so far, which then becomes the
    // client.
    bool waitForNewClient()
    {
        UdpPeer::Datagram d;
        return pump_until([&] {
            if (!socket_.receive(&d, std::chrono::milliseconds(100))) return false;
            if (!isActive(d.bytes) || d.from == client_) return false;
            client_ = d.from;
            return true;
        });
    }
    void send(const void* bytes, size_t size) { socket_.sendTo(client_, bytes, size); }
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
    static bool isActive(const std::vector<uint8_t>& d)
    {
        return d.size() >= 4 && d[0] == LunaLight::RTP_KIND_COMMAND &&
               (d[2] | (d[3] << 8)) == LunaLight::MSG_RTP_ACTIVE;
    }
    // MsgRtpActiveResp{status 0, the announcement's ts}.
    void answer(const std::vector<uint8_t>& active)
    {
        uint32_t ts = 0;
        if (active.size() >= 4)
            std::memcpy(&ts, active.data() + active.size() - 4, 4);  // its last field; both little-endian here
        uint8_t resp[12] = {LunaLight::RTP_KIND_COMMAND, 0, 0x02, 0x66, 0, 0, 0, 0};
        std::memcpy(resp + 8, &ts, 4);
        send(resp, sizeof resp);
    }

    UdpPeer socket_;
    uint16_t client_ = 0;
};

// A frame of `push` as its datagrams: `size` bytes of `fill` after a start
// code and a key frame's (a sequence parameter set) or a predicted one's
// first byte. Its frame number and packet counter go on from `push`'s.
std::vector<std::unique_ptr<LunaLight::RtpPacket>> codedFrame(LunaLight::FramePush& push, bool key, uint8_t fill,
                                                              size_t size = 700)
{
    std::vector<uint8_t> bytes(size, fill);
    const uint8_t start[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x67 : 0x41)};
    memcpy(bytes.data(), start, sizeof start);
    return coretest::cutFrame(push, bytes.data(), bytes.size());
}

// The next frame of `push` (its frame number and its own packet counter go
// on), 700 bytes of a key frame (an H.264 sequence parameter set first) or
// of a predicted one, as datagrams with transport numbers from `sn` on.
// Returns the transport number after them.
uint16_t sendFrame(ScriptedServer& server, LunaLight::FramePush& push, bool key, uint16_t sn)
{
    auto packets = codedFrame(push, key, 0x11);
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
    c.audio = AudioCallbacks();
    c.audio.playSample = [](const uint8_t*, int) {};
    c.audio.capabilities = CAPABILITY_DIRECT_SUBMIT;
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

// The control and audio streams the receive thread talks to, and the
// connection pointed at the loopback host: the session suites' own.
using coretest::startStreams;
using coretest::stopStreams;
using coretest::useLoopback;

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
    const uint32_t soundStartOvers = audioStreamStartOvers();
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
    // The sound's numbers may start over too: its reorder is told.
    EXPECT_TRUE(wait_until([&] { return audioStreamStartOvers() > soundStartOvers; }));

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

// Two hosts on one address, the second a restart of the first whose frame
// numbers and video packet counters line up with the first one's (a host in
// a crash loop, or one whose counters wrapped): its transport numbers lie
// far from the old ones, behind the window tracked, or right after them (1,
// 100 or 4100 ahead), and its first key frame may come last datagram first.
// It admits the client anew before it streams (it answers the announcement
// the client makes once the old host is quiet), or is not heard doing so
// (its numbers far off then: the old host's quiet and the new run confirm
// it). Both hosts cut the same frames in lock-step, each sends the datagrams
// the case gives it. No frame handed to the decoder mixes the two hosts'
// payloads, the new host's first frame there is a key frame, and the media
// client starts over once.
TEST(MediaRecv, AHostRestartedIsNeverMergedIntoTheOldStream)
{
    // Each frame handed to the decoder: its number, whose payload ('a', 'b',
    // or '?' for one of both) and "+" for a key frame.
    static std::mutex lock;
    static std::string seen;
    using Sent = std::vector<int>;  // datagram positions in the frame; {-1}: all
    const Sent all = {-1}, none = {};
    // The old host's frames 1 to 5 and a part of key frame 6; the new host
    // starts at that frame, its first datagrams lost. Together they would
    // make a whole frame (one datagram rebuilt by parity from both hosts').
    const std::vector<Sent> diesInKeyFrameA = {all, all, all, all, all, {0, 1}, none, none, none};
    const std::vector<Sent> diesInKeyFrameB = {none, none, none, none, none, {3, 4}, all, all, all};
    const char* diesInKeyFrame = "1a+ 2a 3a 4a 5a 8b+ 9b ";
    // The new host starts again at frame 5: its key frame looks like a late
    // copy of the old host's frame 5, and its predicted frames would follow
    // the old host's frame 6.
    const std::vector<Sent> startsAgainA = {all, all, all, all, all, all, none, none, none, none, none, none};
    const std::vector<Sent> startsAgainB = {none, none, none, none, all, all, all, all, all, all, all, all};
    const char* startsAgain = "1a+ 2a 3a 4a 5a+ 6a 5b+ 6b 7b 8b 9b 10b 11b 12b ";
    struct Case {
        const char* name;
        int snB;                 // the new host's first number; below 0: that many past the old host's last
        bool answers;            // the new host is heard admitting the client
        std::vector<int> keys;   // key frames of both hosts
        std::vector<Sent> a, b;  // per frame from 1 on: the datagrams each host sends
        const char* delivered;
        size_t bytes = 700;     // per frame
        bool reversed = false;  // the new host's first frame goes last datagram first
    };
    const Case cases[] = {
        {"dies in a key frame, numbers far ahead",
         60000,
         true,
         {1, 6, 8},
         diesInKeyFrameA,
         diesInKeyFrameB,
         diesInKeyFrame},
        {"dies in a key frame, numbers far ahead, not heard answering",
         60000,
         false,
         {1, 6, 8},
         diesInKeyFrameA,
         diesInKeyFrameB,
         diesInKeyFrame},
        {"dies in a key frame, numbers 1 ahead", -1, true, {1, 6, 8}, diesInKeyFrameA, diesInKeyFrameB, diesInKeyFrame},
        {"dies in a key frame, numbers 100 ahead",
         -100,
         true,
         {1, 6, 8},
         diesInKeyFrameA,
         diesInKeyFrameB,
         diesInKeyFrame},
        {"dies in a key frame, numbers 4100 ahead",
         -4100,
         true,
         {1, 6, 8},
         diesInKeyFrameA,
         diesInKeyFrameB,
         diesInKeyFrame},
        {"starts again, numbers far behind", 1000, true, {1, 5}, startsAgainA, startsAgainB, startsAgain},
        {"starts again, numbers behind the window", 27000, true, {1, 5}, startsAgainA, startsAgainB, startsAgain},
        {"starts again, numbers just before the old ones",
         29000,
         true,
         {1, 5},
         startsAgainA,
         startsAgainB,
         startsAgain},
        {"starts again, numbers 1 ahead", -1, true, {1, 5}, startsAgainA, startsAgainB, startsAgain},
        // The key frame's first datagram comes last: the demuxer, which
        // opens a stream at a key frame's first datagram, waits for the
        // next key frame.
        {"starts again with its key frame reversed, numbers 1 ahead",
         -1,
         true,
         {1, 5, 9},
         startsAgainA,
         startsAgainB,
         "1a+ 2a 3a 4a 5a+ 6a 9b+ 10b 11b 12b ",
         8000,
         true},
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
        const uint32_t startOvers = mediaSessionStats().senderStartOvers;
        startMediaRecv();
        ASSERT_TRUE(server.waitForClient(true));

        LunaLight::FramePush push[2];
        std::vector<std::unique_ptr<LunaLight::RtpPacket>> datagrams[2];
        for (size_t i = 0; i < c.a.size(); ++i) {
            const bool key = std::find(c.keys.begin(), c.keys.end(), int(i) + 1) != c.keys.end();
            for (int h = 0; h < 2; ++h) {
                push[h].set_bs(200);
                auto packets = codedFrame(push[h], key, h == 0 ? 0xaa : 0xbb, c.bytes);
                ASSERT_GE(packets.size(), 5u);  // data and parity
                const Sent& sent = (h == 0 ? c.a : c.b)[i];
                const bool first = h == 1 && !sent.empty() && datagrams[1].empty();
                if (first && c.reversed) std::reverse(packets.begin(), packets.end());
                for (size_t k = 0; k < packets.size(); ++k)
                    if (sent == all || std::find(sent.begin(), sent.end(), int(k)) != sent.end())
                        datagrams[h].push_back(std::move(packets[k]));
            }
        }
        // The old host's datagrams, then (once it admitted the client) the
        // new one's, through one socket: the client takes them in that order.
        const uint16_t snA = 30000;
        const uint16_t snB = c.snB >= 0 ? uint16_t(c.snB) : uint16_t(snA + datagrams[0].size() - 1 - c.snB);
        uint16_t sn[2] = {snA, snB};
        for (int h = 0; h < 2; ++h) {
            if (h == 1 && c.answers) {
                ASSERT_TRUE(server.admitAnew());
            }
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
        // The new host's sound goes on meanwhile, as a live host's does: a
        // whole frame waiting for an older one is taken on a later datagram.
        uint16_t next = sn[1];
        const bool arrived = wait_until([&] {
            server.sendMedia(LunaLight::RTP_TYPE_AUDIO, next++, 40);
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
        EXPECT_EQ(mediaSessionStats().senderStartOvers - startOvers, 1u);
    }
}

// The sound follows a new sender the media client confirmed: a host that
// restarted with its numbers far behind (its sound counter from 0 again, far
// behind the old one's) admits the client anew, and its packets are played,
// all of them, after the old host's and one loss signal.
TEST(MediaRecv, TheSoundFollowsANewSenderAfterAFarNumberedRestart)
{
    static std::mutex lock;
    static std::vector<int> played;  // payload byte per packet, -1 for a loss signal
    played.clear();
    ScriptedServer server;
    useServer(server);
    CoreConnection& c = coreConnectionForTest();
    c.audio = AudioCallbacks();
    c.audio.open = [](int, const OpusConfig*, void*, int) { return 0; };
    c.audio.start = c.audio.stop = c.audio.release = [] {};
    c.audio.playSample = [](const uint8_t* payload, int length) {
        std::lock_guard<std::mutex> guard(lock);
        played.push_back(payload && length > 0 ? payload[0] : -1);
    };
    c.audio.capabilities = CAPABILITY_DIRECT_SUBMIT;
    c.audioPacketDurationMs = 5;
    auto count = [](int marker) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(played.begin(), played.end(), marker);
    };
    ASSERT_TRUE(startStreams());
    ASSERT_EQ(audioStreamStart(nullptr, 0), 0);
    audioStreamSetDropCounter(0);
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient(true));
    auto sendAudio = [&](uint16_t seq, uint16_t sn, uint8_t marker) {
        uint8_t d[40] = {LunaLight::RTP_KIND_MEDIA,
                         LunaLight::RTP_TYPE_AUDIO,
                         uint8_t(seq >> 8),
                         uint8_t(seq),
                         0,
                         28,
                         uint8_t(sn >> 8),
                         uint8_t(sn)};
        memset(d + 12, marker, sizeof d - 12);
        server.send(d, sizeof d);
    };
    for (uint16_t i = 0; i < 20; ++i) sendAudio(uint16_t(5000 + i), uint16_t(30000 + i), 0xaa);
    ASSERT_TRUE(wait_until([&] { return count(0xaa) == 20; }));
    ASSERT_TRUE(server.admitAnew());
    for (uint16_t i = 0; i < 20; ++i) sendAudio(i, uint16_t(1000 + i), 0xbb);
    const bool followed = wait_until([&] { return count(0xbb) == 20; });
    stopMediaRecv();
    audioStreamStop();
    stopStreams();
    EXPECT_TRUE(followed);
    std::vector<int> want(20, 0xaa);
    want.push_back(-1);
    want.insert(want.end(), 20, 0xbb);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(played, want);
}

// The stop ends the receive thread's wait for datagrams at once, as it does
// the control threads': with the host silent and a wait far longer than the
// bound below, the thread still ends within it.
TEST(MediaRecv, TheStopWakesTheReceiveThreadWhileTheHostIsSilent)
{
    ScriptedServer server;
    useServer(server);
    ASSERT_TRUE(startStreams());
    mediaRecvSetPollMs(int(4 * kWaitBound.count()));
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopMediaRecv();
        stopped = true;
    });
    const bool promptly = wait_until([&] { return stopped.load(); });
    stopper.join();
    mediaRecvSetPollMs(0);
    stopStreams();
    EXPECT_TRUE(promptly) << "the stop waited for the wait's time-out";
}

// ---- a stream that flows is shown again --------------------------------------

// What reached the decoder and the speaker, in order: each picture as its
// host's marker, its frame number and "+" for a key frame ('?' for a
// picture of two hosts' payloads), each sound packet as its marker.
struct Shown {
    std::mutex lock;
    std::vector<std::string> pictures;
    std::vector<int> sound;  // 0: a loss signal

    static Shown*& current()
    {
        static Shown* shown = nullptr;
        return shown;
    }
    // The connection's decoder and speaker record into this.
    void record()
    {
        current() = this;
        CoreConnection& c = coreConnectionForTest();
        c.video.submitFrame = [](const uint8_t* payload, int length, int frame) {
            char host = length > 5 ? static_cast<char>(payload[5]) : '?';
            for (int i = 5; i < length; ++i)
                if (payload[i] != payload[5]) host = '?';
            const bool key = length >= 5 && payload[4] == 0x67;
            Shown& s = *current();
            std::lock_guard<std::mutex> guard(s.lock);
            s.pictures.push_back(host + std::to_string(frame) + (key ? "+" : ""));
            return static_cast<int>(DR_OK);
        };
        c.audio.open = [](int, const OpusConfig*, void*, int) { return 0; };
        c.audio.start = c.audio.stop = c.audio.release = [] {};
        c.audio.playSample = [](const uint8_t* payload, int length) {
            Shown& s = *current();
            std::lock_guard<std::mutex> guard(s.lock);
            s.sound.push_back(payload && length > 0 ? payload[0] : 0);
        };
        c.audio.capabilities = CAPABILITY_DIRECT_SUBMIT;
        c.audioPacketDurationMs = 5;
    }
    // The number of pictures of `host` from frame `from` on.
    int picturesOf(char host, int from = 0)
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const std::string& p : pictures)
            if (p[0] == host && std::stoi(p.substr(1)) >= from) ++n;
        return n;
    }
    int soundOf(int marker)
    {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(std::count(sound.begin(), sound.end(), marker));
    }
    std::string all()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const std::string& p : pictures) out += p + " ";
        return out;
    }
    // Waits until 10 pictures of `host` from frame `from` on are shown and
    // `sound` of its sound packets played; then at least `pictures` of its
    // pictures are shown, and the run is whole with key frames first.
    void expectFollowed(char host, int from, int pictures, int sound = 0)
    {
        const bool shown = wait_until([&] { return picturesOf(host, from) >= 10 && soundOf(host) >= sound; });
        EXPECT_TRUE(shown) << all();
        EXPECT_GE(picturesOf(host), pictures) << all();
        EXPECT_GE(soundOf(host), sound);
        expectWholeAndKeyFirst();
    }
    // No picture mixes two hosts, and each host's first is a key frame.
    void expectWholeAndKeyFirst()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::set<char> seen;
        for (const std::string& p : pictures) {
            EXPECT_NE(p[0], '?') << "a picture mixes two hosts' payloads";
            if (seen.insert(p[0]).second) {
                EXPECT_EQ(p.back(), '+') << "the first picture of host " << p[0] << " is no key frame";
            }
        }
    }
};

// One host's stream as the scripted server sends it, paced by the caller:
// 700-byte video frames (a key frame every kGop, every byte after the
// start code the host's marker) cut by its own FramePush, each followed by
// a sound packet of its marker, numbered by its own transport numbers,
// frame numbers and counters. An outage drops the video or the sound;
// their numbers go on, as the host stamped them.
struct ScriptedStream {
    static constexpr int kGop = 10;
    ScriptedStream(uint8_t marker_, uint16_t sn_, uint32_t firstFrame = 1) : sn(sn_), marker(marker_)
    {
        push.set_bs(200);
        push.frame_index = firstFrame;
    }
    // The next frame's datagrams, numbered and stamped, not sent.
    std::vector<std::unique_ptr<LunaLight::RtpPacket>> frame()
    {
        auto packets = codedFrame(push, sent % kGop == 0, marker);
        for (auto& p : packets) {
            stamp(p->data.data());
            ++sn;
        }
        ++sent;
        return packets;
    }
    // The transport number and a time stamp of this host's own.
    void stamp(uint8_t* d) const
    {
        d[6] = static_cast<uint8_t>(sn >> 8);
        d[7] = static_cast<uint8_t>(sn);
        d[8] = marker;
        d[10] = static_cast<uint8_t>(sn >> 8);
        d[11] = static_cast<uint8_t>(sn);
    }
    void next(ScriptedServer& server, bool video = true, bool sound = true)
    {
        for (auto& p : frame())
            if (video) server.send(p->data.data(), static_cast<size_t>(p->data.size()));
        uint8_t d[40] = {
            LunaLight::RTP_KIND_MEDIA, LunaLight::RTP_TYPE_AUDIO, uint8_t(audioSeq >> 8), uint8_t(audioSeq), 0, 28};
        stamp(d);
        memset(d + 12, marker, sizeof d - 12);
        if (sound) server.send(d, sizeof d);
        ++sn;
        ++audioSeq;
    }
    LunaLight::FramePush push;
    uint16_t sn;
    uint16_t audioSeq = 0;
    uint8_t marker;
    int sent = 0;
};

// Sends `frames` frames of the stream at the pace of a 50-frame-a-second
// host (the time rules of the media client and its consumers see a live
// stream), each as `outage` says: (video, sound) sent.
void stream(ScriptedServer& server, ScriptedStream& host, int frames,
            std::function<std::pair<bool, bool>(int)> outage = nullptr)
{
    for (int i = 0; i < frames; ++i) {
        const auto sent = outage ? outage(host.sent) : std::make_pair(true, true);
        host.next(server, sent.first, sent.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The media client, the demuxer and the sound against a scripted host.
struct ScriptedSession {
    ScriptedServer server;
    Shown shown;
    bool started = false;
    bool start()
    {
        useServer(server);
        shown.record();
        if (!startStreams() || audioStreamStart(nullptr, 0) != 0) return false;
        audioStreamSetDropCounter(0);
        startMediaRecv();
        started = true;
        return server.waitForClient(true);
    }
    ~ScriptedSession()
    {
        if (!started) return;
        stopMediaRecv();
        audioStreamStop();
        stopStreams();
        Shown::current() = nullptr;
    }
};

// The video alone lost for longer than the demuxer remembers frames (100
// frames, 2 s) while the sound plays on, as a congested link drops large
// bursts and lets small datagrams pass: the picture comes back at the next
// key frame, and no sound packet is refused.
TEST(MediaRecv, AVideoOnlyOutageLongerThanTheFramesRememberedEnds)
{
    ScriptedSession session;
    ASSERT_TRUE(session.start());
    ScriptedStream host('a', 30000);
    stream(session.server, host, 140, [](int frame) { return std::make_pair(frame < 20 || frame >= 120, true); });
    const bool back =
        wait_until([&] { return session.shown.picturesOf('a', 131) >= 10 && session.shown.soundOf('a') >= 140; });
    EXPECT_TRUE(back) << session.shown.all();
    EXPECT_GE(session.shown.picturesOf('a', 121), 10) << session.shown.all();
    EXPECT_EQ(session.shown.soundOf('a'), 140);
    session.shown.expectWholeAndKeyFirst();
}

// One forged key-frame datagram (the host's first, another frame number)
// opens the stream: before the host's first frame, or right after a new
// host started over the stream; or a second sender's whole key frame comes
// first. The demuxer refuses the host's frames for a moment, then starts
// over on the media client's word: the host's pictures are shown from one
// of its key frames on, and nothing of the forger's after them.
TEST(MediaRecv, AForgedKeyFrameThatOpensTheStreamCostsAMomentNotThePicture)
{
    struct Case {
        const char* name;
        bool afterAStartOver;  // a restarted host admitted the client anew first
        bool wholeFrame;       // a second sender's whole key frame, its own counters
        int ahead;             // its frame number, from the host's first
    };
    const Case cases[] = {
        {"before the first frame, 100 ahead", false, false, 100},
        {"before the first frame, far ahead", false, false, 5000000},
        {"after a start-over, 100 ahead", true, false, 100},
        {"a second sender's key frame first", false, true, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession session;
        ASSERT_TRUE(session.start());
        uint16_t sn = 30000;
        if (c.afterAStartOver) {
            ScriptedStream old('o', 10000, 500);
            stream(session.server, old, 20);
            ASSERT_TRUE(session.server.admitAnew());
            sn = 50000;
        }
        ScriptedStream host('a', sn);
        if (c.wholeFrame) {
            // its own counters, its key frame's numbers just before the host's
            ScriptedStream second('f', 0, 1 + c.ahead);
            for (int k = 0; k < 7; ++k) second.frame();
            second.sent = 0;
            second.sn = static_cast<uint16_t>(sn - 5);
            for (auto& p : second.frame()) session.server.send(p->data.data(), static_cast<size_t>(p->data.size()));
        } else {
            // the host's first datagram, one number before it
            ScriptedStream model('a', static_cast<uint16_t>(sn - 1));
            std::unique_ptr<LunaLight::RtpPacket> copy = std::move(model.frame()[0]);
            uint8_t* d = copy->data.data();
            const uint32_t frame = 1 + static_cast<uint32_t>(c.ahead);
            for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(frame >> (8 * i));
            session.server.send(d, static_cast<size_t>(copy->data.size()));
        }
        stream(session.server, host, 100);
        session.shown.expectFollowed('a', 91, 40);
        const std::string all = session.shown.all();
        const size_t firstOfHost = all.find('a');
        EXPECT_EQ(firstOfHost == std::string::npos ? std::string::npos : all.find('f', firstOfHost), std::string::npos)
            << all;
    }
}

// A host that restarts and answers the client's keep-alive before the old
// one went quiet, its frame numbers and counters from the start again: its
// transport numbers far behind, on the old ones, right after them or 100
// ahead of them. Its pictures are shown from its key frames, all of its
// sound is played but the first moments, and nothing mixes two hosts.
TEST(MediaRecv, AHostRestartAnsweredBeforeTheQuietIsFollowed)
{
    struct Case {
        const char* name;
        int sn;  // the new host's first number; below 0: that many past the old host's last
    };
    const Case cases[] = {
        {"far behind", 1000},
        {"on the old numbers", 30000},
        {"on the old host's last numbers", 30000 + 150 * 6 - 200},
        {"right after the old numbers", -1},
        {"100 ahead", -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession session;
        ASSERT_TRUE(session.start());
        ScriptedStream old('o', 30000);
        stream(session.server, old, 150);
        session.server.answerNow();
        ScriptedStream host('b', c.sn >= 0 ? uint16_t(c.sn) : uint16_t(old.sn - 1 - c.sn));
        stream(session.server, host, 100);
        session.shown.expectFollowed('b', 91, 50, 60);
        EXPECT_EQ(session.shown.soundOf('o'), 150);
    }
}

// The old host stops and the client's announcements go unanswered; a new
// host's stream starts the tracking over once the old one is quiet. Within
// the second after, that host restarts and answers the announcement still
// waiting, its numbers right after or 100 past its last ones, its frame
// numbers and sound counters from the start again: it is a new session,
// and its sound is played (all but its first moments) and its pictures
// shown.
TEST(MediaRecv, ARestartWithinASecondOfAQuietStartOverIsANewSession)
{
    for (const int past : {1, 100}) {
        SCOPED_TRACE(past);
        ScriptedSession session;
        ASSERT_TRUE(session.start());
        ScriptedStream first('o', 30000);
        stream(session.server, first, 20);
        // the old host stops; the new one is not heard answering
        ScriptedStream second('a', 10000, 1000);
        const uint32_t before = mediaSessionStats().senderStartOvers;
        ASSERT_TRUE(pump_until([&] {
            stream(session.server, second, 1);
            return mediaSessionStats().senderStartOvers > before && session.shown.picturesOf('a') > 0;
        }));
        session.server.answerNow();
        ScriptedStream third('b', static_cast<uint16_t>(second.sn - 1 + past));
        stream(session.server, third, 100);
        session.shown.expectFollowed('b', 91, 50, 60);
    }
}

// ---- against the loopback host --------------------------------------------------

const char* const kStrayRelay = CG_SOURCE_DIR "/tests/client/session/stray_relay.py";

// A real clip (4 s, a key frame every second, with sound) from the loopback
// host through the media client and the demuxer, once as it is and then
// beside stray datagrams from the host's address (a relay between them adds
// copies of the host's datagrams with other transport numbers): one 20000
// ahead every 0.5 s, and 100 a second at random numbers. At least 90 % of
// the pictures of the run without strays are handed on, and nothing starts
// over.
TEST(MediaRecv, StraysFromTheHostsAddressCostNoPicture)
{
    TempDir dir;
    const std::string video = fixtures::makeVideo(dir, "clip.h264", fixtures::fixedGopClip("h264", 30, 120, 30));
    const std::string audio = fixtures::makeTone(dir, "tone.ogg", fixtures::fecTone(4));
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    static std::atomic<int> handed{0};
    struct Run {
        const char* mode;
        const char* rate;
    };
    const Run runs[] = {{"none", "0"}, {"far", "2"}, {"random", "100"}};
    int baseline = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.mode);
        HostProcess host;
        ASSERT_TRUE(host.start({"--video", video, "--audio", audio, "--user", "player", "--password", "secret"}));
        ASSERT_TRUE(wait_until([&] { return host.port() != 0; }));
        ChildOutput relay;
        ASSERT_TRUE(relay.start(CG_PYTHON3, {kStrayRelay, std::to_string(host.port()), r.mode, r.rate}));
        const std::string front = relay.await("relay on 127.0.0.1:");
        ASSERT_FALSE(front.empty()) << relay.all();
        useLoopback(std::stoi(front.substr(19)));
        coreConnectionForTest().video.submitFrame = [](const uint8_t*, int, int) {
            ++handed;
            return static_cast<int>(DR_OK);
        };
        handed = 0;
        ASSERT_TRUE(startStreams());
        const MediaSessionStats before = mediaSessionStats();
        startMediaRecv();
        EXPECT_FALSE(host.await("done", 60000).empty()) << host.all();
        stopMediaRecv();
        stopStreams();
        const MediaSessionStats after = mediaSessionStats();
        std::string strays;  // the relay's last count
        for (const std::string& line : relay.output())
            if (line.rfind("strays ", 0) == 0) strays = line;
        std::printf("strays %s: %d pictures handed on, %s, %llu datagrams held and dropped\n", r.mode, handed.load(),
                    strays.c_str(), static_cast<unsigned long long>(after.strays - before.strays));
        EXPECT_EQ(after.senderStartOvers, before.senderStartOvers);
        if (baseline == 0) {
            baseline = handed;
            EXPECT_GT(baseline, 100);
        } else {
            EXPECT_GE(handed * 10, baseline * 9);
            EXPECT_GT(after.strays, before.strays);
        }
    }
}

// The loopback host killed after 5 s and after 20 s of streaming and started
// again on the same port with another clip (its numbers start over): the
// new host's pictures are handed on from its first key frame, and each
// picture the decoder gets is one of the two clips' whole (none mixes the
// two hosts'). The time from the new host's start to its first picture is
// printed, not asserted.
TEST(MediaRecv, AHostRestartedAfterFiveOrTwentySecondsIsFollowedFromItsFirstKeyFrame)
{
    TempDir dir;
    fixtures::VideoClip clipA = fixtures::fixedGopClip("h264", 30, 60, 30);
    fixtures::VideoClip clipB = clipA;
    clipB.frames = 120;
    clipB.filter = "negate";
    const std::string videoA = fixtures::makeVideo(dir, "a.h264", clipA);
    const std::string videoB = fixtures::makeVideo(dir, "b.h264", clipB);
    const std::string audio = fixtures::makeTone(dir, "tone.ogg", fixtures::fecTone(4));
    ASSERT_FALSE(videoA.empty());
    ASSERT_FALSE(videoB.empty());
    ASSERT_FALSE(audio.empty());
    static std::vector<fixtures::Unit> unitsA, unitsB;
    unitsA = fixtures::readPackets(videoA);
    unitsB = fixtures::readPackets(videoB);
    ASSERT_EQ(unitsB.size(), 120u);
    // Each picture handed on: 'a' or 'b' and its unit's index, or '?' for
    // none of them; when the first of the new host's came.
    struct Picture {
        char host;
        size_t unit;
    };
    static std::mutex lock;
    static std::vector<Picture> pictures;
    static std::chrono::steady_clock::time_point firstB;
    auto count = [](char host) {
        std::lock_guard<std::mutex> guard(lock);
        return std::count_if(pictures.begin(), pictures.end(), [&](const Picture& p) { return p.host == host; });
    };
    for (const int seconds : {5, 20}) {
        SCOPED_TRACE(seconds);
        {
            std::lock_guard<std::mutex> guard(lock);
            pictures.clear();
        }
        HostProcess first;
        ASSERT_TRUE(
            first.start({"--video", videoA, "--audio", audio, "--loop", "--user", "player", "--password", "secret"}));
        ASSERT_TRUE(wait_until([&] { return first.port() != 0; }));
        const int port = first.port();
        useLoopback(port);
        coreConnectionForTest().video.submitFrame = [](const uint8_t* payload, int length, int) {
            Picture p{'?', 0};
            for (const auto* units : {&unitsA, &unitsB})
                for (size_t i = 0; i < units->size(); ++i)
                    if ((*units)[i].size == size_t(length) &&
                        memcmp((*units)[i].data.get(), payload, size_t(length)) == 0)
                        p = Picture{units == &unitsA ? 'a' : 'b', i};
            std::lock_guard<std::mutex> guard(lock);
            if (p.host == 'b' &&
                std::none_of(pictures.begin(), pictures.end(), [](const Picture& q) { return q.host == 'b'; }))
                firstB = std::chrono::steady_clock::now();
            pictures.push_back(p);
            return static_cast<int>(DR_OK);
        };
        ASSERT_TRUE(startStreams());
        startMediaRecv();
        // The first host's own count of frames sent, one line a second.
        int sent = 0;
        size_t next = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                first.visit_new_lines(next, [&](const std::string& line) {
                    const size_t at = line.find(" frames=");
                    if (line.rfind("traffic:", 0) == 0 && at != std::string::npos)
                        sent += std::stoi(line.substr(at + 8));
                });
                return sent >= seconds * clipA.fps;
            },
            std::chrono::milliseconds(seconds * 1000 + kWaitBound.count())));
        kill(first.pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(wait_until([&] { return first.exited(&status); }));
        // Counted from here: a first host that stalls past the quiet time on
        // a loaded machine and then answers is a new session too.
        const uint32_t startOvers = mediaSessionStats().senderStartOvers;

        HostProcess second;
        ASSERT_TRUE(second.start({"--video", videoB, "--audio", audio, "--user", "player", "--password", "secret",
                                  "--port", std::to_string(port)}));
        ASSERT_FALSE(second.await("listening on 127.0.0.1:").empty()) << second.all();
        const auto started = std::chrono::steady_clock::now();
        const bool followed = wait_until([&] { return count('b') >= 30; });
        stopMediaRecv();
        stopStreams();
        EXPECT_TRUE(followed) << second.all();
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_GT(std::count_if(pictures.begin(), pictures.end(), [](const Picture& p) { return p.host == 'a'; }), 0);
        size_t b = 0;
        while (b < pictures.size() && pictures[b].host == 'a') ++b;
        for (size_t i = b; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].host, 'b') << "picture " << i << " after the new host's first";
            if (i > b) {
                EXPECT_EQ(pictures[i].unit, pictures[i - 1].unit + 1) << "picture " << i;
            }
        }
        ASSERT_LT(b, pictures.size());
        EXPECT_EQ(pictures[b].unit % 30, 0u) << "the new host's first picture is no key frame";
        EXPECT_EQ(mediaSessionStats().senderStartOvers - startOvers, 1u);
        std::printf(
            "host restarted after %d s: its first picture %lld ms after it started\n", seconds,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(firstB - started).count()));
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
