// The loopback game host program as a user runs it: it streams a real H.264
// file and an Opus file to a media client on 127.0.0.1, which must rebuild
// every access unit and receive every Opus packet exactly, with and without
// loss on the host's side.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "source/FramePush.h"
#include "source/FrameUnit.h"
#include "source/RtpClient.h"
#include "source/RtpSocket.h"
#include "common/free_port.h"
#include "common/media_fixtures.h"
#include "common/wait_until.h"
#include "tools/host_process.h"
#include "loopback_host/media_reader.h"

using namespace LunaLight;

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Received {
    std::map<uint32_t, std::unique_ptr<FrameUnit>> units;
    std::vector<std::vector<uint8_t>> audio;
    int status = -1;                 // the host's exit status
    std::vector<std::string> lines;  // the host's output
    bool errorsToo = false;          // its standard error among the lines (set before)
};

// Starts the host with `args`, receives with a media client until the host
// ends, and keeps what arrived; `each` (when given) sees what arrived after
// every poll.
void stream_from_host(const std::vector<std::string>& args, bool requests, Received& got,
                      const std::function<void(Received&)>& each = nullptr)
{
    HostProcess host;
    ASSERT_TRUE(got.errorsToo ? host.startWithErrors(args) : host.start(args));
    int port = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((port = host.port()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(port, 0);

    RtpClient client;
    if (!requests) client.option(RtpClient::OPTION_REQUESTS, 0);
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(port), make_signature("s3cret", "player")));
    while (!host.exited(&got.status) && std::chrono::steady_clock::now() < deadline) {
        client.poll(5);
        while (std::unique_ptr<RtpPacket> p = client.receive_packet()) {
            const uint8_t* d = p->data.data();
            if (d[1] == 'a') {
                got.audio.emplace_back(d + 12, d + p->data.size());
            } else if (p->data.size() >= 28) {
                auto& unit = got.units[le32(d + 16)];
                if (!unit) unit.reset(new FrameUnit());
                unit->input_packet(std::move(p));
            }
        }
        if (each) each(got);
    }
    ASSERT_TRUE(WIFEXITED(got.status)) << "host did not finish";
    EXPECT_EQ(WEXITSTATUS(got.status), 0);
    client.close();
    got.lines = host.output();
}

// Frame i of the file is frame i + 1 of the stream.
void expect_every_frame_exact(Received& got, const std::vector<std::vector<uint8_t>>& units)
{
    for (size_t i = 0; i < units.size(); ++i) {
        auto it = got.units.find(static_cast<uint32_t>(i + 1));
        ASSERT_TRUE(it != got.units.end() && it->second->status() == 2)
            << "frame " << i << " of " << units[i].size() << " bytes";
        std::vector<uint8_t> frame(static_cast<size_t>(it->second->read(-1, nullptr)));
        it->second->read(-1, frame.data());
        EXPECT_EQ(frame, units[i]) << "frame " << i;
    }
}

std::vector<std::vector<uint8_t>> read_units(const std::string& video)
{
    std::vector<std::vector<uint8_t>> units;
    loopback::VideoFileReader r;
    if (!r.open(video)) return units;
    loopback::MediaUnit u;
    while (r.next(u)) units.push_back(u.bytes);
    return units;
}

}  // namespace

