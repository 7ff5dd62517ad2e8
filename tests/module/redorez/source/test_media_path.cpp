// The road of a video frame over a lossy loopback path: FramePush splits
// frames, a host-side media socket sends them (dropping up to the parity
// count of each frame), the media client receives them, and FrameUnit gives
// back every frame byte for byte.
#include "source/FramePush.h"
#include "source/FrameUnit.h"
#include "source/RtpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "common/peer.h"
#include "common/wait_until.h"

using namespace LunaLight;

namespace {

TEST(MediaPath, FramesCrossALossyLoopbackPathIntact)
{
    RtpSocket host;
    ASSERT_TRUE(host.open(0, "127.0.0.1"));
    iposix_addr host_addr;
    host.local_address(host_addr);

    RtpClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)iposix_addr_get_port(&host_addr), "k"));

    // the host learns the client's address from its first Active
    System::ByteArray datagram;
    iposix_addr client_addr;
    bool announced = false;
    pump_until([&] {
        host.wait(20);
        while (host.recv(datagram, client_addr) >= 0) {
            if (datagram.size() > 4 && datagram.data()[0] == RTP_KIND_COMMAND &&
                command_type(datagram) == MSG_RTP_ACTIVE)
                announced = true;
        }
        return announced;
    });
    ASSERT_TRUE(announced);

    std::mt19937 rng(77);
    FramePush push;
    push.set_percent(25);
    std::map<uint32_t, std::string> sent_frames;
    uint16_t sn = 0;
    const int frames = 20;
    for (int f = 0; f < frames; f++) {
        std::string frame = peer::random_bytes(rng, 2000 + (int)(rng() % 30000));
        memcpy(frame.data(), "\0\0\0\1", 4);
        ASSERT_EQ(push.push(frame.data(), (int)frame.size(), 0), FramePush::PUSH_OK);
        sent_frames[push.frame_index - 1] = frame;

        std::vector<std::unique_ptr<RtpPacket>> packets;
        while (auto p = push.pop()) packets.push_back(std::move(p));
        int ps = (int)packets.size() - packets[0]->count;
        // lose up to ps packets of this frame, chosen at random
        std::vector<int> order(packets.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = (int)i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<bool> lost(packets.size(), false);
        for (int k = 0; k < (int)(rng() % (ps + 1)); k++) lost[(size_t)order[(size_t)k]] = true;
        for (size_t i = 0; i < packets.size(); i++) {
            RtpPacket& p = *packets[i];
            // the server stamps the transport number and time at send
            p.data.set_big_endian(true);
            p.data.seek(6);
            p.data.push_uint16(sn++);
            if (!lost[i]) {
                ASSERT_GT(host.send(p.data, client_addr), 0);
            }
        }
        // keep the client's socket buffer from filling up
        client.poll(0);
    }

    std::map<uint32_t, FrameUnit> units;
    std::map<uint32_t, std::string> got;
    pump_until([&] {
        client.poll(20);
        while (auto p = client.receive_packet()) {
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
        return got.size() >= (size_t)frames;
    });
    ASSERT_EQ(got.size(), sent_frames.size());
    for (auto& [frame, bytes] : sent_frames) EXPECT_EQ(got[frame], bytes) << "frame " << frame;
    EXPECT_GT(client.stats().lost, 0u);  // the path did lose datagrams
}

}  // namespace
