// The broadcast service through its host interface on loopback: start,
// stop and restart, refusal without a key, the port search past a port
// another socket holds, control packets and quality reports as host
// events, and a whole media session to the media client with every frame
// and audio payload arriving byte for byte while another host thread
// changes the block size, history and loss.
#include "source/LunaSvr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/peer.h"
#include "common/wait_until.h"
#include "source/EncoderControl.h"
#include "source/FrameUnit.h"
#include "source/RtpClient.h"

using namespace LunaLight;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A UDP socket on 127.0.0.1 holding a port. With reuse it is what another
// server that allows reuse holds: a second bind that allows it too would
// share the port and take part of its traffic.
struct Holder {
    int fd = -1;
    int port = 0;
    explicit Holder(int want = 0, bool reuse = false)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Holder() { close(fd); }
};

std::unique_ptr<LunaSvr> keyed_server()
{
    std::unique_ptr<LunaSvr> svr(LunaSvr::create());
    svr->set_key(kKey);
    return svr;
}

std::vector<uint8_t> bytes_of(const System::Marshallable& m)
{
    System::ByteArray b;
    m.marshal(b);
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

}  // namespace

TEST(LunaSvr, StartsOnlyWithAKeyAndRestarts)
{
    std::unique_ptr<LunaSvr> svr(LunaSvr::create());
    EXPECT_EQ(svr->query(), 0);
    Holder free_port;
    const int base = free_port.port;
    close(free_port.fd);
    free_port.fd = -1;
    EXPECT_EQ(svr->option(LunaLime::OPTION_BASE_PORT, base), 0);

    // every client would be admitted without a key
    EXPECT_EQ(svr->start(0, 0), LunaLime::START_NO_KEY);
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(svr->push_video(frame, sizeof(frame), 0, 0), -1);  // stopped: nothing posted
    EXPECT_EQ(svr->push_audio(frame, sizeof(frame)), -1);

    svr->set_key(kKey);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(svr->start(0, 40 + round), 0);
        const int bound = svr->option(LunaLime::OPTION_BOUND_PORT, 0);
        EXPECT_GE(bound, 1024);
        EXPECT_EQ(svr->option(LunaLime::OPTION_START_VALUE, 0), 40 + round);
        EXPECT_EQ(svr->push_video(frame, sizeof(frame), 1, 2), 0);
        const uint8_t no_start_code[] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(svr->push_video(no_start_code, sizeof(no_start_code), 0, 0), -1);
        svr->stop();
        EXPECT_EQ(svr->push_video(frame, sizeof(frame), 0, 0), -1);
        // stopped, the port is free again
        Holder again(bound);
        EXPECT_EQ(again.port, bound);
    }
}

TEST(LunaSvr, PortSearchMovesPastATakenPort)
{
    Holder taken(0, true);
    ASSERT_GT(taken.port, 0);
    std::unique_ptr<LunaSvr> svr = keyed_server();
    svr->option(LunaLime::OPTION_BASE_PORT, taken.port);
    ASSERT_EQ(svr->start(0, 0), 0);
    const int bound = svr->option(LunaLime::OPTION_BOUND_PORT, 0);
    EXPECT_NE(bound, taken.port);
    if (taken.port < 65534) {
        EXPECT_GT(bound, taken.port);
    }
    svr->stop();

    // a port asked for by number that cannot be bound: refused, nothing runs
    LunaServer server;
    server.set_key(kKey);
    EXPECT_EQ(server.start(taken.port, 0), LunaLime::START_NO_PORT);
    EXPECT_FALSE(server.lime().running());
    const uint8_t frame[] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(server.push_video(frame, sizeof(frame), 0, 0), -1);
}

