// KCP segments. The first byte picks the mode and the engine settings.
// Raw mode: fuzzed datagrams, clock steps, sends and receives on one engine;
// the receive queue and buffer stay within the receive window, the
// acknowledgement list within two windows, every datagram out within the
// MTU, and a receive never writes past the size the peek reported.
// Pair mode (top bit set): two engines joined by a wire whose datagrams the
// input delivers, drops, repeats or reorders; what arrives is always a
// prefix of what was sent, message for message.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/inetkcp.h"

namespace {

struct Side {
    ikcpcb* kcp = nullptr;
    std::deque<std::string> wire;  // datagrams on their way to the other side
};

int out(const char* buf, int len, ikcpcb* kcp, void* user)
{
    Side* s = static_cast<Side*>(user);
    FUZZ_CHECK(len > 0 && static_cast<uint32_t>(len) <= kcp->mtu);
    s->wire.emplace_back(buf, static_cast<size_t>(len));
    if (s->wire.size() > 256) s->wire.pop_front();
    return 0;
}

void setup(Side* s, uint8_t mode)
{
    s->kcp = ikcp_create(0x11223344, s);
    ikcp_setoutput(s->kcp, out);
    ikcp_setmtu(s->kcp, 300);
    s->kcp->stream = mode & 1;
    ikcp_nodelay(s->kcp, (mode >> 1) & 1, 10, (mode & 4) ? 2 : 0, (mode >> 3) & 1);
}

void check_invariants(const ikcpcb* kcp)
{
    FUZZ_CHECK(kcp->nrcv_que <= kcp->rcv_wnd);
    FUZZ_CHECK(kcp->nrcv_buf <= kcp->rcv_wnd);
    FUZZ_CHECK(kcp->ackcount <= 2 * kcp->rcv_wnd);
}

// Takes every complete message; a receive fills exactly what peek promised.
void drain(ikcpcb* kcp, std::vector<std::string>* got)
{
    for (;;) {
        int size = ikcp_peeksize(kcp);
        if (size < 0) return;
        std::vector<char> buf(static_cast<size_t>(size));
        if (size > 0) FUZZ_CHECK(ikcp_recv(kcp, buf.data(), size - 1) == -3);
        FUZZ_CHECK(ikcp_recv(kcp, buf.data(), size) == size);
        if (got) got->emplace_back(buf.data(), buf.size());
    }
}

void raw(fuzz::Input& in, uint8_t mode)
{
    Side a;
    setup(&a, mode);
    uint32_t now = in.u32();
    ikcp_update(a.kcp, now);
    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xa0) {
            std::string d = in.run(in.u16() % 2000);
            ikcp_input(a.kcp, d.data(), static_cast<long>(d.size()));
        } else if (op < 0xd0) {
            now += (op & 0x3f) * 4u;
            ikcp_update(a.kcp, now);
        } else if (op < 0xe0) {
            std::string m(in.u16() % 20000, 'm');
            ikcp_send(a.kcp, m.data(), static_cast<int>(m.size()));
        } else {
            drain(a.kcp, nullptr);
        }
        check_invariants(a.kcp);
        a.wire.clear();
    }
    ikcp_release(a.kcp);
}

void pair(fuzz::Input& in, uint8_t mode)
{
    Side a, b;
    setup(&a, mode);
    setup(&b, mode);
    uint32_t now = in.u32();
    std::vector<std::string> sent, got;
    std::string stream_sent, stream_got;
    uint32_t counter = 0;
    while (!in.empty()) {
        uint8_t op = in.u8();
        Side* from = (op & 1) ? &b : &a;
        Side* to = (from == &a) ? &b : &a;
        if (op < 0x60) {
            if (!from->wire.empty()) {
                size_t at = in.u8() % from->wire.size();
                std::string d = from->wire[at];
                if (op < 0x40) {
                    FUZZ_CHECK(ikcp_input(to->kcp, d.data(), static_cast<long>(d.size())) == 0);
                    from->wire.erase(from->wire.begin() + static_cast<long>(at));
                } else {
                    // a repeat, left in place for later
                    FUZZ_CHECK(ikcp_input(to->kcp, d.data(), static_cast<long>(d.size())) == 0);
                }
            }
        } else if (op < 0x80) {
            if (!from->wire.empty()) from->wire.erase(from->wire.begin() + in.u8() % from->wire.size());
        } else if (op < 0xc0) {
            now += (op & 0x3f) * 8u;
            ikcp_update(a.kcp, now);
            ikcp_update(b.kcp, now);
        } else {
            std::string m(in.u16() % 5000, '\0');
            for (auto& c : m) c = static_cast<char>(counter++ * 131u >> 3);
            if (ikcp_send(a.kcp, m.data(), static_cast<int>(m.size())) == 0) {
                sent.push_back(m);
                stream_sent += m;
            }
        }
        size_t before = got.size();
        drain(b.kcp, &got);
        for (size_t i = before; i < got.size(); i++) stream_got += got[i];
        check_invariants(a.kcp);
        check_invariants(b.kcp);
        if (a.kcp->stream) {
            FUZZ_CHECK(stream_got.size() <= stream_sent.size());
            FUZZ_CHECK(stream_sent.compare(0, stream_got.size(), stream_got) == 0);
        } else {
            FUZZ_CHECK(got.size() <= sent.size());
            for (size_t i = before; i < got.size(); i++) FUZZ_CHECK(got[i] == sent[i]);
        }
    }
    ikcp_release(a.kcp);
    ikcp_release(b.kcp);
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
