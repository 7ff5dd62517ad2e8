// Reed-Solomon encode and decode throughput at block size 1024, ours against
// ISA-L's ec_encode_data on the same blocks and the same Cauchy coefficients.
#include "module/rs.h"

#include <isa-l/erasure_code.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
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

}  // namespace

BENCHMARK_MAIN();
