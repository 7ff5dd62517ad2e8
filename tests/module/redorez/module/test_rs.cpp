// Reed-Solomon erasure code: field tables, coder construction, parity against
// an independent Cauchy coder (Debian's libjerasure), every erasure pattern.
#include "module/rs.h"

#include "system/imembase.h"

#include <jerasure.h>
#include <cauchy.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Owns one reed_solomon for a test's scope; reed_solomon_free is also called when construction was
// refused, which NewChecksCounts shows is accepted for null.
struct Coder {
    reed_solomon* rs;
    Coder(int ds, int ps) : rs(reed_solomon_new(ds, ps)) {}
    ~Coder() { reed_solomon_free(rs); }
};

// Blocks of one or more groups in the coder's layout (all data, then all parity).
struct Blocks {
    // store owns the bytes; ptr holds one pointer per block into store, in the shape the coder
    // calls take.
    std::vector<std::vector<unsigned char>> store;
    std::vector<unsigned char*> ptr;
    // Each block is filled from rng, so with a fixed seed every run sees the same bytes, and later
    // draws depend on how many blocks came before.
    Blocks(int n, int size, std::mt19937& rng) : store(n), ptr(n)
    {
        for (int i = 0; i < n; i++) {
            store[i].resize(size);
            for (auto& b : store[i]) b = (unsigned char)rng();
            ptr[i] = store[i].data();
        }
    }
    // Rebuilds ptr to point into this copy's own store. A copied ptr would still point into the
    // source, and damaging a working copy would then damage the clean blocks it is checked
    // against.
    Blocks(const Blocks& o) : store(o.store), ptr(o.store.size())
    {
        for (size_t i = 0; i < store.size(); i++) ptr[i] = store[i].data();
    }
};

// Carry-less multiply reduced by 0x11D, bit by bit: an independent check of the tables.
unsigned slow_mul(unsigned a, unsigned b)
{
    // Shift-and-add over GF(2): a bit leaving the top of a byte is folded back with 0x11d. For
    // example, in slow_mul(0x80, 2) a becomes 0x100 and is reduced to 0x1d; the next bit of b adds
    // it, giving 0x1d, the value checked for gf_exp[8].
    unsigned r = 0;
    while (b) {
        if (b & 1) r ^= a;
        b >>= 1;
        a <<= 1;
        if (a & 0x100) a ^= 0x11d;
    }
    return r;
}

class ReedSolomonTest : public ::testing::Test {
protected:
    // Builds the field tables once for the suite, since several tests read gf_exp, gf_log,
    // gf_inverse and gf_mul_table without making a coder first.
    static void SetUpTestSuite() { reed_solomon_init_tables(); }
};

TEST_F(ReedSolomonTest, TablesAreTheFieldOver0x11D)
{
    // The log of zero reads 255, outside the 0 to 254 range the loop checks; gf_exp[8] is 2^8
    // reduced by 0x11d.
    EXPECT_EQ(gf_log[0], 255);
    EXPECT_EQ(gf_exp[8], 0x1d);
    // exp repeats with period 255 into its second half, and log undoes exp for every exponent 0 to
    // 254.
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(gf_exp[i], gf_exp[i + 255]);
        EXPECT_EQ(gf_log[gf_exp[i]], i);
    }
    EXPECT_EQ(gf_inverse[0], 0);
    // Every product in the 256 by 256 table is checked against slow_mul; ASSERT stops at the first
    // wrong entry instead of reporting thousands.
    for (unsigned a = 0; a < 256; a++) {
        if (a) {
            EXPECT_EQ(slow_mul(a, gf_inverse[a]), 1u) << a;
        }
        for (unsigned b = 0; b < 256; b++) {
            ASSERT_EQ(gf_mul_table[a][b], slow_mul(a, b)) << a << "x" << b;
        }
    }
}

