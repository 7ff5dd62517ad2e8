// itcp stream segments. The first byte picks the mode and the settings.
// Raw mode: fuzzed datagrams (any length, any header), clock steps, sends
// and reads on one established engine; readable bytes stay within the
// buffer, the announced window never goes negative while open, the send
// list covers the send buffer, and every datagram out fits the MTU.
// Pair mode (top bit set): two engines joined by a wire whose datagrams the
// input delivers, drops, repeats or reorders; the bytes read are always a
// prefix of the bytes written.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/inettcp.h"

namespace {

struct Side {
    itcpcb* tcp = nullptr;
    std::deque<std::string> wire;
};

int out(const char* buf, int len, itcpcb* tcp, void* user)
{
    Side* s = static_cast<Side*>(user);
    FUZZ_CHECK(len >= ITCP_HEADER_SIZE && static_cast<uint32_t>(len) <= tcp->mtu);
    s->wire.emplace_back(buf, static_cast<size_t>(len));
    if (s->wire.size() > 256) s->wire.pop_front();
    return 0;
}

void setup(Side* s, uint8_t mode, uint32_t now, uint32_t seq)
{
    s->tcp = itcp_create(0x11223344, s);
    s->tcp->output = out;
    itcp_setmtu(s->tcp, 300);
    if (mode & 1) itcp_setbuf(s->tcp, 2048);
    itcp_nodelay(s->tcp, (mode >> 1) & 3, (mode >> 3) & 1);
    s->tcp->state = TCP_ESTAB;
    s->tcp->current = s->tcp->lastrecv = s->tcp->lasttraffic = now;
    s->tcp->snd_una = s->tcp->snd_nxt = seq;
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

void raw(fuzz::Input& in, uint8_t mode)
{
    Side a;
    uint32_t now = in.u32();
    setup(&a, mode, now, in.u32());
    a.tcp->rcv_nxt = in.u32();
    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xa0) {
            std::string d = in.run(in.u16() % 2000);
            itcp_input(a.tcp, d.data(), static_cast<long>(d.size()));
        } else if (op < 0xd0) {
            now += (op & 0x3f) * 16u;
            itcp_update(a.tcp, now);
        } else if (op < 0xe0) {
            std::string m(in.u16() % 10000, 'm');
            itcp_send(a.tcp, m.data(), static_cast<long>(m.size()));
        } else {
            std::vector<char> buf(1 + in.u16() % 9000);
            long n = itcp_recv(a.tcp, buf.data(), static_cast<long>(buf.size()));
            FUZZ_CHECK(n <= static_cast<long>(buf.size()));
        }
        check_invariants(a.tcp);
        a.wire.clear();
    }
    itcp_release(a.tcp);
}

void pair(fuzz::Input& in, uint8_t mode)
{
    Side a, b;
    uint32_t now = in.u32();
    uint32_t seq_a = in.u32(), seq_b = in.u32();
    setup(&a, mode, now, seq_a);
    setup(&b, mode, now, seq_b);
    a.tcp->rcv_nxt = seq_b;
    b.tcp->rcv_nxt = seq_a;
    std::string sent, got;
    uint32_t counter = 0;
    std::vector<char> buf(4096);
    while (!in.empty()) {
        uint8_t op = in.u8();
        Side* from = (op & 1) ? &b : &a;
        Side* to = (from == &a) ? &b : &a;
        if (op < 0x60) {
            if (!from->wire.empty()) {
                size_t at = in.u8() % from->wire.size();
                std::string d = from->wire[at];
                itcp_input(to->tcp, d.data(), static_cast<long>(d.size()));
                if (op < 0x40) from->wire.erase(from->wire.begin() + static_cast<long>(at));
            }
        } else if (op < 0x80) {
            if (!from->wire.empty()) from->wire.erase(from->wire.begin() + in.u8() % from->wire.size());
        } else if (op < 0xc0) {
            now += (op & 0x3f) * 16u;
            itcp_update(a.tcp, now);
            itcp_update(b.tcp, now);
        } else {
            std::string m(in.u16() % 5000, '\0');
            for (auto& c : m) c = static_cast<char>(counter++ * 131u >> 3);
            long n = itcp_send(a.tcp, m.data(), static_cast<long>(m.size()));
            if (n > 0) sent.append(m, 0, static_cast<size_t>(n));
        }
        long n;
        while ((n = itcp_recv(b.tcp, buf.data(), static_cast<long>(buf.size()))) > 0)
            got.append(buf.data(), static_cast<size_t>(n));
        FUZZ_CHECK(got.size() <= sent.size());
        FUZZ_CHECK(sent.compare(0, got.size(), got) == 0);
        check_invariants(a.tcp);
        check_invariants(b.tcp);
    }
    itcp_release(a.tcp);
    itcp_release(b.tcp);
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
