// Datagram framing: golden bytes from an independent Python model, crafted
// datagrams received over loopback (checksum, refused commands, short and
// empty ones), mask bytes, counters and the wake-able wait.
#include "quicknet/ProtocolUdp.h"

#include "common/peer.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using QuickNet::ProtocolPacket;
using QuickNet::ProtocolUdp;
using QuickNet::TransportUdp;
using QuickNet::UdpStatistics;

namespace {

// The interpreter and model script; each test appends a subcommand and its arguments.
const std::string kPeer =
    std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/quicknet/framing_peer.py ";

// Lowercase hex, two digits per byte, the form the model reads payloads in.
std::string hex(const uint8_t* p, int n)
{
    static const char* d = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < n; i++) {
        h += d[p[i] >> 4];
        h += d[p[i] & 15];
    }
    return h;
}

// The caller owns the packet; Send takes it over, so packets handed to Send are not freed here.
ProtocolPacket* packet_of(const std::string& payload, int cmd, int protocol, int key)
{
    auto* p = new ProtocolPacket((int)payload.size());
    p->push_tail(payload.data(), (int)payload.size());
    p->cmd = (uint8_t)cmd;
    p->protocol = (uint8_t)protocol;
    p->key = (uint8_t)key;
    return p;
}

std::vector<uint8_t> bytes_of(const ProtocolPacket* p)
{
    return std::vector<uint8_t>(p->data(), p->data() + p->size());
}

struct FrameCase {
    const char* name;
    int key, mask, cmd, protocol;
    std::string payload;
};

// Each case is sent as name:key:mask:cmd:protocol:hex, where the cmd byte is 0xA0 ORed with the
// low five bits, e.g. 0x45 gives 0x05 and the byte 0xA5; the encoded bytes must match the model,
// and decoding with the same mask must give back payload, cmd bits and protocol.
TEST(ProtocolUdpFraming, EncodeMatchesTheIndependentModelAndDecodesBack)
{
    const std::vector<FrameCase> cases = {
        {"empty", 0x01, 0x00, 17, 0, ""},
        {"session", 0x02, 0x00, 22, 0, std::string("\x10\x20\x30\x40\x01\x00\x00\x00", 8)},
        {"masked", 0xA7, 0xE0, 31, 0xFF, "payload with a mask byte"},
        // cmd above 31 keeps only its low five bits on the wire
        {"cmdwrap", 0xFF, 0x5C, 0x45, 0xEE, std::string(300, '\xAB')},
        {"zerokey", 0x00, 0x13, 0, 3, std::string("\x00\xff\x00\xff", 4)},
    };
    std::string args;
    for (const auto& c : cases)
        args += std::string(" ") + c.name + ":" + std::to_string(c.key) + ":" + std::to_string(c.mask) + ":" +
                std::to_string(0xA0 | (c.cmd & 0x1F)) + ":" + std::to_string(c.protocol) + ":" +
                hex((const uint8_t*)c.payload.data(), (int)c.payload.size());
    auto want = peer::named_fixtures(kPeer + "frame " + std::to_string(ProtocolUdp::SCRAMBLE_CONSTANT) + args);
    // The count check catches a model that did not run, since named_fixtures then returns fewer
    // entries.
    ASSERT_EQ(cases.size(), want.size()) << "python3 peer did not run";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ProtocolPacket> p(packet_of(c.payload, c.cmd, c.protocol, c.key));
        ASSERT_TRUE(ProtocolUdp::Encode(p.get(), (uint8_t)c.mask));
        EXPECT_EQ(want[c.name], bytes_of(p.get()));

        // error starts at 99 so DECODE_OK proves Decode set it.
        int error = 99;
        std::unique_ptr<ProtocolPacket> back(ProtocolUdp::Decode(p->data(), p->size(), (uint8_t)c.mask, &error));
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(ProtocolUdp::DECODE_OK, error);
        EXPECT_EQ(c.payload, std::string((const char*)back->data(), (size_t)back->size()));
        EXPECT_EQ(c.cmd & 0x1F, back->cmd);
        EXPECT_EQ(c.protocol, back->protocol);
        // The decoded key is the sent key XORed with the mask and SCRAMBLE_CONSTANT; for zerokey
        // that is 0 ^ 0x13 ^ SCRAMBLE_CONSTANT.
        EXPECT_EQ(c.key ^ c.mask ^ ProtocolUdp::SCRAMBLE_CONSTANT, back->key);
        EXPECT_GE(back->headroom(), QuickNet::QUICKNET_HEADROOM);
    }
}