TEST(LoopbackHost, StreamsAFileThatTheClientRebuildsExactly)
{
    TempDir dir;
    fixtures::VideoClip clip = fixtures::fixedGopClip("h264", 30, 45, 15);
    clip.slices = 4;
    const std::string video = fixtures::makeVideo(dir, "game.h264", clip);
    ASSERT_FALSE(video.empty());
    // Sound outlasts the picture, so a loss in the last frames shows in time
    // to be asked for again.
    const std::string audio = fixtures::makeTone(dir, "game.opus", {2.0});
    ASSERT_FALSE(audio.empty());
    std::vector<std::vector<uint8_t>> units, packets;
    {
        loopback::VideoFileReader r;
        ASSERT_TRUE(r.open(video));
        loopback::MediaUnit u;
        while (r.next(u)) units.push_back(u.bytes);
        loopback::OpusFileReader a;
        ASSERT_TRUE(a.open(audio));
        while (a.next(u)) packets.push_back(u.bytes);
    }
    ASSERT_EQ(units.size(), 45u);

    for (int loss : {0, 5}) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        Received got;
        ASSERT_NO_FATAL_FAILURE(stream_from_host({"--video", video, "--audio", audio, "--user", "player", "--password",
                                                  "s3cret", "--loss", std::to_string(loss)},
                                                 true, got));
        expect_every_frame_exact(got, units);
        if (loss == 0) {
            EXPECT_EQ(got.audio, packets);
        }

        const auto& lines = got.lines;
        int admitted = 0, traffic = 0;
        long long sent = 0;
        for (const auto& l : lines) {
            admitted += l.find("new client from: 127.0.0.1:") != std::string::npos;
            if (l.rfind("traffic:", 0) == 0) {
                ++traffic;
                size_t at = l.find(" sent=");
                if (at != std::string::npos) sent += std::stoll(l.substr(at + 6));
            }
        }
        EXPECT_EQ(admitted, 1);
        EXPECT_GE(traffic, 1);
        EXPECT_GT(sent, 45);
        for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    }
}

// Key frames of several hundred kilobytes (1080p, a grainy picture, a low
// quantiser) need more shards than the coder serves at the default block
// size. At 5 % loss with re-requests off, parity alone must bring every
// frame through, the large ones included.
TEST(LoopbackHost, LargeKeyFramesAreRebuiltFromParityAlone)
{
    TempDir dir;
    // 5 frames a second: the host sends at the file's rate, and a receiver
    // slowed by a sanitizer on a busy machine must not fall behind by more
    // than its socket holds (that loss is the machine's, not the code's)
    fixtures::VideoClip clip = fixtures::fixedGopClip("h264", 5, 20, 10, "1920x1080");
    clip.slices = 4;
    clip.reorder = false;
    clip.preset = "ultrafast";
    clip.qp = 24;
    clip.filter = "noise=alls=8";
    const std::string video = fixtures::makeVideo(dir, "large.h264", clip);
    ASSERT_FALSE(video.empty());
    const auto units = read_units(video);
    ASSERT_EQ(units.size(), 20u);
    size_t largest = 0;
    for (const auto& u : units) largest = std::max(largest, u.size());
    // above what 255 shards of the default 1024 bytes carry at 20 % parity,
    // within what the largest shards carry
    ASSERT_GT(largest, 300000u);
    ASSERT_LE(largest, 212u * (FRAME_PUSH_MAX_BS - 16));

    Received got;
    ASSERT_NO_FATAL_FAILURE(
        stream_from_host({"--video", video, "--user", "player", "--password", "s3cret", "--loss", "5"}, false, got));
    expect_every_frame_exact(got, units);
}

// Key frames of a 4K stream at a high bitrate (1, 2 and 4 MB) need more
// packets than the fec word counts at the default block size: they go out in
// the largest shards, without parity, and must arrive whole. The frames are
// a small clip's, each padded to its size with a filler unit, which decoders
// skip.
TEST(LoopbackHost, MegabyteKeyFramesArriveWhole)
{
    {
        // A burst of megabytes overruns a receive buffer the system capped
        // (net.core.rmem_max); that loss is the machine's, not the code's.
        RtpSocket probe;
        ASSERT_TRUE(probe.open(0, "127.0.0.1"));
        if (probe.recv_buffer() < RtpSocket::RECV_SYSTEM_BUFFER)
            GTEST_SKIP() << "receive buffer " << probe.recv_buffer()
                         << " bytes: needs net.core.rmem_max=" << RtpSocket::RECV_SYSTEM_BUFFER << " or root";
    }
    TempDir dir;
    fixtures::VideoClip clip = fixtures::fixedGopClip("h264", 5, 3, 1);
    clip.reorder = false;
    const auto units = read_units(fixtures::makeVideo(dir, "small.h264", clip));
    ASSERT_EQ(units.size(), 3u);
    const size_t sizes[] = {1000000, 2000000, 4000000};
    const std::string video = dir.file("large.h264");
    {
        std::ofstream out(video, std::ios::binary);
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_LT(units[i].size() + 5, sizes[i]);
            std::vector<uint8_t> filler = {0, 0, 1, 0x0c};
            filler.resize(sizes[i] - units[i].size() - 1, 0xff);
            filler.push_back(0x80);
            out.write(reinterpret_cast<const char*>(units[i].data()), std::streamsize(units[i].size()));
            out.write(reinterpret_cast<const char*>(filler.data()), std::streamsize(filler.size()));
        }
    }
    const auto large = read_units(video);
    ASSERT_EQ(large.size(), 3u);
    for (size_t i = 0; i < large.size(); ++i) ASSERT_EQ(large[i].size(), sizes[i]) << "unit " << i;

    Received got;
    ASSERT_NO_FATAL_FAILURE(
        stream_from_host({"--video", video, "--user", "player", "--password", "s3cret"}, true, got));
    expect_every_frame_exact(got, large);
}

