// The KCP engine on the virtual-clock lossy link: 30 ms round trip, 5 % and
// 20 % loss each way, alone and with FEC (4,5) under it (every datagram the
// engine emits, data and acknowledgements alike, is coded before the link
// and decoded on the other side before ikcp_input). Two workloads:
//   bulk  - 2 MiB of 1000-byte messages, queued as fast as the engine takes
//           them (send queue kept at two send windows): delivered
//           throughput;
//   paced - one 100-byte message every 10 ms for 60 virtual seconds, like
//           control-channel input: message latency.
// Latency is virtual milliseconds from ikcp_send to ikcp_recv. Two engine
// settings: the defaults, and nodelay with a 10 ms interval, fast resend
// after 2 and no congestion window. The FEC rows keep the engine's MTU, so
// their datagrams on the link are 17 bytes longer (coded header and shard
// length). The coder sends a group's parity only after its fourth datagram
// and has no timer, so a datagram lost from an unfinished group is rebuilt
// only when later traffic finishes the group; where traffic stops while the
// engine waits out a timeout (default settings), such a rebuilt
// acknowledgement reaches the engine seconds late and counts as a round-trip
// sample. The figures are counters; the time column is only what the
// simulation cost.
#include "quicknet/FecTransmission.h"
#include "system/inetkcp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/lossy_link.h"

