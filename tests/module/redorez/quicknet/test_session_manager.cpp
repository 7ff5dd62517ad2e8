// Session manager rounds across the 32-bit wrap of the millisecond clock:
// a round falls due by signed difference, so a half-open handshake still
// expires when the clock wraps between its SYN1 and the next round.
#include "quicknet/SessionManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

using QuickNet::ProtocolPacket;
using QuickNet::Session;
using QuickNet::SessionManager;

namespace {

struct Sent {
    std::vector<int> cmds;
    static void Output(ProtocolPacket *p, int, const sockaddr_in *, void *user)
    {
        static_cast<Sent *>(user)->cmds.push_back(p->cmd);
        delete p;
    }
};

ProtocolPacket *syn1(uint32_t conv)
{
    ProtocolPacket *p = new ProtocolPacket(0);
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
    for (const Case &c : cases) {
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
