// The media receive thread against a scripted media server on 127.0.0.1:
// an oversized datagram, a too-short one and one of an unknown kind are
// dropped, and the frame after them still reaches the decoder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/wait_until.h"
#include "core/audio_stream.h"
#include "core/control_stream.h"
#include "core/media_recv.h"
#include "core_session_fixtures.h"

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

TEST(MediaRecv, DropsBadDatagramsAndKeepsReceiving)
{
    ScriptedServer server;
    CoreConnection& c = coreConnectionForTest();
    snprintf(c.host, sizeof c.host, "127.0.0.1");
    c.config = CoreStreamConfig();
    c.config.videoPort = server.port();
    c.appVersionParts[0] = 7;
    c.video = VideoCallbacks();
    c.video.submitFrame = recordFrame;
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    controlStreamInit();
    audioStreamInit();

    const MediaSessionStats before = mediaSessionStats();
    startMediaRecv();
    ASSERT_TRUE(server.waitForClient());

    // Transport numbers from 1000 on, as the media client tracks them.
    server.sendMedia('p', 1000, 5000);  // larger than the 4112-byte buffer
    server.sendMedia('p', 1001, 20);    // too short for the video headers
    server.sendMedia('x', 1002, 100);   // no such kind

    LunaLight::FramePush push;
    push.set_bs(200);
    std::vector<uint8_t> key(700, 0x11);
    const uint8_t start[] = {0, 0, 0, 1, 0x67};
    memcpy(key.data(), start, sizeof start);
    auto packets = coretest::cutFrame(push, key.data(), key.size());
    ASSERT_FALSE(packets.empty());
    uint16_t sn = 1003;
    for (auto& p : packets) {
        // The media client orders by the transport number in bytes 6-7.
        p->data.data()[6] = static_cast<uint8_t>(sn >> 8);
        p->data.data()[7] = static_cast<uint8_t>(sn);
        ++sn;
        server.send(p->data.data(), static_cast<size_t>(p->data.size()));
    }
    wait_until([] { return g_frames.load() != 0; });
    stopMediaRecv();
    EXPECT_EQ(g_frames.load(), 1);
    EXPECT_EQ(g_lastLength.load(), 700);
    const MediaSessionStats after = mediaSessionStats();
    EXPECT_EQ(after.datagramsDropped - before.datagramsDropped, 3u);
    EXPECT_EQ(after.framesReceived - before.framesReceived, 1u);
    audioStreamDestroy();
    controlStreamDestroy();
}

}  // namespace
