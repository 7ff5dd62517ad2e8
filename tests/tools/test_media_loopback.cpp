// End to end on 127.0.0.1: the broadcaster streams H.264 access units made by
// the ffmpeg tool to a media client through a relay that loses, duplicates
// or reorders datagrams; every frame the client rebuilds must equal the one
// pushed, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "source/FrameUnit.h"
#include "source/LunaVideo.h"
#include "source/RtpClient.h"
#include "common/media_fixtures.h"
#include "loopback_host/media_reader.h"
#include "udp_relay.h"
#include "common/wait_until.h"

using namespace LunaLight;

namespace {

const std::string kKey = make_signature("password", "player");

// Access units of a 320x240 test pattern in four slices, key frame every 10
// frames.
const std::vector<std::vector<uint8_t>>& frames()
{
    static std::vector<std::vector<uint8_t>> units;
    if (units.empty()) {
        TempDir dir;
        fixtures::VideoClip clip = fixtures::fixedGopClip("h264", 30, 30, 10);
        clip.slices = 4;  // as game hosts encode
        const std::string path = fixtures::makeVideo(dir, "pattern.h264", clip);
        if (path.empty()) return units;
        loopback::VideoFileReader r;
        if (!r.open(path)) return units;
        loopback::MediaUnit u;
        while (r.next(u)) units.push_back(u.bytes);
    }
    return units;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class Loopback {
public:
    // Server on a borrowed 127.0.0.1 socket, relay in front, client through it.
    void start()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        server.set_key(kKey);
        ASSERT_EQ(server.start(0, &fd, 1), 0);
        ASSERT_TRUE(relay.start(ntohs(a.sin_port)));
        ASSERT_TRUE(client.connect("127.0.0.1", relay.port(), kKey));
        pump_until([&] {
            pump(2);
            return server.client_count() > 0;
        });
        ASSERT_EQ(server.client_count(), 1);
        pump(5);
    }

    ~Loopback()
    {
        client.close();
        server.stop();
        if (fd >= 0) close(fd);
    }

    void pump(int wait_ms)
    {
        relay.pump(wait_ms);
        server.poll();
        client.poll(0);
        while (std::unique_ptr<RtpPacket> p = client.receive_packet()) {
            const uint8_t* d = p->data.data();
            if (d[1] == 'a') {
                audio.emplace_back(d + 12, d + p->data.size());
            } else if (d[1] == 'p' && p->data.size() >= 28) {
                uint32_t frame = le32(d + 16);
                auto& unit = units[frame];
                if (!unit) unit.reset(new FrameUnit());
                if (unit->input_packet(std::move(p)) == FrameUnit::INPUT_DUPLICATE) ++duplicates;
            }
        }
    }

    // Pushes every frame, letting the client catch up after each, then
    // waits for stragglers (retransmissions). With `audio_after`, a small
    // audio packet follows each frame, as in a real stream: a lost datagram
    // shows only when a later one arrives.
    void stream(size_t count, bool audio_after = false)
    {
        const auto& src = frames();
        const uint8_t tick[8] = {0xF8, 1, 2, 3, 4, 5, 6, 7};
        for (size_t i = 0; i < count && i < src.size(); ++i) {
            ASSERT_EQ(server.push_video(src[i].data(), static_cast<int>(src[i].size()), 0, 0), 0);
            if (audio_after) {
                ASSERT_EQ(server.push_audio(tick, sizeof(tick)), 0);
            }
            for (int r = 0; r < 30 && !complete(first + static_cast<uint32_t>(i)); ++r) pump(r < 5 ? 0 : 2);
        }
        relay.release();
        for (int r = 0; r < 20; ++r) pump(2);
    }

    bool complete(uint32_t frame)
    {
        auto it = units.find(frame);
        return it != units.end() && it->second->status() == 2;
    }

    // The rebuilt frame, empty when it is not complete.
    std::vector<uint8_t> rebuilt(uint32_t frame)
    {
        std::vector<uint8_t> out;
        if (!complete(frame)) return out;
        int n = units[frame]->read(-1, nullptr);
        out.resize(static_cast<size_t>(n));
        units[frame]->read(-1, out.data());
        return out;
    }

    int fd = -1;
    LunaVideo server;
    UdpRelay relay;
    RtpClient client;
    uint32_t first = 1;  // number of the first frame after start
    std::map<uint32_t, std::unique_ptr<FrameUnit>> units;
    std::vector<std::vector<uint8_t>> audio;
    int duplicates = 0;
};

// The frame and fec words of a video datagram.
struct VideoInfo {
    uint32_t frame;
    int index, count;
};
VideoInfo video_info(const uint8_t* d)
{
    uint32_t fec = le32(d + 24);
    return {le32(d + 16), fec_index(fec), fec_count(fec)};
}

class MediaLoopback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(frames().size(), 30u) << "ffmpeg could not make the test video"; }

    // Every frame in [from, to) rebuilt exactly.
    void expect_exact(Loopback& l, size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i)
            EXPECT_EQ(l.rebuilt(l.first + static_cast<uint32_t>(i)), frames()[i]) << "frame " << i;
    }
};

}  // namespace

