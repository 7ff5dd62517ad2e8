// FrameUnit reassembly throughput (frames per second) for 1080p-sized frames
// split by FramePush (shards of 1024 bytes, 20 % parity), one data packet of
// each frame lost and rebuilt from the parity.
#include "source/FramePush.h"
#include "source/FrameUnit.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace LunaLight;

namespace {

void BM_FrameUnitOneLoss(benchmark::State& state)
{
    std::mt19937 rng(1080);
    std::string frame((size_t)state.range(0), '\0');
    for (auto& c : frame) c = (char)rng();
    memcpy(frame.data(), "\0\0\0\1", 4);
    FramePush push;
    push.push(frame.data(), (int)frame.size(), 0);
    std::vector<std::unique_ptr<RtpPacket>> sent;
    while (auto p = push.pop()) sent.push_back(std::move(p));
    const size_t lost = sent.size() / 3;  // a data packet in the first third
    std::string out(frame.size(), '\0');

    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<RtpPacket>> packets;
        for (size_t i = 0; i < sent.size(); i++)
            if (i != lost) packets.push_back(std::make_unique<RtpPacket>(*sent[i]));
        state.ResumeTiming();

        FrameUnit unit;
        for (auto& p : packets) unit.input_packet(std::move(p));
        int n = unit.read(-1, out.data());
        benchmark::DoNotOptimize(n);
        if (n != (int)frame.size()) state.SkipWithError("frame not rebuilt");
    }
    if (out != frame) state.SkipWithError("rebuilt frame differs");
    state.SetItemsProcessed(state.iterations());
    state.counters["packets"] = (double)sent.size();
}

// Typical 1080p H.264 sizes: a predicted frame, a large one, a key frame.
BENCHMARK(BM_FrameUnitOneLoss)->ArgName("bytes")->Arg(25000)->Arg(100000)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
