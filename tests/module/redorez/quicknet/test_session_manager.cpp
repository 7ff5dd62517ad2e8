// Session manager rounds across the 32-bit wrap of the millisecond clock:
// a round falls due by signed difference, so a half-open handshake still
// expires when the clock wraps between its SYN1 and the next round. And
// the socket a session answers through after its address change.
#include "quicknet/SessionManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using QuickNet::ProtocolPacket;
using QuickNet::Session;
using QuickNet::SessionManager;

namespace {

struct Sent {
    struct Packet {
        int cmd;
        int endpoint;
        int port;
        std::string payload;  // after conv and hid
        uint32_t hid;
    };
    std::vector<int> cmds;
    std::vector<Packet> packets;
    static void Output(ProtocolPacket* p, int endpoint, const sockaddr_in* to, void* user)
    {
        Sent* s = static_cast<Sent*>(user);
        s->cmds.push_back(p->cmd);
        s->packets.push_back({p->cmd, endpoint, ntohs(to->sin_port),
                              std::string((const char*)p->data() + 8, (size_t)p->size() - 8),
                              QuickNet::read_u32le(p->data() + 4)});
        delete p;
    }
    const Packet* last(int cmd) const
    {
        for (size_t i = packets.size(); i-- > 0;)
            if (packets[i].cmd == cmd) return &packets[i];
        return nullptr;
    }
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

ProtocolPacket* command(int cmd, uint32_t conv, uint32_t hid, const std::string& payload)
{
    ProtocolPacket* p = new ProtocolPacket((int)payload.size());
    if (!payload.empty()) p->push_tail(payload.data(), (int)payload.size());
    p->push_head_u32(hid);
    p->push_head_u32(conv);
    p->cmd = (uint8_t)cmd;
    return p;
}

ProtocolPacket* syn1(uint32_t conv)
{
    ProtocolPacket* p = new ProtocolPacket(0);
    p->push_head_u32(1);
    p->push_head_u32(conv);
    p->cmd = Session::CMD_SYN1;
    return p;
}

TEST(SessionManager, RoundsFallDueBySignedDifferenceAcrossTheWrap)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(40000);

    struct Case {
        uint32_t start;
    } cases[] = {{0xFFFFFF00u}, {0xFFFFFFF0u}, {0x7FFFFF00u}, {1000u}};
    for (const Case& c : cases) {
        Sent sent;
        SessionManager m;
        m.SetTrace(&AsyncNet::Trace::Null);
        m.SetOutput(Sent::Output, &sent);
        m.SetBacklogTimeout(100);
        m.Update(c.start, true, true);
        m.PacketIn(syn1(7), 0, &peer);
        ASSERT_EQ(m.BacklogCount(), 1) << c.start;
        EXPECT_TRUE(m.Sessions().empty());  // no engines before SYN2

        // not yet due: 10 ms on
        m.Update(c.start + 10, false, true);
        EXPECT_EQ(m.BacklogCount(), 1) << c.start;
        // due, past the backlog time-out, wherever the clock wrapped
        m.Update(c.start + 300, false, true);
        EXPECT_EQ(m.BacklogCount(), 0) << c.start;
        EXPECT_EQ(sent.cmds, (std::vector<int>{Session::CMD_SYN1_ANSWER, Session::CMD_CLOSE})) << c.start;
    }
}

}  // namespace

namespace {

// A server bound to several local addresses: a client that moves to
// another of them gets its answers, and the session's later traffic,
// from the socket its address change came in on.
TEST(SessionManager, AddressChangeAnswersThroughTheSocketItArrivedOn)
{
    Sent sent;
    SessionManager m;
    m.SetTrace(&AsyncNet::Trace::Null);
    m.SetOutput(Sent::Output, &sent);
    const uint32_t conv = 77;
    const sockaddr_in first = loopback(40001), moved = loopback(40002);
    m.Update(5000, true, true);

    m.PacketIn(command(Session::CMD_SYN1, conv, 1, ""), 0, &first);
    ASSERT_NE(sent.last(Session::CMD_SYN1_ANSWER), nullptr);
    uint32_t hid = sent.last(Session::CMD_SYN1_ANSWER)->hid;
    m.PacketIn(command(Session::CMD_SYN2, conv, hid, std::string(4, '\0')), 0, &first);
    const Sent::Packet* answer = sent.last(Session::CMD_SYN2_ANSWER);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->endpoint, 0);
    std::string token = answer->payload;
    ASSERT_EQ(token.size(), 32u);

    // a wrong token moves nothing
    m.PacketIn(command(Session::CMD_ADDRESS_CHANGE, conv, hid, std::string(32, 'A')), 1, &moved);
    m.Update(5100, false, true);
    EXPECT_EQ(sent.last(Session::CMD_ADDRESS_CHANGE_ACK), nullptr);

    m.PacketIn(command(Session::CMD_ADDRESS_CHANGE, conv, hid, token), 1, &moved);
    m.Update(5200, false, true);
    const Sent::Packet* ack = sent.last(Session::CMD_ADDRESS_CHANGE_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->endpoint, 1);
    EXPECT_EQ(ack->port, 40002);
    EXPECT_EQ(ack->payload, token);

    Session* s = m.Find(hid);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Send(Session::CHANNEL_RAW, "later", 5, 0));
    m.SendOutput(s);
    const Sent::Packet* data = sent.last(Session::CMD_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->endpoint, 1);
    EXPECT_EQ(data->port, 40002);
}

}  // namespace