// A frame past what the largest shards carry is refused with a line that
// gives its size and the limit; the frames around it go out whole.
TEST(LoopbackHost, AFrameTooLargeToSendIsRefusedWithItsSizeAndTheLimit)
{
    TempDir dir;
    fixtures::VideoClip clip = fixtures::fixedGopClip("h264", 5, 3, 1);
    clip.reorder = false;
    const auto units = read_units(fixtures::makeVideo(dir, "small.h264", clip));
    ASSERT_EQ(units.size(), 3u);
    // The middle one padded with a filler unit to one byte past the limit.
    const size_t tooLarge = size_t(FRAME_PUSH_MAX_FRAME) + 1;
    const std::string video = dir.file("large.h264");
    {
        std::ofstream out(video, std::ios::binary);
        for (size_t i = 0; i < units.size(); ++i) {
            out.write(reinterpret_cast<const char*>(units[i].data()), std::streamsize(units[i].size()));
            if (i != 1) continue;
            std::vector<uint8_t> filler = {0, 0, 1, 0x0c};
            filler.resize(tooLarge - units[i].size() - 1, 0xff);
            filler.push_back(0x80);
            out.write(reinterpret_cast<const char*>(filler.data()), std::streamsize(filler.size()));
        }
    }
    const auto sent = read_units(video);
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[1].size(), tooLarge);

    Received got;
    got.errorsToo = true;
    ASSERT_NO_FATAL_FAILURE(
        stream_from_host({"--video", video, "--user", "player", "--password", "s3cret"}, true, got));
    EXPECT_EQ(FRAME_PUSH_MAX_FRAME, 4177932);
    const std::string refusal =
        "loopback_host: frame refused: 4177933 bytes, past the largest frame sent (4177932 bytes)";
    EXPECT_EQ(std::count(got.lines.begin(), got.lines.end(), refusal), 1) << "no line: " << refusal;
    // The refused frame takes no number in the stream.
    expect_every_frame_exact(got, {sent[0], sent[2]});
}

bool frame_whole(Received& got, uint32_t frame)
{
    auto it = got.units.find(frame);
    return it != got.units.end() && it->second->status() == 2;
}