// Each of the 256 keys encoded under mask 0 is refused under 0xE0 and accepted under 0, so a
// mismatched mask fails whatever the key.
TEST(ProtocolUdpFraming, MaskBytesMustAgreeForEveryKey)
{
    for (int key = 0; key < 256; key++) {
        SCOPED_TRACE(key);
        std::unique_ptr<ProtocolPacket> p(packet_of("abcdef", 17, 1, key));
        ASSERT_TRUE(ProtocolUdp::Encode(p.get(), 0));
        int error = 0;
        EXPECT_EQ(nullptr, ProtocolUdp::Decode(p->data(), p->size(), 0xE0, &error));
        EXPECT_NE(ProtocolUdp::DECODE_OK, error);
        std::unique_ptr<ProtocolPacket> same(ProtocolUdp::Decode(p->data(), p->size(), 0, &error));
        EXPECT_NE(nullptr, same);
    }
}

TEST(ProtocolUdpFraming, PacketWithoutHeadRoomIsRefusedAndReleased)
{
    ProtocolUdp udp;
    ASSERT_TRUE(udp.Open(0, "127.0.0.1"));
    struct sockaddr_in self;
    udp.LocalAddress((struct sockaddr*)&self);
    // The second argument leaves the packet too little head room, so Send refuses it and the sent
    // counter stays 0.
    auto* p = new ProtocolPacket(10, 3);
    p->push_tail("0123456789", 10);
    EXPECT_FALSE(udp.Send(p, (struct sockaddr*)&self));  // released inside (leak check)
    uint64_t counters[TransportUdp::COUNTER_COUNT];
    UdpStatistics st;
    udp.Statistics(&st);
    memcpy(counters, st.counters, sizeof(counters));
    EXPECT_EQ(0u, counters[TransportUdp::SENT_PACKETS]);
}

// Datagrams crafted by the Python model arrive over loopback: the good ones
// become packets, the others are refused (and still counted as received).
TEST(ProtocolUdpReceive, CraftedDatagramsOverLoopback)
{
    // Each mask runs a fresh endpoint; the six datagrams are read back in the order the model sent
    // them, and refused ones still count toward the received packets and bytes.
    for (int mask : {0x00, 0xE0}) {
        SCOPED_TRACE(mask);
        ProtocolUdp udp;
        udp.SetMaskByte((uint8_t)mask);
        ASSERT_TRUE(udp.Open(0, "127.0.0.1"));
        struct sockaddr_in local;
        udp.LocalAddress((struct sockaddr*)&local);
        int port = ntohs(local.sin_port);
        ASSERT_GT(port, 0);
        auto sent = peer::named_fixtures(kPeer + "send " + std::to_string(ProtocolUdp::SCRAMBLE_CONSTANT) + " " +
                                         std::to_string(mask) + " " + std::to_string(port));
        ASSERT_EQ(6u, sent.size()) << "python3 peer did not run";

        struct Want {
            const char* name;
            bool accepted;
            int cmd, protocol, size;
        };
        const Want order[] = {{"cmd5", true, 5, 3, 20},   {"cmd31", true, 31, 0xEE, 7}, {"badsum", false, 0, 0, 0},
                              {"badcmd", false, 0, 0, 0}, {"short", false, 0, 0, 0},    {"empty", true, 17, 0x7F, 0}};
        uint64_t bytes = 0;
        for (const Want& w : order) {
            SCOPED_TRACE(w.name);
            bytes += sent[w.name].size();
            udp.Wait(2000);  // the datagram is already there
            struct sockaddr_in from;
            std::unique_ptr<ProtocolPacket> p(udp.Recv((struct sockaddr*)&from));
            if (!w.accepted) {
                EXPECT_EQ(nullptr, p);
                continue;
            }
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(w.cmd, p->cmd);
            EXPECT_EQ(w.protocol, p->protocol);
            EXPECT_EQ(w.size, p->size());
            EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
        }
        UdpStatistics st;
        udp.Statistics(&st);
        EXPECT_EQ(6u, st.counters[TransportUdp::RECV_PACKETS]);
        EXPECT_EQ(bytes, st.counters[TransportUdp::RECV_BYTES]);
        // Wire bytes add a fixed 42 per datagram on top of the payload bytes.
        EXPECT_EQ(bytes + 6 * 42, st.counters[TransportUdp::RECV_WIRE_BYTES]);
        // A null source address is allowed, and with nothing queued Recv returns null.
        EXPECT_EQ(nullptr, udp.Recv(nullptr));  // nothing more waiting
    }
}