TEST(LunaSvr, ControlPacketsBecomeHostEvents)
{
    MsgENetLossStats loss;
    loss.loss = 7;
    loss.interval = 200;
    loss.scale = 1000;
    loss.good_frame = 0x1122334455ull;
    loss.received = 90;
    MsgENetInvalidFrame invalid;
    invalid.start = 0x100000064ull;  // the low 32 bits travel
    invalid.end = 132;
    MsgSetEncodeBitrate bitrate;
    bitrate.bitrateKbps = 8000;

    std::vector<uint8_t> loss_payload(40, 0);
    loss_payload[0] = 7;
    loss_payload[4] = 200;
    loss_payload[12] = 90;
    memcpy(&loss_payload[36], "\x55\x44\x33\x22", 4);
    struct Case {
        std::vector<uint8_t> packet;
        int kind;  // -1 none
        int64_t wparam, lparam;
        std::vector<uint8_t> payload;
    };
    const std::vector<Case> cases = {
        {bytes_of(loss), LunaLime::EVENT_LOSS_REPORT, 0, 0, loss_payload},
        {bytes_of(invalid), LunaLime::EVENT_INVALID_FRAMES, 100, 132, {}},
        {{0x05, 0x03}, LunaLime::EVENT_REQUEST_IDR, 0, 0, {}},
        {bytes_of(bitrate), LunaLime::EVENT_BITRATE, 8000, 0, {}},
        {{0x07, 0x07, 1, 2}, -1, 0, 0, {}},     // a type that asks for nothing
        {{0x01, 0x02, 1, 2, 3}, -1, 0, 0, {}},  // a loss report cut short
        {{0x09, 0x03, 0x40}, -1, 0, 0, {}},     // a bitrate cut short
    };
    LunaServer server;
    LunaLime& lime = server.lime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        System::ByteArray packet(std::string(c.packet.begin(), c.packet.end()));
        lime.dispatch(packet);
        int kind = -1;
        int64_t w = -1, l = -1;
        std::vector<uint8_t> buf(LunaLime::EVENT_PAYLOAD_MAX);
        int n = server.read_event(&kind, &w, &l, buf.data());
        if (c.kind < 0) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, (int)c.payload.size());
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(w, c.wparam);
        EXPECT_EQ(l, c.lparam);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), c.payload);
    }

    // at most 1001 held: the next report is dropped, the held ones stay
    for (int i = 0; i <= LunaLime::EVENTS_HELD; i++) ASSERT_EQ(lime.push_event(0x8001, i, 0, nullptr, 0), 0);
    System::ByteArray packet(std::string(reinterpret_cast<const char*>(bytes_of(loss).data()), 34));
    lime.dispatch(packet);
    EXPECT_EQ(lime.events_waiting(), LunaLime::EVENTS_HELD + 1);
    EXPECT_EQ(lime.push_event(0x8001, 0, 0, nullptr, 0), LunaLime::EVENTS_HELD + 1);
    int kind = 0;
    int64_t w = 0, l = 0;
    std::vector<uint8_t> buf(LunaLime::EVENT_PAYLOAD_MAX);
    for (int i = 0; i <= LunaLime::EVENTS_HELD; i++) {
        ASSERT_EQ(server.read_event(&kind, &w, &l, buf.data()), 0);
        EXPECT_EQ(w, i);
    }
    EXPECT_EQ(server.read_event(&kind, &w, &l, buf.data()), -1);

    // a payload above the cap is cut to it
    std::vector<uint8_t> big(LunaLime::EVENT_PAYLOAD_MAX + 10, 1);
    EXPECT_EQ(lime.push_event(0x8003, 0, 0, big.data(), (int)big.size()), 0);
    EXPECT_EQ(server.read_event(&kind, &w, &l, buf.data()), LunaLime::EVENT_PAYLOAD_MAX);
}