TEST_F(ReedSolomonTest, NewChecksCounts)
{
    struct Case {
        int ds, ps;
        bool ok;
    } cases[] = {
        {1, 1, true},  {200, 55, true},  {254, 1, true}, {0, 1, false},
        {1, 0, false}, {200, 56, false}, {-3, 2, false}, {5, -1, false},
    };
    // Accepted sums go up to 255 (200 + 55, 254 + 1), and 256 is refused (200 + 56), as is any
    // count of zero or below. reed_solomon_last_error reads 0 after each success and 1 after each
    // refusal.
    for (const auto& c : cases) {
        reed_solomon* rs = reed_solomon_new(c.ds, c.ps);
        EXPECT_EQ(rs != nullptr, c.ok) << c.ds << "+" << c.ps;
        EXPECT_EQ(reed_solomon_last_error(), c.ok ? 0 : 1) << c.ds << "+" << c.ps;
        if (rs) {
            // shards is data plus parity for one group; m is read row-major with ds bytes per row.
            EXPECT_EQ(rs->shards, c.ds + c.ps);
            // systematic: the top of the encoding matrix is the identity
            for (int r = 0; r < c.ds; r++)
                for (int k = 0; k < c.ds; k++) ASSERT_EQ(rs->m[r * c.ds + k], r == k ? 1 : 0);
        }
        reed_solomon_free(rs);
    }
    // reed_solomon_free accepts null.
    reed_solomon_free(nullptr);
}

TEST_F(ReedSolomonTest, ParityEqualsJerasureCauchyCoder)
{
    std::mt19937 rng(7);
    struct Case {
        int ds, ps, size;
    } cases[] = {
        {1, 1, 1024},  {3, 1, 1024},   {5, 2, 37},     {10, 2, 1024},
        {10, 4, 1000}, {50, 10, 1024}, {200, 40, 256}, {200, 55, 64},
    };
    for (const auto& c : cases) {
        Coder coder(c.ds, c.ps);
        ASSERT_NE(coder.rs, nullptr);
        Blocks ours(c.ds + c.ps, c.size, rng);
        // Encode reads data blocks 0 to ds - 1 and overwrites the random bytes in blocks ds onward
        // with parity.
        ASSERT_EQ(reed_solomon_encode(coder.rs, ours.ptr.data(), c.ds + c.ps, c.size), 0);

        // Jerasure's Cauchy matrix with w = 8 gives the reference parity. The test requires ours
        // to match it byte for byte for every shape up to 200 + 55 and for odd sizes such as 37.
        int* matrix = cauchy_original_coding_matrix(c.ds, c.ps, 8);
        ASSERT_NE(matrix, nullptr);
        std::vector<std::vector<char>> coding(c.ps, std::vector<char>(c.size));
        std::vector<char*> data_ptrs(c.ds), coding_ptrs(c.ps);
        // Jerasure reads our own data blocks, so both coders see exactly the same input.
        for (int i = 0; i < c.ds; i++) data_ptrs[i] = (char*)ours.ptr[i];
        for (int j = 0; j < c.ps; j++) coding_ptrs[j] = coding[j].data();
        jerasure_matrix_encode(c.ds, c.ps, 8, matrix, data_ptrs.data(), coding_ptrs.data(), c.size);
        // jerasure allocates its matrix with malloc
        free(matrix);

        for (int j = 0; j < c.ps; j++) {
            ASSERT_EQ(0, memcmp(coding[j].data(), ours.ptr[c.ds + j], c.size))
                << c.ds << "+" << c.ps << " parity " << j;
        }
    }
}

// Loses the blocks of `lost` (filled with junk), decodes, and checks the data.
void check_pattern(reed_solomon* rs, const Blocks& clean, const std::vector<int>& lost, int size)
{
    // One group only: total is the coder's data plus parity count.
    int total = rs->shards;
    // Working copy, so clean stays the reference; lost blocks get 0xEE, which a decode that
    // skipped them would leave behind.
    Blocks work = clean;
    std::vector<unsigned char> marks(total, 0);
    for (int i : lost) {
        marks[i] = 1;
        memset(work.ptr[i], 0xEE, size);
    }
    // marks[i] is 1 for each lost block and 0 otherwise; decode must return 0 for any loss of at
    // most ps blocks.
    ASSERT_EQ(reed_solomon_decode(rs, work.ptr.data(), marks.data(), total, size), 0);
    for (int i = 0; i < rs->data_shards; i++) ASSERT_EQ(work.store[i], clean.store[i]) << "data block " << i;
    // lost parity is not rebuilt: its buffer is left as it was
    for (int i = rs->data_shards; i < total; i++)
        if (marks[i]) {
            ASSERT_EQ(work.store[i], std::vector<unsigned char>(size, 0xEE));
        }
}

