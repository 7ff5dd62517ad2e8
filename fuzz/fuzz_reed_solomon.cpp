// Reed-Solomon shapes: fuzzed data and parity counts (valid or not), group
// count, block size, block contents and lost blocks. Whenever every group
// keeps at least as many blocks as it has data blocks, decoding restores
// the data byte for byte; otherwise it reports -1 and leaves the lost
// blocks untouched. Also inverts fuzzed matrices in place.
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "module/rs.h"
#include "system/imembase.h"

namespace {

std::once_flag tables_once;

void check_shape(fuzz::Input& in)
{
    int ds = (int8_t)in.u8();
    int ps = (int8_t)in.u8();
    int groups = 1 + in.u8() % 3;
    int bs = 1 + in.u8() % 48;
    reed_solomon* rs = reed_solomon_new(ds, ps);
    if (rs == nullptr) {
        FUZZ_CHECK(ds < 1 || ps < 1 || ds + ps > 255);
        FUZZ_CHECK(reed_solomon_last_error() == 1);
        return;
    }
    FUZZ_CHECK(ds >= 1 && ps >= 1 && ds + ps <= 255);
    const int shards = ds + ps;
    const int n = shards * groups;
    std::vector<std::vector<unsigned char>> blocks((size_t)n, std::vector<unsigned char>((size_t)bs));
    std::vector<unsigned char*> table((size_t)n);
    for (int i = 0; i < n; ++i) table[(size_t)i] = blocks[(size_t)i].data();
    // data blocks of every group first, then their parity blocks
    for (int i = 0; i < ds * groups; ++i) {
        size_t got = 0;
        const uint8_t* p = in.take((size_t)bs, &got);
        if (got) std::memcpy(table[(size_t)i], p, got);
    }
    FUZZ_CHECK(reed_solomon_encode(rs, table.data(), n, bs) == 0);
    const std::vector<std::vector<unsigned char>> sent = blocks;

    std::vector<unsigned char> marks((size_t)n, 0);
    std::vector<int> lost_in_group((size_t)groups, 0);
    int losses = in.u8();
    for (int k = 0; k < losses; ++k) {
        int i = in.u16() % n;
        if (marks[(size_t)i]) continue;
        marks[(size_t)i] = 1;
        std::memset(table[(size_t)i], 0xA5, (size_t)bs);
        int group = i < ds * groups ? i / ds : (i - ds * groups) / ps;
        lost_in_group[(size_t)group]++;
    }
    int result = reed_solomon_decode(rs, table.data(), marks.data(), n, bs);
    bool enough = true;
    for (int g = 0; g < groups; ++g) enough = enough && lost_in_group[(size_t)g] <= ps;
    FUZZ_CHECK(result == (enough ? 0 : -1));
    for (int i = 0; i < ds * groups; ++i) {
        int g = i / ds;
        if (lost_in_group[(size_t)g] <= ps) FUZZ_CHECK(blocks[(size_t)i] == sent[(size_t)i]);
        else if (marks[(size_t)i]) FUZZ_CHECK(blocks[(size_t)i] == std::vector<unsigned char>((size_t)bs, 0xA5));
    }
    // a block the caller gives with a wrong count is refused, not overrun
    if (n > 1) FUZZ_CHECK(reed_solomon_encode(rs, table.data(), n - 1, bs) == -1 || (n - 1) % shards == 0);
    reed_solomon_free(rs);
}

void check_invert(fuzz::Input& in)
{
    int k = 1 + in.u8() % 16;
    std::vector<unsigned char> m((size_t)(k * k));
    for (auto& b : m) b = in.u8();
    std::vector<unsigned char> a = m;
    if (reed_solomon_invert(a.data(), k) != 0) return;
    // m x inverse = identity
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) {
            unsigned char sum = 0;
            for (int t = 0; t < k; ++t) sum ^= gf_mul_table[m[(size_t)(r * k + t)]][a[(size_t)(t * k + c)]];
            FUZZ_CHECK(sum == (r == c ? 1 : 0));
        }
    }
    int rmin = in.u8() % k, rmax = rmin + in.u8() % (k - rmin + 1);
    unsigned char* sub = reed_solomon_sub_matrix(m.data(), rmin, rmax, k, k);
    if (sub) {
        if (rmax > rmin) FUZZ_CHECK(std::memcmp(sub, m.data() + rmin * k, (size_t)((rmax - rmin) * k)) == 0);
        imem_free(sub);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    std::call_once(tables_once, reed_solomon_init_tables);
    fuzz::Input in(data, size);
    if (in.u8() & 1) check_invert(in);
    else check_shape(in);
    return 0;
}