// A client's key-frame request over the control channel (TCP) is answered
// at once with the file's next key unit, the units before it skipped: the
// request-IDR packet and the invalidation the client sends as its plain
// request alike, except an invalidation made before the last key unit
// reached the client. Without loss every frame sent arrives, so the stream
// is the file with two gaps that each end at a key unit.
TEST(LoopbackHost, KeyFrameRequestsAreAnsweredWithTheNextKeyUnitAtOnce)
{
    TempDir dir;
    constexpr int kGroup = 30;
    const std::string video =
        fixtures::makeVideo(dir, "game.h264", fixtures::fixedGopClip("h264", 30, 5 * kGroup, kGroup));
    ASSERT_FALSE(video.empty());
    const auto units = read_units(video);
    ASSERT_EQ(units.size(), 5u * kGroup);
    const int controlPort = free_loopback_port(SOCK_STREAM);
    ASSERT_GT(controlPort, 0);

    // Each request goes once its frame of the stream is whole: a request-IDR
    // packet early in the first group; an invalidation naming a frame from
    // before the first answer, as sent before that key unit arrived (answered
    // by it); and an invalidation naming its own frame, 1 s in.
    auto invalidation = [](uint8_t first, uint8_t last) {
        std::vector<uint8_t> m(30, 0);
        m[1] = 30;
        m[2] = 0xfd;
        m[4] = 0x01;
        m[5] = 0x03;
        m[6] = first;
        m[14] = last;
        return m;
    };
    const std::vector<uint8_t> requests[] = {
        {0x00, 0x08, 0xfd, 0x00, 0x05, 0x03, 0x00, 0x00},
        invalidation(0, 3),
        invalidation(0, 30),
    };
    const uint32_t askAfter[] = {5, 20, 30};
    const uint32_t answered[] = {5, 30};  // the requests that skip
    size_t asked = 0;
    int control = -1;
    Received got;
    ASSERT_NO_FATAL_FAILURE(
        stream_from_host({"--video", video, "--user", "player", "--password", "s3cret", "--control-port",
                          std::to_string(controlPort), "--control-transport", "tcp"},
                         true, got, [&](Received& r) {
                             if (control < 0) {
                                 control = socket(AF_INET, SOCK_STREAM, 0);
                                 sockaddr_in a{};
                                 a.sin_family = AF_INET;
                                 a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                                 a.sin_port = htons(uint16_t(controlPort));
                                 if (connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                                     close(control);
                                     control = -1;
                                 }
                             }
                             if (control >= 0 && asked < 3 && frame_whole(r, askAfter[asked])) {
                                 const auto& m = requests[asked];
                                 EXPECT_EQ(send(control, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
                                 ++asked;
                             }
                         }));
    if (control >= 0) close(control);
    ASSERT_EQ(asked, 3u);

    // The stream's frames against the file's units: where each answer
    // starts and how many it skipped, from the host's lines.
    std::vector<std::pair<uint32_t, int>> answers;
    for (const auto& l : got.lines) {
        unsigned frame = 0;
        int skipped = 0;
        if (std::sscanf(l.c_str(), "key frame requested: frame %u is a key unit, %d units skipped", &frame, &skipped) ==
            2)
            answers.emplace_back(frame, skipped);
    }
    ASSERT_EQ(answers.size(), 2u);
    size_t unit = 0;
    uint32_t frame = 1;
    for (const auto& answer : answers) {
        // Each answer is sent as soon as it comes, within the group the
        // client asked in.
        EXPECT_GT(answer.first, answered[&answer - answers.data()]);
        EXPECT_GT(answer.second, 0);
        for (; frame < answer.first; ++frame, ++unit) ASSERT_TRUE(frame_whole(got, frame)) << frame;
        unit += size_t(answer.second);
        EXPECT_EQ(unit % kGroup, 0u) << "frame " << frame << " is unit " << unit;
    }
    EXPECT_EQ(unit, 2u * kGroup);
    for (; unit < units.size(); ++frame, ++unit) {
        auto it = got.units.find(frame);
        ASSERT_TRUE(it != got.units.end() && it->second->status() == 2) << frame;
        std::vector<uint8_t> bytes(static_cast<size_t>(it->second->read(-1, nullptr)));
        it->second->read(-1, bytes.data());
        EXPECT_EQ(bytes, units[unit]) << "frame " << frame << ", unit " << unit;
    }
    EXPECT_EQ(got.units.size(), size_t(frame - 1)) << "frames after the file's end";
    EXPECT_NE(std::find(got.lines.begin(), got.lines.end(),
                        "key frame requests answered by the key unit sent just before them: 1"),
              got.lines.end());
}

TEST(LoopbackHost, RefusesBadCommandLines)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--video"}, 2},
        {{"--video", dir.file("none.h264"), "--port", "70000"}, 2},
        {{"--video", dir.file("none.h264"), "--bogus"}, 2},
        {{"--video", dir.file("none.h264")}, 1},
    };
    for (const Case& c : cases) {
        HostProcess host;
        ASSERT_TRUE(host.start(c.args));
        int status = -1;
        wait_until([&] { return host.exited(&status); });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}
