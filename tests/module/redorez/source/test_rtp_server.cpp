// The media server against raw UDP peers on 127.0.0.1: admission by sign,
// PING, retransmission answers, silence time-out on a test clock, quality
// reports, listening, and the broadcaster's options and audio limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "source/LunaVideo.h"
#include "source/RtpServer.h"
#include "system/system_file.h"
#include "common/udp_peer.h"
#include "common/wait_until.h"

using namespace LunaLight;
using namespace std::chrono_literals;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A UDP peer on 127.0.0.1 that also sends the server's commands.
class Peer : public UdpPeer {
public:
    using UdpPeer::sendTo;
    void sendTo(uint16_t to, const System::Marshallable& msg) const
    {
        System::ByteArray b;
        write_command(b, msg);
        sendTo(to, b.data(), static_cast<size_t>(b.size()));
    }
};

MsgRtpActive active(const std::string& sign, uint32_t ts, const std::string& passwd = "")
{
    MsgRtpActive m;
    m.sign = sign;
    m.passwd = passwd;
    m.ts = ts;
    return m;
}

MsgRtpRequestPacket request(uint16_t sn)
{
    MsgRtpRequestPacket m;
    m.sn = sn;
    return m;
}

// A server on a borrowed 127.0.0.1 socket with a clock the test moves.
struct Fixture {
    Fixture()
    {
        server.set_key(kKey);
        server.set_clock([this] { return now; });
        const int fd = socket.fd();
        EXPECT_TRUE(server.assign(&fd, 1));
    }
    // Lets datagrams in flight arrive, then reads them.
    void poll()
    {
        pollfd p{socket.fd(), POLLIN, 0};
        ::poll(&p, 1, 50);
        server.poll();
    }
    bool admit(const Peer& peer, uint32_t ts = 7)
    {
        peer.sendTo(socket.port(), active(make_key_sign(kKey), ts));
        poll();
        return !peer.drain().empty();
    }

    uint32_t now = 100000;
    Peer socket;
    RtpServer server;
};

std::unique_ptr<RtpPacket> media(int size, uint8_t fill)
{
    std::unique_ptr<RtpPacket> p(new RtpPacket(size));
    std::memset(p->data.data(), fill, static_cast<size_t>(size));
    return p;
}

}  // namespace

