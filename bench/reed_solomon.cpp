// Reed-Solomon encode and decode throughput at block size 1024, ours against
// ISA-L's ec_encode_data on the same blocks and the same Cauchy coefficients;
// and the rebuild of whole video frames in the shapes the frame pusher cuts
// them into, ours (vector and portable kernel) beside ISA-L in one run.
#include "module/rs.h"
#include "source/FramePush.h"

#include <isa-l/erasure_code.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 1024;

struct Frame {
    int ds, ps;
    reed_solomon* rs;
    std::vector<std::vector<unsigned char>> store;
    std::vector<unsigned char*> blocks;
    std::vector<unsigned char> marks;

    Frame(int d, int p) : ds(d), ps(p), rs(nullptr), store(d + p), blocks(d + p), marks(d + p, 0)
    {
        static const bool tables = (reed_solomon_init_tables(), true);
        (void)tables;
        rs = reed_solomon_new(ds, ps);
        std::mt19937 rng(ds * 1000 + ps);
        for (int i = 0; i < ds + ps; i++) {
            store[i].resize(kBlock);
            for (auto& b : store[i]) b = (unsigned char)rng();
            blocks[i] = store[i].data();
        }
        reed_solomon_encode(rs, blocks.data(), ds + ps, kBlock);
    }
    ~Frame() { reed_solomon_free(rs); }
    // Lose ps data blocks spread over the frame: the hardest recovery.
    std::vector<int> lose_data()
    {
        std::vector<int> lost;
        for (int j = 0; j < ps; j++) lost.push_back(j * ds / ps);
        for (int i : lost) marks[i] = 1;
        return lost;
    }
};

void report(benchmark::State& state, int ds) { state.SetBytesProcessed(int64_t(state.iterations()) * ds * kBlock); }

void BM_ReedSolomonEncode(benchmark::State& state)
{
    Frame f((int)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        reed_solomon_encode(f.rs, f.blocks.data(), f.ds + f.ps, kBlock);
        benchmark::ClobberMemory();
    }
    report(state, f.ds);
}

void BM_IsalEncode(benchmark::State& state)
{
    Frame f((int)state.range(0), (int)state.range(1));
    std::vector<unsigned char> tables(32 * f.ds * f.ps);
    ec_init_tables(f.ds, f.ps, f.rs->parity, tables.data());
    std::vector<std::vector<unsigned char>> out(f.ps, std::vector<unsigned char>(kBlock));
    std::vector<unsigned char*> coding(f.ps);
    for (int j = 0; j < f.ps; j++) coding[j] = out[j].data();
    for (auto _ : state) {
        ec_encode_data(kBlock, f.ds, f.ps, tables.data(), f.blocks.data(), coding.data());
        benchmark::ClobberMemory();
    }
    for (int j = 0; j < f.ps; j++) {
        if (out[j] != f.store[f.ds + j]) state.SkipWithError("ISA-L parity differs from ours");
    }
    report(state, f.ds);
}

void BM_ReedSolomonDecode(benchmark::State& state)
{
    Frame f((int)state.range(0), (int)state.range(1));
    auto clean = f.store;
    f.lose_data();
    for (auto _ : state) {
        reed_solomon_decode(f.rs, f.blocks.data(), f.marks.data(), f.ds + f.ps, kBlock);
        benchmark::ClobberMemory();
    }
    if (f.store != clean) state.SkipWithError("decode did not restore the data");
    report(state, f.ds);
}

// ISA-L's usual recovery: invert the survivors' rows, then one table pass
// per lost block; the inversion is timed as it is in ours.
void BM_IsalDecode(benchmark::State& state)
{
    Frame f((int)state.range(0), (int)state.range(1));
    auto clean = f.store;
    std::vector<int> lost = f.lose_data();
    int ds = f.ds, nlost = (int)lost.size();
    std::vector<unsigned char> sub(ds * ds), inv(ds * ds), rows(nlost * ds), tables(32 * ds * nlost);
    std::vector<unsigned char*> inputs, outputs;
    std::vector<int> src_rows;
    for (int i = 0; i < ds + f.ps && (int)src_rows.size() < ds; i++) {
        if (!f.marks[i]) {
            src_rows.push_back(i);
            inputs.push_back(f.blocks[i]);
        }
    }
    for (int i : lost) outputs.push_back(f.blocks[i]);
    for (auto _ : state) {
        for (int r = 0; r < ds; r++) memcpy(&sub[r * ds], &f.rs->m[src_rows[r] * ds], ds);
        gf_invert_matrix(sub.data(), inv.data(), ds);
        for (int i = 0; i < nlost; i++) memcpy(&rows[i * ds], &inv[lost[i] * ds], ds);
        ec_init_tables(ds, nlost, rows.data(), tables.data());
        ec_encode_data(kBlock, ds, nlost, tables.data(), inputs.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    if (f.store != clean) state.SkipWithError("ISA-L did not restore the data");
    report(state, f.ds);
}

void Shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"data", "parity"});
    b->Args({10, 2})->Args({50, 10})->Args({200, 40});
}

BENCHMARK(BM_ReedSolomonEncode)->Apply(Shapes);
BENCHMARK(BM_IsalEncode)->Apply(Shapes);
BENCHMARK(BM_ReedSolomonDecode)->Apply(Shapes);
BENCHMARK(BM_IsalDecode)->Apply(Shapes);

// The coder's shape for a frame of `bytes`: data and parity packets and the
// block size, as the frame pusher picks them (default block and parity).
struct Shape {
    int ds = 0, ps = 0, bs = 0;
};