namespace {

using QuickNet::ProtocolPacket;

struct Side {
    ikcpcb* kcp;
    lossy::LossyLink* link;                       // this side's outgoing link
    std::unique_ptr<QuickNet::Transmission> fec;  // null: the engine alone
    uint32_t now = 0;                             // time of the current output
};

ProtocolPacket* packet_of(const void* bytes, size_t size)
{
    ProtocolPacket* p = new ProtocolPacket(static_cast<int>(size));
    p->push_tail(bytes, static_cast<int>(size));
    return p;
}

int out(const char* buf, int len, ikcpcb* kcp, void* user)
{
    Side* s = static_cast<Side*>(user);
    s->now = kcp->current;
    if (s->fec) s->fec->Output(packet_of(buf, static_cast<size_t>(len)));
    else s->link->send(buf, static_cast<size_t>(len), s->now);
    return 0;
}

void fec_out(ProtocolPacket* p, void* user)
{
    Side* s = static_cast<Side*>(user);
    s->link->send(p->data(), static_cast<size_t>(p->size()), s->now);
    delete p;
}

void fec_deliver(ProtocolPacket* p, void* user)
{
    Side* s = static_cast<Side*>(user);
    ikcp_input(s->kcp, reinterpret_cast<const char*>(p->data()), p->size());
    delete p;
}

// A datagram off the link into the receiving side.
void input(Side* to, const std::vector<uint8_t>& d)
{
    if (to->fec) to->fec->Input(packet_of(d.data(), d.size()));
    else ikcp_input(to->kcp, reinterpret_cast<const char*>(d.data()), static_cast<long>(d.size()));
}

struct Figures {
    double throughput_kib_s = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double virtual_s = 0;
    double timeouts_pct = 0;  // timeout resends per message sent
    double wire_ratio = 0;    // bytes on the link, both ways, per byte delivered
    double rebuilt = 0;       // datagrams FEC rebuilt, both ends
};

Figures run(double loss, bool fast, bool paced, bool fec, uint64_t seed)
{
    lossy::LinkOptions opt;
    opt.loss = loss;
    opt.delay_ms = 15;
    lossy::VirtualClock clock(1000);
    lossy::LossyPath path(opt, seed);
    Side a{ikcp_create(0x11223344, &a), &path.ab, nullptr};
    Side b{ikcp_create(0x11223344, &b), &path.ba, nullptr};
    for (Side* s : {&a, &b}) {
        ikcp_setoutput(s->kcp, out);
        ikcp_setmtu(s->kcp, 1300);
        ikcp_wndsize(s->kcp, 128, 128);
        if (fast) ikcp_nodelay(s->kcp, 1, 10, 2, 1);
        if (fec) {
            s->fec.reset(QuickNet::FecTransmission::Create());
            static_cast<QuickNet::FecTransmission*>(s->fec.get())->coder().select(4, 5, false);
            s->fec->output = fec_out;
            s->fec->deliver = fec_deliver;
            s->fec->user = s;
        }
    }
    const size_t msg = paced ? 100 : 1000;
    const size_t count = paced ? 6000 : (2u << 20) / 1000;
    std::vector<uint32_t> sent_at, latency;
    std::vector<char> payload(msg, 'p'), buf(64 * 1300);
    size_t received = 0, bytes = 0;
    uint32_t next_paced = clock.now();
    const uint32_t start = clock.now();
    while (received < count) {
        const uint32_t now = clock.now();
        while (sent_at.size() < count) {
            if (paced ? static_cast<int32_t>(now - next_paced) < 0 : ikcp_waitsnd(a.kcp) >= 256) break;
            uint32_t index = static_cast<uint32_t>(sent_at.size());
            std::memcpy(payload.data(), &index, sizeof(index));
            ikcp_send(a.kcp, payload.data(), static_cast<int>(msg));
            sent_at.push_back(now);
            next_paced += 10;
        }
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        std::vector<uint8_t> d;
        while (path.ab.receive(now, &d)) input(&b, d);
        while (path.ba.receive(now, &d)) input(&a, d);
        int n;
        while ((n = ikcp_recv(b.kcp, buf.data(), static_cast<int>(buf.size()))) >= 0) {
            uint32_t index;
            std::memcpy(&index, buf.data(), sizeof(index));
            latency.push_back(now - sent_at[index]);
            bytes += static_cast<size_t>(n);
            received++;
        }
        uint32_t next = std::min(ikcp_check(a.kcp, now), ikcp_check(b.kcp, now));
        if (paced && sent_at.size() < count && static_cast<int32_t>(next_paced - next) < 0) next = next_paced;
        uint32_t when;
        if (path.ab.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        if (path.ba.next_arrival(&when) && static_cast<int32_t>(when - next) < 0) next = when;
        clock.set(static_cast<int32_t>(next - now) > 0 ? next : now + 1);
    }
    Figures f;
    f.timeouts_pct = 100.0 * a.kcp->xmit / count;
    f.wire_ratio = static_cast<double>(path.ab.stats().bytes_sent + path.ba.stats().bytes_sent) / bytes;
    if (fec)
        f.rebuilt = a.fec->GetOption(QuickNet::FEC_OPTION_REBUILT) + b.fec->GetOption(QuickNet::FEC_OPTION_REBUILT);
    ikcp_release(a.kcp);
    ikcp_release(b.kcp);
    f.virtual_s = (clock.now() - start) / 1000.0;
    f.throughput_kib_s = bytes / 1024.0 / f.virtual_s;
    std::sort(latency.begin(), latency.end());
    f.median_ms = latency[latency.size() / 2];
    f.p99_ms = latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
    return f;
}

// args: loss in percent, fast settings (0/1), paced (0/1), FEC (4,5) under
// the engine (0/1)
void BM_KcpLossyLink(benchmark::State& state)
{
    const double loss = state.range(0) / 100.0;
    const bool fast = state.range(1) != 0;
    const bool paced = state.range(2) != 0;
    const bool fec = state.range(3) != 0;
    Figures f;
    for (auto _ : state) f = run(loss, fast, paced, fec, 42);
    state.counters["KiB_per_virtual_s"] = f.throughput_kib_s;
    state.counters["latency_median_ms"] = f.median_ms;
    state.counters["latency_p99_ms"] = f.p99_ms;
    state.counters["virtual_s"] = f.virtual_s;
    state.counters["timeout_resends_pct"] = f.timeouts_pct;
    state.counters["wire_bytes_per_byte"] = f.wire_ratio;
    state.counters["fec_rebuilt"] = f.rebuilt;
    state.SetLabel(std::string(fast ? "fast" : "default") + (paced ? " paced" : " bulk") +
                   (fec ? " fec(4,5)" : " alone"));
}

BENCHMARK(BM_KcpLossyLink)
    ->ArgNames({"loss_pct", "fast", "paced", "fec"})
    ->ArgsProduct({{5, 20}, {0, 1}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