TEST(LunaSvr, MediaSessionReachesTheClientByteForByte)
{
    Holder free_port;
    const int base = free_port.port;
    close(free_port.fd);
    free_port.fd = -1;
    std::unique_ptr<LunaSvr> svr = keyed_server();
    svr->option(LunaLime::OPTION_BASE_PORT, base);
    ASSERT_EQ(svr->start(0, 0), 0);
    const int port = svr->option(LunaLime::OPTION_BOUND_PORT, 0);

    RtpClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)port, kKey));
    wait_until(
        [&] {
            client.poll(10);
            return svr->client_count() >= 1;
        },
        kWaitBound, std::chrono::milliseconds(0));
    ASSERT_EQ(svr->client_count(), 1);

    // a host thread turns the options that shape frames while they are cut
    std::atomic<bool> turning{true};
    std::thread options([&] {
        for (int i = 0; turning; i++) {
            svr->option(LunaVideo::OPTION_SHARD_SIZE, (i % 2) ? 1400 : 600);
            svr->option(LunaVideo::OPTION_PARITY_PERCENT, (i % 3) * 10);
            svr->option(RtpServer::OPTION_HISTORY_SIZE, 100 + i % 50);
            svr->option(RtpServer::OPTION_LOSS, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::mt19937 rng(9);
    const int frames = 30;
    std::map<uint32_t, std::string> sent;
    std::vector<std::string> audio_sent;
    std::map<uint32_t, FrameUnit> units;
    std::map<uint32_t, std::string> got;
    std::vector<std::string> audio_got;
    auto drain = [&] {
        client.poll(5);
        while (auto p = client.receive_packet()) {
            if (p->data.size() > 12 && p->data.data()[1] == 'a') {
                audio_got.emplace_back(reinterpret_cast<const char*>(p->data.data()) + 12, p->data.size() - 12);
                continue;
            }
            p->read_video();
            uint32_t frame = p->video.frame;
            FrameUnit& unit = units[frame];
            unit.input_packet(std::move(p));
            if (unit.status() == FrameUnit::COMPLETE && !got.count(frame)) {
                std::string bytes((size_t)unit.read(-1, nullptr), '\0');
                unit.read(-1, bytes.data());
                got[frame] = bytes;
            }
        }
    };
    for (int f = 0; f < frames; f++) {
        std::string frame = peer::random_bytes(rng, 1000 + (int)(rng() % 40000));
        memcpy(frame.data(), "\0\0\0\1", 4);
        const uint32_t before = svr->frame_index();
        ASSERT_EQ(svr->push_video(frame.data(), (int)frame.size(), 0, 0), 0);
        // the loop splits it: wait until it has, so the index names it
        wait_until(
            [&] {
                drain();
                return svr->frame_index() != before;
            },
            kWaitBound, std::chrono::milliseconds(0));
        ASSERT_NE(svr->frame_index(), before);
        sent[svr->frame_index() - 1] = frame;
        std::string audio = peer::random_bytes(rng, 50 + (int)(rng() % 900));
        ASSERT_EQ(svr->push_audio(audio.data(), (int)audio.size()), 0);
        audio_sent.push_back(audio);
        drain();
    }
    wait_until(
        [&] {
            drain();
            return got.size() >= sent.size() && audio_got.size() >= audio_sent.size();
        },
        kWaitBound, std::chrono::milliseconds(0));
    turning = false;
    options.join();

    ASSERT_EQ(got.size(), sent.size());
    for (auto& [index, bytes] : sent) EXPECT_EQ(got[index], bytes) << "frame " << index;
    EXPECT_EQ(audio_got, audio_sent);

    // the client's quality reports reach the host as 32-byte summaries
    int kind = 0, n = -1;
    int64_t w = 0, l = 0;
    std::vector<uint8_t> buf(LunaLime::EVENT_PAYLOAD_MAX);
    wait_until(
        [&] {
            n = svr->read_event(&kind, &w, &l, buf.data());
            if (n < 0) client.poll(10);
            return kind == LunaLime::EVENT_QUALITY;
        },
        kWaitBound, std::chrono::milliseconds(0));
    EXPECT_EQ(kind, LunaLime::EVENT_QUALITY);
    EXPECT_EQ(n, 32);
    svr->stop();
}