TEST(RtpServer, AdmitsOnlyTheRightSignWhateverThePasswordAndAnswersWithTheTimestamp)
{
    struct Case {
        const char* name;
        std::string server_password, sign, passwd;
        bool admitted;
    } cases[] = {
        {"right sign", "", make_key_sign(kKey), "", true},
        {"wrong sign", "", make_key_sign("other key"), "", false},
        {"sign one character short", "", make_key_sign(kKey).substr(1), "", false},
        {"empty sign", "", "", "", false},
        // the password is stored, never compared: our clients send none
        {"password set, none given", "secret", make_key_sign(kKey), "", true},
        {"password set and given", "secret", make_key_sign(kKey), "secret", true},
        {"password set, another given", "secret", make_key_sign(kKey), "secreT", true},
        {"password set, wrong sign", "secret", make_key_sign("other key"), "secret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.server.set_password(c.server_password);
        EXPECT_EQ(f.server.password(), c.server_password);
        Peer client;
        client.sendTo(f.socket.port(), active(c.sign, 0xA1B2C3D4u, c.passwd));
        f.poll();
        auto got = client.drain();
        EXPECT_EQ(f.server.client_count(), c.admitted ? 1 : 0);
        if (!c.admitted) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        System::ByteArray b;
        b.resize(static_cast<int>(got[0].size()));
        std::memcpy(b.data(), got[0].data(), got[0].size());
        EXPECT_EQ(b.data()[0], 3);
        EXPECT_EQ(b.data()[1], 0);
        b.seek(2);
        MsgRtpActiveResp resp;
        resp.unmarshal(b);
        EXPECT_EQ(resp.status, 0u);
        EXPECT_EQ(resp.ts, 0xA1B2C3D4u);
    }
}

TEST(RtpServer, OnePollReadsABoundedBatchPerSocketAndStillChecksSilence)
{
    Fixture f;
    Peer client, stranger;
    ASSERT_TRUE(f.admit(client));
    AsyncNet::SocketUdp::Stats st;
    f.server.get_stats(st);
    const uint64_t start = st.recv_packets;
    const uint64_t flood = 3 * RtpServer::RECEIVE_BUDGET + 50;
    for (uint64_t i = 0; i < flood; ++i) stranger.sendTo(f.socket.port(), "PING", 4);  // ignored, but read
    f.now += static_cast<uint32_t>(f.server.timeout) + 1000;  // and the client fell silent meanwhile
    uint64_t read = 0;
    int reading_calls = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (int i = 0; read < flood && std::chrono::steady_clock::now() < deadline; ++i) {
        if (i == 0) f.poll();
        else f.server.poll();
        f.server.get_stats(st);
        uint64_t now_read = st.recv_packets - start;
        ASSERT_LE(now_read - read, static_cast<uint64_t>(RtpServer::RECEIVE_BUDGET));
        if (now_read > read) reading_calls++;
        else usleep(1000);  // the rest is still on its way
        read = now_read;
        // the first call ran the silence check though datagrams were left
        if (i == 0) {
            EXPECT_EQ(f.server.client_count(), 0);
        }
    }
    EXPECT_EQ(read, flood);
    EXPECT_GE(reading_calls, 4);
}

TEST(RtpServer, PingKeepsAnAdmittedClientAliveButAdmitsNoOne)
{
    Fixture f;
    Peer stranger, client;
    // PINGs (with trailing bytes) from an unknown address change nothing.
    stranger.sendTo(f.socket.port(), "PING\x01\x02\x03", 7);
    f.poll();
    EXPECT_EQ(f.server.client_count(), 0);
    EXPECT_TRUE(stranger.drain(0ms).empty());
    f.server.broadcast(media(40, 0x11));
    EXPECT_TRUE(stranger.drain().empty());

    ASSERT_TRUE(f.admit(client));
    EXPECT_EQ(f.server.client_count(), 1);
    // A client that PINGs every 10 s outlives the 50 s silence limit...
    for (int i = 0; i < 8; ++i) {
        f.now += 10000;
        client.sendTo(f.socket.port(), "PING", 4);
        f.poll();
        EXPECT_EQ(f.server.client_count(), 1) << "after " << (i + 1) * 10 << " s";
    }
    // ...and goes at the first check after 50 s of silence.
    f.now += 49999;
    f.poll();
    EXPECT_EQ(f.server.client_count(), 1);
    f.now += 1001;
    f.poll();
    EXPECT_EQ(f.server.client_count(), 0);
    // Its PINGs no longer count.
    client.sendTo(f.socket.port(), "PING", 4);
    f.poll();
    EXPECT_EQ(f.server.client_count(), 0);
}

TEST(RtpServer, BroadcastStampsAndResendsOnlyKeptPacketsToAdmittedClients)
{
    Fixture f;
    Peer client, other, stranger;
    ASSERT_TRUE(f.admit(client));
    ASSERT_TRUE(f.admit(other));

    for (int i = 0; i < 3; ++i) f.server.broadcast(media(100 + i, static_cast<uint8_t>(0x40 + i)));
    auto got = client.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(other.drain().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(got[i].size(), static_cast<size_t>(100 + i));
        EXPECT_EQ(got[i][0], 2);
        EXPECT_EQ(got[i][6] << 8 | got[i][7], i);  // sn, big-endian
        uint32_t ts = static_cast<uint32_t>(got[i][8]) << 24 | got[i][9] << 16 | got[i][10] << 8 | got[i][11];
        EXPECT_EQ(ts, f.now);
        EXPECT_EQ(got[i][12], 0x40 + i);
    }

    // The last one again, to the asker only, with a new time.
    f.now += 321;
    client.sendTo(f.socket.port(), request(2));
    f.poll();
    auto again = client.drain();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(other.drain(0ms).empty());
    std::vector<uint8_t> expect = got[2];
    uint32_t ts = f.now;
    expect[8] = ts >> 24, expect[9] = ts >> 16, expect[10] = ts >> 8, expect[11] = ts;
    EXPECT_EQ(again[0], expect);

    // Not sent yet, or asked by someone never admitted: no answer.
    client.sendTo(f.socket.port(), request(3));
    stranger.sendTo(f.socket.port(), request(1));
    f.poll();
    EXPECT_TRUE(client.drain(0ms).empty());
    EXPECT_TRUE(stranger.drain().empty());

    // Beyond the history: 1000 more sent, sn 2 is 1001 behind and gone.
    for (int i = 0; i < 1000; ++i) f.server.broadcast(media(20, 0));
    client.drain();
    client.sendTo(f.socket.port(), request(2));
    client.sendTo(f.socket.port(), request(3));
    f.poll();
    auto late = client.drain();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0][7], 3);
}

