// The QuickNet server's datagram intake: framed datagrams (checked by
// ProtocolUdp::Decode) and session datagrams with fuzzed commands, convs
// and hids (some learned from the server's own answers) from three peers,
// into a SessionManager with a small backlog, between rounds at fuzzed
// clock steps (across the 32-bit wrap).
//
// Input: u32 start clock, then ops; op byte % 4:
//   0 raw datagram: peer (u8), length (u8), bytes
//   1 session datagram: peer (u8), cmd (u8 % 32), conv (u8 % 4), hid
//     (u8: below 0x80 the n-th hid the server handed out, else u32
//     follows), protocol (u8), payload (run8)
//   2 round: clock step (u16), flags (u8: bit 0 forced, bit 1 full)
//   3 take every queued event
// Checks: answers go only to the peer set and carry a session header;
// the backlog stays within its limit; sessions (with their engines) exist
// only after as many SYN2 datagrams; events 0 carry a 16-byte address, and
// a hid is announced once and closed only after it was announced.
#include <arpa/inet.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "quicknet/ProtocolUdp.h"
#include "quicknet/SessionManager.h"

using QuickNet::ProtocolPacket;
using QuickNet::ProtocolUdp;
using QuickNet::Session;
using QuickNet::SessionManager;

namespace {

const int kBacklogLimit = 6;
const uint32_t kConvs[4] = {1, 2, 0x12345678, 0xFFFFFFFF};

struct World {
    sockaddr_in peers[3];
    std::vector<uint32_t> hids;
    std::set<uint32_t> announced;
    int syn2 = 0;

    World()
    {
        for (int i = 0; i < 3; i++) {
            peers[i] = sockaddr_in{};
            peers[i].sin_family = AF_INET;
            peers[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peers[i].sin_port = htons((uint16_t)(40000 + i));
        }
    }

    static void Output(ProtocolPacket* packet, int endpoint, const sockaddr_in* address, void* user)
    {
        World* w = static_cast<World*>(user);
        FUZZ_CHECK(endpoint == 0);
        bool known = false;
        for (const sockaddr_in& p : w->peers)
            known = known || (p.sin_addr.s_addr == address->sin_addr.s_addr && p.sin_port == address->sin_port);
        FUZZ_CHECK(known);
        FUZZ_CHECK(packet->size() >= Session::HEADER_SIZE);
        if (packet->cmd == Session::CMD_SYN1_ANSWER && w->hids.size() < 0x80)
            w->hids.push_back(QuickNet::read_u32le(packet->data() + 4));
        delete packet;
    }
};

void TakeEvents(SessionManager& m, World& w)
{
    for (ProtocolPacket* e = m.PeekEvent(false); e != nullptr; e = m.PeekEvent(false)) {
        if (e->event == SessionManager::EVENT_NEW) {
            FUZZ_CHECK(e->size() == (int)sizeof(sockaddr_in));
            FUZZ_CHECK(w.announced.insert(e->wparam).second);
        } else if (e->event == SessionManager::EVENT_CLOSED) {
            FUZZ_CHECK(w.announced.erase(e->wparam) == 1);
        } else {
            FUZZ_CHECK(e->event == SessionManager::EVENT_MESSAGE);
            FUZZ_CHECK(w.announced.count(e->wparam) == 1);
        }
        delete e;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    World w;
    SessionManager m;
    m.SetOutput(World::Output, &w);
    m.SetTrace(&AsyncNet::Trace::Null);
    m.SetBacklogLimit(kBacklogLimit);
    m.SetBacklogTimeout(3000);
    m.SetPingTimeout(10000);
    m.SetFecFactory(QuickNet::FecTransmission::Create);
    uint32_t clock = in.u32();
    m.Update(clock, true, true);

    int ops = 0;
    while (!in.empty() && ops++ < 400) {
        uint8_t op = in.u8();
        const sockaddr_in* from = (op % 4) < 2 ? &w.peers[in.u8() % 3] : nullptr;
        switch (op % 4) {
        case 0: {
            std::string bytes = in.run8();
            ProtocolPacket* p = ProtocolUdp::Decode((const uint8_t*)bytes.data(), (int)bytes.size(), 0);
            if (p == nullptr) break;
            if (p->cmd == Session::CMD_SYN2) w.syn2++;
            m.PacketIn(p, 0, from);
            break;
        }
        case 1: {
            int cmd = in.u8() % 32;
            uint32_t conv = kConvs[in.u8() % 4];
            uint8_t pick = in.u8();
            uint32_t hid = pick < 0x80 ? (pick < w.hids.size() ? w.hids[pick] : pick) : in.u32();
            uint8_t protocol = in.u8();
            std::string payload = in.run8();
            ProtocolPacket* p = new ProtocolPacket((int)payload.size());
            if (!payload.empty()) p->push_tail(payload.data(), (int)payload.size());
            p->push_head_u32(hid);
            p->push_head_u32(conv);
            p->cmd = (uint8_t)cmd;
            p->protocol = protocol;
            if (cmd == Session::CMD_SYN2) w.syn2++;
            m.PacketIn(p, 0, from);
            break;
        }
        case 2: {
            clock += in.u16();
            uint8_t flags = in.u8();
            m.Update(clock, (flags & 1) != 0, (flags & 2) != 0);
            break;
        }
        default:
            TakeEvents(m, w);
            break;
        }
        FUZZ_CHECK(m.BacklogCount() <= kBacklogLimit);
        FUZZ_CHECK((int)m.Sessions().size() <= w.syn2);
        FUZZ_CHECK(m.SessionCount() == (int)m.Sessions().size() + m.BacklogCount());
    }
    TakeEvents(m, w);
    return 0;
}