// The sender's clock; the test moves it.
uint32_t g_udpNow;
// Handed to SetClock so the rate checks can step time exactly.
uint32_t FakeUdpNow() { return g_udpNow; }

// Two endpoints on loopback: one 100-byte datagram adds 1, 100 and 142 on
// both sides; the rates follow once a second has passed, over the time
// since the last rates; reopening zeroes the counters.
TEST(ProtocolUdpReceive, CountersAndRates)
{
    // Only a runs on the fake clock, starting at 5000; b is bound without an address, so the
    // target is set to loopback explicitly.
    ProtocolUdp a, b;
    g_udpNow = 5000;
    a.SetClock(&FakeUdpNow);
    ASSERT_TRUE(a.Open(0, "127.0.0.1"));
    ASSERT_TRUE(b.Open(0, nullptr));
    EXPECT_TRUE(a.SetBuffers(16384, 16384));
    int snd = 0, rcv = 0;
    EXPECT_TRUE(a.GetBuffers(&snd, &rcv));
    // GetBuffers may report more than was asked for, hence a lower bound.
    EXPECT_GE(snd, 16384);
    struct sockaddr_in to;
    b.LocalAddress((struct sockaddr*)&to);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    ASSERT_TRUE(a.Send(packet_of(std::string(96, 'x'), 17, 1, 9), (struct sockaddr*)&to));
    b.Wait(2000);
    std::unique_ptr<ProtocolPacket> got(b.Recv(nullptr));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(std::string(96, 'x'), std::string((const char*)got->data(), 96));

    UdpStatistics sa, sb;
    a.Statistics(&sa);
    b.Statistics(&sb);
    EXPECT_EQ(1u, sa.counters[TransportUdp::SENT_PACKETS]);
    EXPECT_EQ(100u, sa.counters[TransportUdp::SENT_BYTES]);
    EXPECT_EQ(142u, sa.counters[TransportUdp::SENT_WIRE_BYTES]);
    EXPECT_EQ(1u, sb.counters[TransportUdp::RECV_PACKETS]);
    EXPECT_EQ(100u, sb.counters[TransportUdp::RECV_BYTES]);
    EXPECT_EQ(142u, sb.counters[TransportUdp::RECV_WIRE_BYTES]);
    EXPECT_EQ(0u, sa.reserved[0] | sa.reserved[1]);

    // At 999 ms the rates are still 0; at 1000 ms they equal the counts over one second, and after
    // the next send, 2000 ms later, 100/2=50 and 142/2=71.
    g_udpNow += 999;
    a.Statistics(&sa);
    EXPECT_EQ(0u, sa.rates[TransportUdp::SENT_BYTES]) << "no rates within the first second";
    g_udpNow += 1;
    a.Statistics(&sa);
    EXPECT_EQ(1u, sa.rates[TransportUdp::SENT_PACKETS]);
    EXPECT_EQ(100u, sa.rates[TransportUdp::SENT_BYTES]);
    EXPECT_EQ(142u, sa.rates[TransportUdp::SENT_WIRE_BYTES]);
    // the next datagram's 100 bytes over two seconds
    ASSERT_TRUE(a.Send(packet_of(std::string(96, 'x'), 17, 1, 9), (struct sockaddr*)&to));
    g_udpNow += 2000;
    a.Statistics(&sa);
    EXPECT_EQ(50u, sa.rates[TransportUdp::SENT_BYTES]);
    EXPECT_EQ(71u, sa.rates[TransportUdp::SENT_WIRE_BYTES]);

    // Reopening zeroes the counters, and after Close, Send fails.
    ASSERT_TRUE(a.Open(0, "127.0.0.1"));
    a.Statistics(&sa);
    EXPECT_EQ(0u, sa.counters[TransportUdp::SENT_PACKETS]);
    a.Close();
    EXPECT_FALSE(a.Send(packet_of("x", 17, 0, 0), (struct sockaddr*)&to));
}

TEST(ProtocolUdpReceive, WakeEndsAWait)
{
    ProtocolUdp udp;
    ASSERT_TRUE(udp.Open(0, "127.0.0.1"));
    udp.Wake();
    udp.Wait(60000);  // returns at once: the wake is pending
    // A wake ends the wait but is not a datagram, so Recv returns null.
    EXPECT_EQ(nullptr, udp.Recv(nullptr));
}

}  // namespace