TEST(RtpServer, FinishWithTheSignRemovesTheClientAndReportsAggregateTheWorst)
{
    Fixture f;
    Peer a, b;
    ASSERT_TRUE(f.admit(a));
    ASSERT_TRUE(f.admit(b));
    MsgRtpQuality qa, qb;
    qa.lost_rate = 100, qa.rtt = 10, qa.interval = 200;
    qb.lost_rate = 900, qb.rtt = 30, qb.interval = 200;
    a.sendTo(f.socket.port(), qa);
    f.poll();
    b.sendTo(f.socket.port(), qb);
    f.poll();
    EXPECT_TRUE(f.server.quality_updated);
    EXPECT_EQ(f.server.get_quality(1).lost_rate, 100u);
    EXPECT_EQ(f.server.get_quality(2).lost_rate, 900u);
    EXPECT_EQ(f.server.get_quality(-1).lost_rate, 900u);
    EXPECT_EQ(f.server.get_quality(77).lost_rate, 0u);
    QualitySummary sum;
    f.server.quality_summary(sum);
    EXPECT_EQ(sum.rtt, 30);

    MsgRtpFinish wrong;
    wrong.sign = make_key_sign("nope");
    a.sendTo(f.socket.port(), wrong);
    f.poll();
    EXPECT_EQ(f.server.client_count(), 2);
    MsgRtpFinish fin;
    fin.sign = make_key_sign(kKey);
    a.sendTo(f.socket.port(), fin);
    f.poll();
    EXPECT_EQ(f.server.client_count(), 1);
    // A removed client no longer receives media.
    f.server.broadcast(media(30, 1));
    EXPECT_TRUE(a.drain().empty());
    EXPECT_EQ(b.drain().size(), 1u);
}

TEST(RtpServer, MalformedAndForeignDatagramsAreDropped)
{
    Fixture f;
    Peer client;
    const std::vector<std::vector<uint8_t>> junk = {
        {3, 0, 0x01},                          // shorter than 4 bytes
        {3, 1, 0x01, 0x66, 0, 0, 0, 0},        // byte 1 not 0
        {3, 0, 0x01, 0x66, 40, 0, 0, 0, 'a'},  // string longer than the datagram
        {3, 0, 0x03, 0x66},                    // request without its sn
        {9, 0, 0x01, 0x66, 0, 0, 0, 0},        // unknown kind
        {3, 0, 0x99, 0x77, 1, 2, 3},           // unknown command
    };
    for (const auto& d : junk) client.sendTo(f.socket.port(), d.data(), d.size());
    f.poll();
    EXPECT_EQ(f.server.client_count(), 0);
    EXPECT_TRUE(client.drain(0ms).empty());
    ASSERT_TRUE(f.admit(client));  // the server still serves
}

TEST(RtpServer, ListensOnceOnEachDistinctLocalAddress)
{
    std::vector<std::string> ips;
    System::get_local_ips(ips, true);
    std::vector<std::string> distinct;
    for (const auto& ip : ips)
        if (std::find(distinct.begin(), distinct.end(), ip) == distinct.end()) distinct.push_back(ip);

    // A free port: the kernel's pick, released again.
    uint16_t port;
    {
        Peer probe;
        port = probe.port();
    }
    RtpServer server;
    ASSERT_TRUE(server.listen(port));
    // Never an address twice (a host name that resolves to the loopback
    // address lists it twice); an address this machine cannot bind is left out.
    int bound = server.socket_count();
    EXPECT_GE(bound, 1);
    EXPECT_LE(bound, static_cast<int>(distinct.size()));
    server.close();
    EXPECT_EQ(server.socket_count(), 0);

    // With the loopback address taken, the other addresses still listen.
    Peer holder;
    EXPECT_EQ(server.listen(holder.port()), bound > 1);
    EXPECT_EQ(server.socket_count(), bound - 1);
}