TEST_F(ReedSolomonTest, EveryErasurePatternUpToParityCountIsRestored)
{
    std::mt19937 rng(11);
    const int size = 61;
    // Every subset of at most ps lost blocks, the empty one included, for every ds 1 to 6 and ps 1
    // to 3. For 2 + 1 the masks run 0, 1, 2 and 4, and the widest coder, 6 + 3, walks 512 masks.
    for (int ds = 1; ds <= 6; ds++) {
        for (int ps = 1; ps <= 3; ps++) {
            Coder coder(ds, ps);
            int total = ds + ps;
            Blocks clean(total, size, rng);
            ASSERT_EQ(reed_solomon_encode(coder.rs, clean.ptr.data(), total, size), 0);
            for (unsigned mask = 0; mask < (1u << total); mask++) {
                if (__builtin_popcount(mask) > ps) continue;
                std::vector<int> lost;
                for (int i = 0; i < total; i++)
                    if (mask & (1u << i)) lost.push_back(i);
                SCOPED_TRACE(testing::Message() << ds << "+" << ps << " mask " << mask);
                check_pattern(coder.rs, clean, lost, size);
            }
        }
    }
}

TEST_F(ReedSolomonTest, RandomErasuresOfLargestCoder)
{
    std::mt19937 rng(13);
    const int ds = 200, ps = 55, size = 128;
    Coder coder(ds, ps);
    Blocks clean(ds + ps, size, rng);
    ASSERT_EQ(reed_solomon_encode(coder.rs, clean.ptr.data(), ds + ps, size), 0);
    std::vector<int> order(ds + ps);
    for (int i = 0; i < ds + ps; i++) order[i] = i;
    for (int round = 0; round < 12; round++) {
        std::shuffle(order.begin(), order.end(), rng);
        // Round 0 loses exactly ps blocks, the most a group can lose; the other rounds lose 1 to
        // ps. The shuffled order mixes data and parity among the lost blocks.
        int n = (round == 0) ? ps : 1 + (int)(rng() % ps);
        SCOPED_TRACE(testing::Message() << "round " << round << " lost " << n);
        check_pattern(coder.rs, clean, std::vector<int>(order.begin(), order.begin() + n), size);
    }
}

TEST_F(ReedSolomonTest, TooFewSurvivorsFailAndLeaveBuffersAlone)
{
    std::mt19937 rng(17);
    const int ds = 5, ps = 2, size = 40;
    Coder coder(ds, ps);
    Blocks clean(ds + ps, size, rng);
    reed_solomon_encode(coder.rs, clean.ptr.data(), ds + ps, size);
    // ps + 1 data blocks lost; and two data plus one parity lost
    std::vector<std::vector<int>> patterns = {{0, 2, 4}, {1, 3, 5}};
    for (const auto& lost : patterns) {
        Blocks work = clean;
        std::vector<unsigned char> marks(ds + ps, 0);
        for (int i : lost) {
            marks[i] = 1;
            memset(work.ptr[i], 0x5A, size);
        }
        // Three blocks are lost against two parity: {0, 2, 4} are all data, and {1, 3, 5} is two
        // data plus the first parity block, index 5 since ds is 5. Decode returns -1, and every
        // lost buffer still holds its 0x5A fill.
        EXPECT_EQ(reed_solomon_decode(coder.rs, work.ptr.data(), marks.data(), ds + ps, size), -1);
        for (int i : lost) EXPECT_EQ(work.store[i], std::vector<unsigned char>(size, 0x5A));
    }
}

