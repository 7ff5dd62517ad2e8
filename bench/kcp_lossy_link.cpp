// The KCP engine alone on the virtual-clock lossy link: 30 ms round trip,
// 5 % and 20 % loss each way. Two workloads:
//   bulk  - 2 MiB of 1000-byte messages, queued as fast as the engine takes
//           them (send queue kept at two send windows): delivered
//           throughput;
//   paced - one 100-byte message every 10 ms for 60 virtual seconds, like
//           control-channel input: message latency.
// Latency is virtual milliseconds from ikcp_send to ikcp_recv. Two engine
// settings: the defaults, and nodelay with a 10 ms interval, fast resend
// after 2 and no congestion window. The figures are counters; the time
// column is only what the simulation cost.
#include "system/inetkcp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/lossy_link.h"

namespace {

struct Side {
    ikcpcb* kcp;
    lossy::LossyLink* link;
};

int out(const char* buf, int len, ikcpcb* kcp, void* user)
{
    Side* s = static_cast<Side*>(user);
    s->link->send(buf, static_cast<size_t>(len), kcp->current);
    return 0;
}

struct Figures {
    double throughput_kib_s = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double virtual_s = 0;
    double timeouts_pct = 0;  // timeout resends per message sent
};

Figures run(double loss, bool fast, bool paced, uint64_t seed)
{
    lossy::LinkOptions opt;
    opt.loss = loss;
    opt.delay_ms = 15;
    lossy::VirtualClock clock(1000);
    lossy::LossyPath path(opt, seed);
    Side a{ikcp_create(0x11223344, &a), &path.ab};
    Side b{ikcp_create(0x11223344, &b), &path.ba};
    for (Side* s : {&a, &b}) {
        ikcp_setoutput(s->kcp, out);
        ikcp_setmtu(s->kcp, 1300);
        ikcp_wndsize(s->kcp, 128, 128);
        if (fast) ikcp_nodelay(s->kcp, 1, 10, 2, 1);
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
        while (path.ab.receive(now, &d)) ikcp_input(b.kcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size()));
        while (path.ba.receive(now, &d)) ikcp_input(a.kcp, reinterpret_cast<char*>(d.data()), static_cast<long>(d.size()));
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
    ikcp_release(a.kcp);
    ikcp_release(b.kcp);
    f.virtual_s = (clock.now() - start) / 1000.0;
    f.throughput_kib_s = bytes / 1024.0 / f.virtual_s;
    std::sort(latency.begin(), latency.end());
    f.median_ms = latency[latency.size() / 2];
    f.p99_ms = latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
    return f;
}

// args: loss in percent, fast settings (0/1), paced (0/1)
void BM_KcpLossyLink(benchmark::State& state)
{
    const double loss = state.range(0) / 100.0;
    const bool fast = state.range(1) != 0;
    const bool paced = state.range(2) != 0;
    Figures f;
    for (auto _ : state) f = run(loss, fast, paced, 42);
    state.counters["KiB_per_virtual_s"] = f.throughput_kib_s;
    state.counters["latency_median_ms"] = f.median_ms;
    state.counters["latency_p99_ms"] = f.p99_ms;
    state.counters["virtual_s"] = f.virtual_s;
    state.counters["timeout_resends_pct"] = f.timeouts_pct;
    state.SetLabel(std::string(fast ? "fast" : "default") + (paced ? " paced" : " bulk"));
}

BENCHMARK(BM_KcpLossyLink)
    ->ArgNames({"loss_pct", "fast", "paced"})
    ->ArgsProduct({{5, 20}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