Shape frame_shape(int bytes)
{
    std::string frame((size_t)bytes, '\x5a');
    memcpy(frame.data(), "\0\0\0\1", 4);
    LunaLight::FramePush push;
    push.push(frame.data(), bytes, 0);
    Shape s;
    int packets = 0;
    while (auto p = push.pop()) {
        s.ds = p->count;
        s.bs = p->rtp.bs;
        packets++;
    }
    s.ps = packets - s.ds;
    return s;
}

double micros_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One frame rebuilt with `lost` data packets gone (spread over the frame):
// ours on the vector kernel, ours on the portable loop, and ISA-L's own
// arithmetic (ec_init_tables and ec_encode_data on the rows of the inverse),
// timed in turn on the same blocks in every iteration. ratio = ours / ISA-L.
// Ours includes its matrix work (it inverts only the lost x lost part);
// ISA-L's gf_invert_matrix of the whole survivors' matrix is timed once,
// apart (isal_invert_us): a dense cubic one, far slower than the whole of
// ours on these sizes, it would swamp the comparison.
void BM_FrameRebuild(benchmark::State& state)
{
    const Shape s = frame_shape((int)state.range(0));
    const int lost_count = (int)state.range(1), total = s.ds + s.ps;
    if (s.ps < lost_count) {
        state.SkipWithError("frame has too little parity");
        return;
    }
    reed_solomon* rs = reed_solomon_new(s.ds, s.ps);
    std::mt19937 rng(s.ds);
    std::vector<std::vector<unsigned char>> clean(total, std::vector<unsigned char>(s.bs));
    std::vector<unsigned char*> ptr(total);
    for (int i = 0; i < total; i++) {
        for (auto& b : clean[i]) b = (unsigned char)rng();
        ptr[i] = clean[i].data();
    }
    reed_solomon_encode(rs, ptr.data(), total, s.bs);
    auto work = clean;
    for (int i = 0; i < total; i++) ptr[i] = work[i].data();
    std::vector<unsigned char> marks(total, 0);
    std::vector<int> lost;
    for (int j = 0; j < lost_count; j++) lost.push_back(lost_count == 1 ? s.ds / 3 : j * s.ds / lost_count);
    for (int i : lost) marks[i] = 1;

    // ISA-L's side: the first ds survivors' rows of the encoding matrix
    std::vector<unsigned char> sub(s.ds * s.ds), inv(s.ds * s.ds), rows(lost_count * s.ds),
        tables(32 * s.ds * lost_count);
    std::vector<unsigned char*> inputs, outputs;
    std::vector<int> src_rows;
    for (int i = 0; i < total && (int)src_rows.size() < s.ds; i++) {
        if (!marks[i]) {
            src_rows.push_back(i);
            inputs.push_back(ptr[i]);
        }
    }
    for (int i : lost) outputs.push_back(ptr[i]);

    for (int r = 0; r < s.ds; r++) memcpy(&sub[r * s.ds], &rs->m[src_rows[r] * s.ds], s.ds);
    auto t0 = std::chrono::steady_clock::now();
    gf_invert_matrix(sub.data(), inv.data(), s.ds);
    const double isal_invert = micros_since(t0);

    const int kernel = reed_solomon_kernel();
    double ours = 0, portable = 0, isal = 0;
    bool same = true;
    for (auto _ : state) {
        for (int i : lost) memset(ptr[i], 0, s.bs);
        t0 = std::chrono::steady_clock::now();
        reed_solomon_decode(rs, ptr.data(), marks.data(), total, s.bs);
        ours += micros_since(t0);
        for (int i : lost) same = same && work[i] == clean[i];

        reed_solomon_set_kernel(RS_KERNEL_PORTABLE);
        for (int i : lost) memset(ptr[i], 0, s.bs);
        t0 = std::chrono::steady_clock::now();
        reed_solomon_decode(rs, ptr.data(), marks.data(), total, s.bs);
        portable += micros_since(t0);
        reed_solomon_set_kernel(kernel);
        for (int i : lost) same = same && work[i] == clean[i];

        for (int i : lost) memset(ptr[i], 0, s.bs);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < lost_count; i++) memcpy(&rows[i * s.ds], &inv[lost[i] * s.ds], s.ds);
        ec_init_tables(s.ds, lost_count, rows.data(), tables.data());
        ec_encode_data(s.bs, s.ds, lost_count, tables.data(), inputs.data(), outputs.data());
        isal += micros_since(t0);
        for (int i : lost) same = same && work[i] == clean[i];
        benchmark::ClobberMemory();
    }
    reed_solomon_free(rs);
    if (!same) state.SkipWithError("a rebuild differs from the sent blocks");
    const double n = (double)state.iterations();
    state.counters["data"] = s.ds;
    state.counters["parity"] = s.ps;
    state.counters["block"] = s.bs;
    state.counters["ours_us"] = ours / n;
    state.counters["portable_us"] = portable / n;
    state.counters["isal_us"] = isal / n;
    state.counters["isal_invert_us"] = isal_invert;
    state.counters["ratio"] = ours / isal;
}

// The frames of the rebuild goals: a key frame of 865 KB with 40 packets
// lost, and 100 / 200 / 600 KB frames with one.
BENCHMARK(BM_FrameRebuild)
    ->ArgNames({"bytes", "lost"})
    ->Args({865000, 40})
    ->Args({100000, 1})
    ->Args({200000, 1})
    ->Args({600000, 1});

}  // namespace

BENCHMARK_MAIN();
