// A QuickNet session's input (Session::Input) with every channel behind
// the FEC plug-in and the combinator: an established pair of sessions
// exchanges genuine traffic while fuzzed datagrams (any command, protocol,
// header and payload) reach one of them. Nothing may throw out of the
// session; Recv's size query bounds what it writes and every delivered
// message has a channel 0..3.
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "quicknet/ProtocolUdp.h"
#include "quicknet/Session.h"

using QuickNet::FecTransmission;
using QuickNet::ProtocolPacket;
using QuickNet::ProtocolUdp;
using QuickNet::Session;

namespace {

// Holds a client session `a` and a server session `b` on one shared clock `now`, with the fuzzed
// `setup` bits applied to both. Datagrams never touch a socket: `Carry` frames them and hands them
// straight to the other session's `Input`.
struct Pair {
    std::unique_ptr<Session> a{new Session(1, 2)};  // the client
    std::unique_ptr<Session> b;                     // the server, made at the first SYN1
    uint32_t now;
    int setup;

    Pair(uint32_t start, int flags) : now(start), setup(flags)
    {
        // The clock is set before options and `Connect`, so the client's first queued datagrams
        // carry the start time. The zeroed address is never used, because delivery goes through
        // `Deliver`.
        a->Update(now, true);
        Tune(*a);
        struct sockaddr_in to;
        memset(&to, 0, sizeof(to));
        a->Connect((struct sockaddr*)&to, now);
    }

    // Setup bits: 1 adds the FEC plug-in, 2 sets the local feature option to 3, 8 turns on both
    // nodelay options with a 10 ms interval, and 16 sets the buffer size to 1024. Bit 4 is left
    // for choosing the target. For example, setup 0x19 gives FEC, nodelay and the 1024 buffer.
    void Tune(Session& s)
    {
        if (setup & 1) s.SetPlugin(FecTransmission::Create);
        if (setup & 2) s.SetOption(Session::OPTION_FEATURE_LOCAL, 3);
        if (setup & 8) {
            s.SetOption(Session::OPTION_SESSION_NODELAY, 1);
            s.SetOption(Session::OPTION_KCP_NODELAY, 1);
            s.SetOption(Session::OPTION_KCP_INTERVAL, 10);
        }
        if (setup & 16) s.SetOption(Session::OPTION_TCP_BUFSIZE, 1024);
    }

    // Frames, unframes and hands over what `from` queued.
    void Carry(Session& from, bool to_b)
    {
        while (!from.output_queue.empty()) {
            ProtocolPacket* p = from.output_queue.front();
            from.output_queue.pop_front();
            // Each packet is encoded with mask 0 and decoded again, so every genuine datagram also
            // crosses the framing code. The first 8 bytes after decoding are conv and hid, which
            // is why at least 8 are required before they are popped.
            FUZZ_CHECK(ProtocolUdp::Encode(p, 0));
            ProtocolPacket* q = ProtocolUdp::Decode(p->data(), p->size(), 0);
            delete p;
            FUZZ_CHECK(q != nullptr && q->size() >= 8);
            q->conv = q->pop_head_u32();
            q->hid = q->pop_head_u32();
            Deliver(q, to_b);
        }
    }

    void Deliver(ProtocolPacket* p, bool to_b)
    {
        if (!to_b) {
            a->Input(p);
            return;
        }
        // The server exists only from the first SYN1 on; anything else addressed to it earlier is
        // deleted. It takes the SYN1's conv and gets the clock before `Accept`.
        if (b == nullptr) {
            if (p->cmd != Session::CMD_SYN1) {
                delete p;
                return;
            }
            b.reset(new Session(5 << 14 | 9, p->conv));
            b->Update(now, true);
            struct sockaddr_in from;
            memset(&from, 0, sizeof(from));
            b->Accept((struct sockaddr*)&from);
            Tune(*b);
        }
        b->Input(p);
    }