TEST_F(ReedSolomonTest, TwoGroupsShareOneCall)
{
    std::mt19937 rng(19);
    // total is 12 blocks: group 1's data at 0 to 3, group 2's data at 4 to 7, then group 1's
    // parity at 8 and 9 and group 2's at 10 and 11.
    const int ds = 4, ps = 2, size = 33, total = 2 * (ds + ps);
    Coder coder(ds, ps);
    Blocks two(total, size, rng);
    ASSERT_EQ(reed_solomon_encode(coder.rs, two.ptr.data(), total, size), 0);

    // Layout: data g1, data g2, parity g1, parity g2 -- each group alone agrees.
    for (int g = 0; g < 2; g++) {
        std::vector<unsigned char*> one;
        std::vector<std::vector<unsigned char>> parity(ps, std::vector<unsigned char>(size));
        for (int i = 0; i < ds; i++) one.push_back(two.ptr[g * ds + i]);
        for (int j = 0; j < ps; j++) one.push_back(parity[j].data());
        reed_solomon_encode(coder.rs, one.data(), ds + ps, size);
        // Parity j of group g sits at 2 * ds + g * ps + j; for g = 1, j = 0 that is 10.
        for (int j = 0; j < ps; j++) EXPECT_EQ(parity[j], two.store[2 * ds + g * ps + j]);
    }

    // Group 1 loses two data blocks (recoverable), group 2 three (not): the
    // call reports -1 but still rebuilds group 1.
    Blocks work = two;
    std::vector<unsigned char> marks(total, 0);
    // Blocks 0 and 3 are group 1's data; 4, 5 and 6 are group 2's first three data blocks, one
    // more than its two parity blocks.
    for (int i : {0, 3, 4, 5, 6}) {
        marks[i] = 1;
        memset(work.ptr[i], 0, size);
    }
    EXPECT_EQ(reed_solomon_decode(coder.rs, work.ptr.data(), marks.data(), total, size), -1);
    // Only group 1's data is checked, since group 2 cannot be rebuilt.
    for (int i = 0; i < ds; i++) EXPECT_EQ(work.store[i], two.store[i]) << i;
}

TEST_F(ReedSolomonTest, PartialGroupIsRefused)
{
    std::mt19937 rng(23);
    Coder coder(3, 2);
    Blocks b(8, 16, rng);
    std::vector<unsigned char> marks(8, 0);
    marks[0] = 1;
    // 8 blocks is not a whole number of 3 + 2 groups, so both calls return -1; a count of 0 is
    // zero groups, and both calls return 0.
    EXPECT_EQ(reed_solomon_encode(coder.rs, b.ptr.data(), 8, 16), -1);
    EXPECT_EQ(reed_solomon_decode(coder.rs, b.ptr.data(), marks.data(), 8, 16), -1);
    EXPECT_EQ(reed_solomon_encode(coder.rs, b.ptr.data(), 0, 16), 0);
    EXPECT_EQ(reed_solomon_decode(coder.rs, b.ptr.data(), marks.data(), 0, 16), 0);
}

TEST_F(ReedSolomonTest, InvertGivesInverseOrRefusesSingular)
{
    // Every square Cauchy block is invertible: A x inverse(A) = I.
    Coder coder(6, 6);
    // The parity field of a 6 + 6 coder is read as a 6 by 6 row-major matrix; invert works in
    // place on the copy.
    std::vector<unsigned char> a(coder.rs->parity, coder.rs->parity + 36);
    std::vector<unsigned char> inv = a;
    ASSERT_EQ(reed_solomon_invert(inv.data(), 6), 0);
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 6; c++) {
            unsigned acc = 0;
            // Row r of a times column c of the inverse, with xor as addition and slow_mul as
            // product, so the check does not rest on the tables.
            for (int x = 0; x < 6; x++) acc ^= slow_mul(a[r * 6 + x], inv[x * 6 + c]);
            EXPECT_EQ(acc, r == c ? 1u : 0u) << r << "," << c;
        }
    // A pivot that needs a row swap (zero diagonal) still inverts.
    unsigned char swap[4] = {0, 1, 1, 0};
    // This matrix is its own inverse, so the result equals the input.
    ASSERT_EQ(reed_solomon_invert(swap, 2), 0);
    EXPECT_EQ(std::vector<unsigned char>(swap, swap + 4), (std::vector<unsigned char>{0, 1, 1, 0}));

    unsigned char zero[9] = {0};
    // Singular input returns 1: the all-zero matrix here, and below one whose two rows are equal.
    EXPECT_EQ(reed_solomon_invert(zero, 3), 1);
    unsigned char twin[4] = {3, 7, 3, 7};
    EXPECT_EQ(reed_solomon_invert(twin, 2), 1);
}