TEST_F(MediaLoopback, NoLossEveryFrameAndAudioPacketArrivesExactly)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> a(60 + rng() % 300);
        for (auto& b : a) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(l.server.push_audio(a.data(), static_cast<int>(a.size())), 0);
        sent.push_back(a);
        l.pump(1);
    }
    l.stream(30);
    expect_exact(l, 0, 30);
    EXPECT_EQ(l.audio, sent);
    EXPECT_EQ(l.relay.requests, 0);
}

TEST_F(MediaLoopback, OneDataPacketLostPerFrameIsRebuiltFromParity)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    l.client.option(RtpClient::OPTION_REQUESTS, 0);  // no retransmission requests
    // The middle data packet of every frame.
    l.relay.set_rule([](uint16_t, const uint8_t* d, size_t) {
        if (d[1] != 'p') return UdpRelay::Pass;
        VideoInfo v = video_info(d);
        return v.index == v.count / 2 ? UdpRelay::Drop : UdpRelay::Pass;
    });
    l.stream(30);
    expect_exact(l, 0, 30);
    EXPECT_EQ(l.relay.dropped, 30);
    EXPECT_EQ(l.relay.requests, 0);
}

TEST_F(MediaLoopback, WithoutParityLostPacketsAreAskedForAgain)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    l.server.option(LunaVideo::OPTION_PARITY_PERCENT, 0);
    // The client's first datagram is its reference: it cannot miss one before.
    const uint8_t first[4] = {0xF8, 0, 0, 0};
    ASSERT_EQ(l.server.push_audio(first, 4), 0);
    // The first copy of each frame's first data packet; its resend passes.
    std::set<uint16_t> seen;
    l.relay.set_rule([&seen](uint16_t sn, const uint8_t* d, size_t) {
        if (d[1] != 'p' || video_info(d).index != 0 || seen.count(sn)) return UdpRelay::Pass;
        seen.insert(sn);
        return UdpRelay::Drop;
    });
    l.stream(30, true);
    expect_exact(l, 0, 30);
    EXPECT_EQ(l.relay.dropped, 30);
    EXPECT_GE(l.relay.requests, 30);
}

TEST_F(MediaLoopback, ABurstLongerThanTheMaximumGapIsNotAskedFor)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    // 60 datagrams in a row from the first one of frame 3 on.
    int dropping = -1;
    std::set<uint32_t> hit;
    l.relay.set_rule([&](uint16_t, const uint8_t* d, size_t) {
        VideoInfo v = video_info(d);
        if (dropping < 0 && d[1] == 'p' && v.frame == l.first + 3) dropping = 0;
        if (dropping >= 0 && dropping < 60) {
            ++dropping;
            hit.insert(v.frame);
            return UdpRelay::Drop;
        }
        return UdpRelay::Pass;
    });
    l.stream(30);
    ASSERT_EQ(dropping, 60);
    EXPECT_EQ(l.relay.requests, 0);
    uint32_t last_hit = *hit.rbegin();
    expect_exact(l, 0, 3);
    EXPECT_FALSE(l.complete(l.first + 3));
    expect_exact(l, last_hit - l.first + 1, 30);
}

TEST_F(MediaLoopback, DuplicatesAndReorderingChangeNothing)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    int n = 0;
    l.relay.set_rule([&n](uint16_t, const uint8_t*, size_t) {
        ++n;
        if (n % 3 == 0) return UdpRelay::Hold;  // passes after the next one
        return n % 2 ? UdpRelay::Twice : UdpRelay::Pass;
    });
    l.stream(30);
    expect_exact(l, 0, 30);
    EXPECT_EQ(l.duplicates, 0);  // the client passes each datagram once
}

TEST_F(MediaLoopback, FinishRemovesTheClient)
{
    Loopback l;
    ASSERT_NO_FATAL_FAILURE(l.start());
    l.stream(2);
    expect_exact(l, 0, 2);
    l.client.close();
    pump_until([&] {
        l.pump(2);
        return l.server.client_count() == 0;
    });
    EXPECT_EQ(l.server.client_count(), 0);
}