// The broadcaster on a borrowed socket with one admitted client.
void start_with_client(LunaVideo& v, Peer& socket, Peer& client)
{
    v.set_key(kKey);
    const int fd = socket.fd();
    ASSERT_EQ(v.start(0, &fd, 1), 0);
    client.sendTo(socket.port(), active(make_key_sign(kKey), 1));
    pollfd p{socket.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    v.poll();
    ASSERT_EQ(client.drain().size(), 1u);
    ASSERT_EQ(v.client_count(), 1);
}

TEST(LunaVideo, OptionsAudioAndFramesReachTheClient)
{
    Peer socket, client;
    LunaVideo v;
    ASSERT_NO_FATAL_FAILURE(start_with_client(v, socket, client));

    EXPECT_EQ(v.option(LunaVideo::OPTION_SHARD_SIZE, 1400), -1);
    EXPECT_EQ(v.option(LunaVideo::OPTION_PARITY_PERCENT, 0), -1);
    EXPECT_EQ(v.option(LunaVideo::OPTION_RESERVED, 5), -1);
    EXPECT_EQ(v.option(RtpServer::OPTION_HISTORY_SIZE, 10), 0);
    EXPECT_EQ(v.option(0x0999, 0), -1);

    std::vector<uint8_t> frame(3000, 0x5A);
    frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1;
    EXPECT_EQ(v.push_video(frame.data(), 3000, 0, 0), 0);
    auto got = client.drain();
    ASSERT_EQ(got.size(), 3u);  // 1384 + 1384 + 232 bytes, no parity
    EXPECT_EQ(got[0].size(), 1384u + 28);
    EXPECT_EQ(got[2].size(), 232u + 28);

    // No start code: refused, nothing sent.
    std::vector<uint8_t> bad(100, 0x5A);
    EXPECT_EQ(v.push_video(bad.data(), 100, 0, 0), -1);

    // Audio: 200 bytes become a 212-byte datagram; more than a client's
    // receive buffer holds is refused.
    std::vector<uint8_t> audio(LunaVideo::kMaxAudioPayload + 1, 0x33);
    EXPECT_EQ(v.push_audio(audio.data(), 200), 0);
    EXPECT_EQ(v.push_audio(audio.data(), LunaVideo::kMaxAudioPayload), 0);
    EXPECT_EQ(v.push_audio(audio.data(), LunaVideo::kMaxAudioPayload + 1), -1);
    EXPECT_EQ(v.push_audio(audio.data(), 0), -1);
    got = client.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 212u);
    EXPECT_EQ(got[0][1], 'a');
    EXPECT_EQ(got[0][4] << 8 | got[0][5], 200);
    EXPECT_EQ(got[1].size(), static_cast<size_t>(LunaVideo::kMaxAudioPayload) + 12);

    // Counters: the answer to the activation, three video and two audio
    // datagrams sent; the activation received.
    AsyncNet::SocketUdp::Stats st;
    v.get_stats(st);
    EXPECT_EQ(st.sent_packets, 6u);
    EXPECT_EQ(st.sent_bytes, 12u + (1384 + 28) * 2 + 232 + 28 + 212 + LunaVideo::kMaxAudioPayload + 12);
    EXPECT_EQ(st.recv_packets, 1u);
}

TEST(LunaVideo, BlockSizeChangesNeverMeetAFrameBeingSplit)
{
    Peer socket, client;
    LunaVideo v;
    ASSERT_NO_FATAL_FAILURE(start_with_client(v, socket, client));

    std::atomic<bool> run{true};
    std::thread options([&] {
        for (int i = 0; run; ++i) {
            v.option(LunaVideo::OPTION_SHARD_SIZE, 200 + (i * 37) % 3800);
            v.option(LunaVideo::OPTION_PARITY_PERCENT, i % 60);
        }
    });
    std::vector<uint8_t> frame(6000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    frame[0] = 0, frame[1] = 0, frame[2] = 1;
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(v.push_video(frame.data(), static_cast<int>(frame.size()), 0, 0), 0);
        // Every packet of one frame was cut with one block size and one
        // parity share.
        auto got = client.drain(20ms);
        ASSERT_FALSE(got.empty());
        int bs = got[0][4] << 8 | got[0][5];
        uint32_t fec0 = got[0][24] | got[0][25] << 8 | got[0][26] << 16 | static_cast<uint32_t>(got[0][27]) << 24;
        int count = fec_count(fec0), percent = fec_percent(fec0);
        ASSERT_EQ(got.size(), static_cast<size_t>(count + parity_count(count, percent))) << "frame " << i;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k][4] << 8 | got[k][5], bs);
            // Full datagrams: every data packet but the last, and the parity.
            if (k + 1 != static_cast<size_t>(count)) {
                EXPECT_EQ(got[k].size(), static_cast<size_t>(bs) + 12) << "frame " << i << " packet " << k;
            }
        }
    }
    run = false;
    options.join();
}