    // `b` can be created during `Carry(*a, true)`, so the second `if (b)` must be checked after
    // that call, not before it.
    void Step(uint32_t ms)
    {
        now += ms;
        a->Update(now, true);
        if (b) b->Update(now, true);
        Carry(*a, true);
        if (b) Carry(*b, false);
    }

    void Drain(Session& s, int size)
    {
        // The buffer is 16 bytes longer than `size` and filled with 0x5a. Any write past `size`
        // shows as a changed guard byte.
        std::string buf((size_t)size + 16, '\x5a');
        for (;;) {
            int next = s.Recv(nullptr, nullptr, 0);
            int channel = -1;
            int n = s.Recv(&channel, &buf[0], size);
            if (n == -1) {
                FUZZ_CHECK(next == -1);
                return;
            }
            // -2 means the next message is larger than `size`: for example, next 150 with size
            // 100. That message is fetched with `Peek(false)`, its length and channel (lparam) are
            // checked, and it is deleted.
            if (n == -2) {
                FUZZ_CHECK(next > size);
                ProtocolPacket* p = s.Peek(false);
                FUZZ_CHECK(p != nullptr && p->size() == next && p->lparam <= 3);
                delete p;
                continue;
            }
            FUZZ_CHECK(n == next && n <= size);
            FUZZ_CHECK(channel >= 0 && channel <= 3);
            for (size_t i = (size_t)size; i < buf.size(); i++) FUZZ_CHECK(buf[i] == '\x5a');
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    int setup = in.u8();
    Pair pair(in.u32(), setup);
    // At most 8 one-ms steps are taken, stopping once both sides are established. If no SYN1 got
    // through, `b` may still be null.
    for (int i = 0; i < 8 && !(pair.b && pair.b->state == Session::STATE_ESTABLISHED &&
                               pair.a->state == Session::STATE_ESTABLISHED);
         i++)
        pair.Step(1);
    // Bit 4 targets the client; otherwise the server, or the client when no server exists. `other`
    // is null only when the client is the target and no server was made.
    Session* target = (setup & 4) ? pair.a.get() : (pair.b ? pair.b.get() : pair.a.get());
    Session* other = target == pair.a.get() ? pair.b.get() : pair.a.get();

    while (!in.empty()) {
        uint8_t op = in.u8();
        // Op bit 0x20 replaces the target's own conv and hid with fuzzed ones, and bit 0x10 reads
        // a 16-bit-length payload.
        if (op < 0x40) {
            // a datagram from anyone: any command, protocol and payload
            auto cmd = (uint8_t)(in.u8() & ProtocolUdp::CMD_MASK);
            uint8_t protocol = in.u8();
            uint32_t conv = target->conv, hid = target->hid;
            if (op & 0x20) {
                conv = in.u32();
                hid = in.u32();
            }
            std::string payload = (op & 0x10) ? in.run16() : in.run8();
            auto* p = new ProtocolPacket((int)payload.size());
            p->push_tail(payload.data(), (int)payload.size());
            p->cmd = cmd;
            p->protocol = protocol;
            p->conv = conv;
            p->hid = hid;
            target->Input(p);  // an exception here ends the run
        } else if (op < 0x80) {
            // genuine traffic from the other end on a channel
            std::string s = (op & 0x10) ? in.run16() : in.run8();
            if (other != nullptr) other->Send(op & 3, s.data(), (int)s.size(), (op & 0x20) ? 8 : 0);
        } else if (op < 0xC0) {
            pair.Step(op & 0x20 ? in.u16() : in.u8());
        } else if (op < 0xF0) {
            pair.Drain(*target, in.u16() % 4096);
        } else if (op == 0xF0) {
            target->Ping();
        } else if (op == 0xF1) {
            target->Close();
        } else {
            // Option ids start at 4096 and take a signed 16-bit value.
            target->SetOption(4096 + in.u8(), (int16_t)in.u16());
        }
    }
    // A last step carries out anything still queued. The 65536-byte drain then takes every
    // remaining message whole.
    pair.Step(1);
    pair.Drain(*target, 65536);
    return 0;
}