// Switches the process's kernel for one test and puts the old one back.
struct KernelScope {
    // Holds the kernel in force when the scope opens; the destructor restores it even when an
    // ASSERT leaves the test early.
    int saved = reed_solomon_kernel();
    ~KernelScope() { reed_solomon_set_kernel(saved); }
};

bool have_vector_kernel()
{
    KernelScope scope;
    // Probes by trying to select the vector kernel, where 0 means it exists. The scope puts the
    // previous kernel back, so probing changes nothing.
    return reed_solomon_set_kernel(RS_KERNEL_VECTOR) == 0;
}

TEST_F(ReedSolomonTest, KernelsGiveTheSameProductAsTheTables)
{
    // the portable kernel is always built; the vector one where the library was found
    std::vector<int> kernels{RS_KERNEL_PORTABLE};
    if (have_vector_kernel()) kernels.push_back(RS_KERNEL_VECTOR);
    std::mt19937 rng(29);
    enum Coefs { kRandom, kEveryValue, kZerosAndOnes, kZeroRow };
    struct Case {
        int n, rows, size;
        Coefs coefs;
    } cases[] = {
        {1, 1, 1, kRandom},        {3, 2, 7, kRandom},      {5, 3, 15, kZerosAndOnes},   {7, 4, 16, kRandom},
        {4, 1, 17, kEveryValue},   {10, 4, 31, kRandom},    {9, 2, 33, kZeroRow},        {12, 5, 63, kRandom},
        {2, 6, 64, kZerosAndOnes}, {30, 3, 65, kRandom},    {255, 1, 127, kEveryValue},  {64, 4, 1000, kRandom},
        {100, 1, 1024, kRandom},   {212, 8, 1031, kRandom}, {254, 1, 4100, kEveryValue}, {20, 20, 4096, kZerosAndOnes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " sources, " << c.rows << " rows, " << c.size << " bytes");
        // coef is rows by n, row-major: coef[r * n + i] weighs source i in output row r.
        std::vector<unsigned char> coef((size_t)c.n * c.rows);
        for (size_t i = 0; i < coef.size(); i++) {
            switch (c.coefs) {
            case kRandom:
                coef[i] = (unsigned char)rng();
                break;
            case kEveryValue:
                // 7 is odd, so i * 7 + 1 takes 256 distinct byte values over any 256 consecutive
                // i; the 255-source case uses 255 different coefficients.
                coef[i] = (unsigned char)(i * 7 + 1);
                break;
            case kZerosAndOnes:
                // About a third are zeros; the rest split between 1 and a random byte, which may
                // itself be 0 or 1.
                coef[i] = (unsigned char)(rng() % 3 == 0 ? 0 : (rng() % 2 ? 1 : rng()));
                break;
            case kZeroRow:
                // The first row is all zero, so its output must be all zeros, written over junk.
                coef[i] = i < (size_t)c.n ? 0 : (unsigned char)rng();
                break;
            }
        }
        // one byte past an aligned start, so neither kernel sees aligned blocks
        Blocks src(c.n, c.size + 1, rng);
        std::vector<unsigned char*> in(c.n);
        for (int i = 0; i < c.n; i++) in[i] = src.ptr[i] + 1;

        // Reference product from the tables: want[r][b] is the xor over sources i of coef[r * n +
        // i] times in[i][b].
        std::vector<std::vector<unsigned char>> want(c.rows, std::vector<unsigned char>(c.size, 0));
        for (int r = 0; r < c.rows; r++)
            for (int i = 0; i < c.n; i++)
                for (int b = 0; b < c.size; b++) want[r][b] ^= gf_mul_table[coef[r * c.n + i]][in[i][b]];

        for (int kernel : kernels) {
            Blocks out(c.rows, c.size + 1, rng);  // junk the product must overwrite
            std::vector<unsigned char*> dst(c.rows);
            for (int r = 0; r < c.rows; r++) dst[r] = out.ptr[r] + 1;
            // The product returns 0 for every case and kernel, and each row must match want for
            // exactly size bytes.
            ASSERT_EQ(reed_solomon_product(dst.data(), c.rows, in.data(), c.n, coef.data(), c.size, kernel), 0);
            for (int r = 0; r < c.rows; r++)
                ASSERT_EQ(0, memcmp(dst[r], want[r].data(), c.size)) << "kernel " << kernel << " row " << r;
        }
    }
}

