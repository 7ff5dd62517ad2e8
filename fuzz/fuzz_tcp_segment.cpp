// itcp stream segments. The first byte picks the mode and the settings.
// Raw mode: fuzzed datagrams (any length, any header), clock steps, sends
// and reads on one established engine; readable bytes stay within the
// buffer, the announced window never goes negative while open, the send
// list covers the send buffer, and every datagram out fits the MTU.
// Pair mode (top bit set): two engines joined by a wire whose datagrams the
// input delivers, drops, repeats or reorders; the bytes read are always a
// prefix of the bytes written.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/segment_wire.h"
#include "system/inettcp.h"

namespace {

using Side = fuzz::SegmentSide<itcpcb>;

int out(const char* buf, int len, itcpcb* tcp, void* user)
{
    FUZZ_CHECK(len >= ITCP_HEADER_SIZE && static_cast<uint32_t>(len) <= tcp->mtu);
    static_cast<Side*>(user)->carry(buf, len);
    return 0;
}

void setup(Side* s, uint8_t mode, uint32_t now, uint32_t seq)
{
    s->engine = itcp_create(0x11223344, s);
    s->engine->output = out;
    itcp_setmtu(s->engine, 300);
    if (mode & 1) itcp_setbuf(s->engine, 2048);
    itcp_nodelay(s->engine, (mode >> 1) & 3, (mode >> 3) & 1);
    s->engine->state = TCP_ESTAB;
    s->engine->current = s->engine->lastrecv = s->engine->lasttraffic = now;
    s->engine->snd_una = s->engine->snd_nxt = seq;
}

void check_invariants(const itcpcb* tcp)
{
    FUZZ_CHECK(tcp->rlen >= 0 && tcp->rlen <= tcp->bufsize);
    FUZZ_CHECK(tcp->slen >= 0 && tcp->slen <= tcp->bufsize);
    if (tcp->state == ITCP_CLOSED) return;
    FUZZ_CHECK(tcp->rcv_wnd >= 0);
    long covered = 0;
    uint32_t seq = tcp->snd_una;
    for (const ILISTHEAD* p = tcp->slist.next; p != &tcp->slist; p = p->next) {
        const itcpseg* seg = ILIST_ENTRY(p, const itcpseg, head);
        FUZZ_CHECK(seg->seq == seq);
        seq += seg->len;
        covered += seg->len;
    }
    FUZZ_CHECK(covered == tcp->slen);
    FUZZ_CHECK(static_cast<int32_t>(tcp->snd_nxt - tcp->snd_una) >= 0);
    FUZZ_CHECK(static_cast<long>(tcp->snd_nxt - tcp->snd_una) <= tcp->slen);
}

struct TcpLink {
    static constexpr uint32_t kRawTick = 16;
    static constexpr uint32_t kPairTick = 16;
    static constexpr uint16_t kRawSendMax = 10000;

    Side* a = nullptr;
    Side* b = nullptr;
    std::string sent, got;
    std::vector<char> buf = std::vector<char>(4096);

    void input(Side& to, const std::string& d) { itcp_input(to.engine, d.data(), static_cast<long>(d.size())); }
    void update(Side& s, uint32_t now) { itcp_update(s.engine, now); }
    void raw_send(Side& s, const std::string& m) { itcp_send(s.engine, m.data(), static_cast<long>(m.size())); }
    void raw_receive(Side& s, fuzz::Input& in)
    {
        std::vector<char> into(1 + in.u16() % 9000);
        long n = itcp_recv(s.engine, into.data(), static_cast<long>(into.size()));
        FUZZ_CHECK(n <= static_cast<long>(into.size()));
    }
    void check(const Side& s) { check_invariants(s.engine); }
    void send(Side& s, const std::string& m)
    {
        long n = itcp_send(s.engine, m.data(), static_cast<long>(m.size()));
        if (n > 0) sent.append(m, 0, static_cast<size_t>(n));
    }
    void received()
    {
        long n;
        while ((n = itcp_recv(b->engine, buf.data(), static_cast<long>(buf.size()))) > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        FUZZ_CHECK(got.size() <= sent.size());
        FUZZ_CHECK(sent.compare(0, got.size(), got) == 0);
        check_invariants(a->engine);
        check_invariants(b->engine);
    }
};

void raw(fuzz::Input& in, uint8_t mode)
{
    Side a;
    uint32_t now = in.u32();
    setup(&a, mode, now, in.u32());
    a.engine->rcv_nxt = in.u32();
    TcpLink link;
    fuzz::segment_raw(in, link, a, now);
    itcp_release(a.engine);
}

void pair(fuzz::Input& in, uint8_t mode)
{
    Side a, b;
    uint32_t now = in.u32();
    uint32_t seq_a = in.u32(), seq_b = in.u32();
    setup(&a, mode, now, seq_a);
    setup(&b, mode, now, seq_b);
    a.engine->rcv_nxt = seq_b;
    b.engine->rcv_nxt = seq_a;
    TcpLink link;
    link.a = &a;
    link.b = &b;
    fuzz::segment_pair(in, link, a, b, now);
    itcp_release(a.engine);
    itcp_release(b.engine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    uint8_t mode = in.u8();
    if (mode & 0x80) pair(in, mode);
    else raw(in, mode);
    return 0;
}
