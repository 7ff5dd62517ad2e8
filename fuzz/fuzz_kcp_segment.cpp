// KCP segments. The first byte picks the mode and the engine settings.
// Raw mode: fuzzed datagrams, clock steps, sends and receives on one engine;
// the receive queue and buffer stay within the receive window, the
// acknowledgement list within two windows, every datagram out within the
// MTU, and a receive never writes past the size the peek reported.
// Pair mode (top bit set): two engines joined by a wire whose datagrams the
// input delivers, drops, repeats or reorders; what arrives is always a
// prefix of what was sent, message for message.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/segment_wire.h"
#include "system/inetkcp.h"

namespace {

using Side = fuzz::SegmentSide<ikcpcb>;

int out(const char* buf, int len, ikcpcb* kcp, void* user)
{
    FUZZ_CHECK(len > 0 && static_cast<uint32_t>(len) <= kcp->mtu);
    static_cast<Side*>(user)->carry(buf, len);
    return 0;
}

void setup(Side* s, uint8_t mode)
{
    s->engine = ikcp_create(0x11223344, s);
    ikcp_setoutput(s->engine, out);
    ikcp_setmtu(s->engine, 300);
    s->engine->stream = mode & 1;
    ikcp_nodelay(s->engine, (mode >> 1) & 1, 10, (mode & 4) ? 2 : 0, (mode >> 3) & 1);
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

struct KcpLink {
    static constexpr uint32_t kRawTick = 4;
    static constexpr uint32_t kPairTick = 8;
    static constexpr uint16_t kRawSendMax = 20000;

    Side* a = nullptr;
    Side* b = nullptr;
    bool pair = false;
    std::vector<std::string> sent, got;
    std::string stream_sent, stream_got;

    void input(Side& to, const std::string& d)
    {
        int rc = ikcp_input(to.engine, d.data(), static_cast<long>(d.size()));
        // the pair's datagrams are all genuine
        if (pair) FUZZ_CHECK(rc == 0);
    }
    void update(Side& s, uint32_t now) { ikcp_update(s.engine, now); }
    void raw_send(Side& s, const std::string& m) { ikcp_send(s.engine, m.data(), static_cast<int>(m.size())); }
    void raw_receive(Side& s, fuzz::Input&) { drain(s.engine, nullptr); }
    void check(const Side& s) { check_invariants(s.engine); }
    void send(Side& s, const std::string& m)
    {
        if (ikcp_send(s.engine, m.data(), static_cast<int>(m.size())) == 0) {
            sent.push_back(m);
            stream_sent += m;
        }
    }
    void received()
    {
        size_t before = got.size();
        drain(b->engine, &got);
        for (size_t i = before; i < got.size(); i++) stream_got += got[i];
        check_invariants(a->engine);
        check_invariants(b->engine);
        if (a->engine->stream) {
            FUZZ_CHECK(stream_got.size() <= stream_sent.size());
            FUZZ_CHECK(stream_sent.compare(0, stream_got.size(), stream_got) == 0);
        } else {
            FUZZ_CHECK(got.size() <= sent.size());
            for (size_t i = before; i < got.size(); i++) FUZZ_CHECK(got[i] == sent[i]);
        }
    }
};

void raw(fuzz::Input& in, uint8_t mode)
{
    Side a;
    setup(&a, mode);
    uint32_t now = in.u32();
    ikcp_update(a.engine, now);
    KcpLink link;
    fuzz::segment_raw(in, link, a, now);
    ikcp_release(a.engine);
}

void pair(fuzz::Input& in, uint8_t mode)
{
    Side a, b;
    setup(&a, mode);
    setup(&b, mode);
    KcpLink link;
    link.a = &a;
    link.b = &b;
    link.pair = true;
    fuzz::segment_pair(in, link, a, b, in.u32());
    ikcp_release(a.engine);
    ikcp_release(b.engine);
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