TEST_F(ReedSolomonTest, EncodeAndDecodeAreTheSameBytesOnBothKernels)
{
    if (!have_vector_kernel()) GTEST_SKIP() << "built without the vector kernel";
    KernelScope scope;
    std::mt19937 rng(31);
    struct Case {
        int ds, ps, groups, size;
    } cases[] = {
        {1, 1, 1, 1},       {3, 2, 2, 15},    {10, 2, 1, 1024},   {50, 10, 1, 1031}, {5, 4, 3, 200},
        {212, 43, 1, 4081}, {254, 1, 1, 100}, {100, 20, 1, 1017}, {128, 127, 1, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ds << "+" << c.ps << " x" << c.groups << ", " << c.size << " bytes");
        Coder coder(c.ds, c.ps);
        ASSERT_NE(coder.rs, nullptr);
        int total = (c.ds + c.ps) * c.groups;
        Blocks clean(total, c.size, rng);
        // The copy is taken before either encode, so both kernels start from identical data and
        // identical junk in the parity slots.
        Blocks vector = clean;
        ASSERT_EQ(reed_solomon_set_kernel(RS_KERNEL_PORTABLE), 0);
        ASSERT_EQ(reed_solomon_encode(coder.rs, clean.ptr.data(), total, c.size), 0);
        ASSERT_EQ(reed_solomon_set_kernel(RS_KERNEL_VECTOR), 0);
        ASSERT_EQ(reed_solomon_encode(coder.rs, vector.ptr.data(), total, c.size), 0);
        // Every block must come out the same on both kernels, parity and data alike.
        for (int i = 0; i < total; i++) ASSERT_EQ(vector.store[i], clean.store[i]) << "block " << i;

        // loss patterns: all parity used on data, one data block, a mix of
        // data and parity, each decoded on each kernel
        std::vector<std::vector<int>> patterns;
        std::vector<int> all, one{c.ds / 2}, mixed;
        // j * ds / ps spreads ps data indices over the group: for 10 + 2 they are 0 and 5, so all
        // parity goes to rebuilding data.
        for (int j = 0; j < c.ps; j++) all.push_back(j * c.ds / c.ps);
        std::vector<int> order(c.ds + c.ps);
        for (int i = 0; i < c.ds + c.ps; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // mixed is the first 1 to ps entries of a shuffle of all ds + ps positions.
        mixed.assign(order.begin(), order.begin() + 1 + (int)(rng() % c.ps));
        patterns = {all, one, mixed};
        for (const auto& pattern : patterns) {
            for (int kernel : {RS_KERNEL_PORTABLE, RS_KERNEL_VECTOR}) {
                ASSERT_EQ(reed_solomon_set_kernel(kernel), 0);
                Blocks work = clean;
                std::vector<unsigned char> marks(total, 0);
                // the same pattern in every group, indices in the group's layout
                for (int g = 0; g < c.groups; g++)
                    for (int i : pattern) {
                        // Maps a group-local index to a call index: data i of group g is at g * ds
                        // + i, and parity follows all data. For 5 + 4 in three groups, parity 1 of
                        // group 2 is at 15 + 8 + 1 = 24.
                        int at = i < c.ds ? g * c.ds + i : c.groups * c.ds + g * c.ps + (i - c.ds);
                        marks[at] = 1;
                        memset(work.ptr[at], 0xEE, c.size);
                    }
                ASSERT_EQ(reed_solomon_decode(coder.rs, work.ptr.data(), marks.data(), total, c.size), 0);
                for (int i = 0; i < c.ds * c.groups; i++)
                    ASSERT_EQ(work.store[i], clean.store[i]) << "kernel " << kernel << " data block " << i;
            }
        }
    }
}

TEST_F(ReedSolomonTest, SubMatrixCopiesRows)
{
    const unsigned char m[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char* sub = reed_solomon_sub_matrix(m, 1, 3, 2, 4);
    ASSERT_NE(sub, nullptr);
    // From the 3 by 4 matrix the copy holds the first two bytes of rows 1 and 2; it is released
    // with imem_free, not free.
    EXPECT_EQ(std::vector<unsigned char>(sub, sub + 4), (std::vector<unsigned char>{5, 6, 9, 10}));
    imem_free(sub);
}

}  // namespace
