// Vandermonde erasure code: encoding matrix and parity against an
// independent Python model, every erasure pattern, refused shapes.
#include "module/fec.h"

#include "common/peer.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Owns one fec_code for a test's scope; fec_free runs only when fec_new gave a code, so a refused
// shape leaves nothing to release.
struct Code {
    fec_code* c;
    Code(int k, int n) : c(fec_new(k, n)) {}
    ~Code()
    {
        if (c) fec_free(c);
    }
};

// Shell command prefix: the interpreter from CG_PYTHON3, a space, then the model script in the
// source tree; each caller appends a mode word, the shapes and, for parity, a stdin redirect.
std::string model()
{
    return std::string(CG_PYTHON3 " ") + CG_SOURCE_DIR + "/tests/module/redorez/module/vandermonde_model.py";
}

// Splits the model's output into lines. A trailing newline adds no empty last element, and empty
// output gives an empty vector, so the count compares directly with the rows expected.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Two lowercase hex digits per byte, high nibble first, to match the model's printed rows; for
// example the bytes 0x03 0xa0 give "03a0".
std::string hex(const unsigned char* p, int n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Pairs of k data packets and n packets in all. {10, 15} is the widest, so the erasure test walks
// 2^15 masks for it.
const int kShapes[][2] = {{4, 5}, {5, 8}, {7, 8}, {2, 4}, {3, 5}, {10, 15}, {1, 3}};

TEST(Fec, EncodingMatrixMatchesModel)
{
    std::string args;
    // All shapes go to one model run as " k n" pairs. The model prints n rows per shape in this
    // order, and the running index `at` follows them across shapes.
    for (auto& s : kShapes) args += " " + std::to_string(s[0]) + " " + std::to_string(s[1]);
    bool ok = false;
    auto rows = lines(peer::run(model() + " matrix" + args, &ok));
    ASSERT_TRUE(ok);
    size_t at = 0;
    for (auto& s : kShapes) {
        Code code(s[0], s[1]);
        ASSERT_NE(code.c, nullptr);
        for (int r = 0; r < s[1]; r++, at++) {
            ASSERT_LT(at, rows.size());
            // Row r of the encoding matrix is the k bytes starting at r * k.
            EXPECT_EQ(hex(code.c->enc_matrix + r * s[0], s[0]), rows[at])
                << "(" << s[0] << "," << s[1] << ") row " << r;
        }
    }
    EXPECT_EQ(at, rows.size());
}

TEST(Fec, ParityMatchesModelByteForByte)
{
    std::mt19937 rng(15);
    const int len = 77;  // four 16-byte steps and a tail
    const int shapes[][2] = {{4, 5}, {5, 8}, {7, 8}};
    // raw holds k * len random bytes per shape, back to back. The model reads the same bytes from
    // stdin, after len and the shapes on its command line.
    std::string raw, args = " " + std::to_string(len);
    for (auto& s : shapes) {
        raw += peer::random_bytes(rng, (size_t)(s[0] * len));
        args += " " + std::to_string(s[0]) + " " + std::to_string(s[1]);
    }
    TempFile f(raw);
    bool ok = false;
    auto want = lines(peer::run(model() + " parity" + args + " < " + f.path(), &ok));
    ASSERT_TRUE(ok);
    size_t at = 0, off = 0;
    for (auto& s : shapes) {
        int k = s[0], n = s[1];
        std::vector<const unsigned char*> data(k);
        // off is not reset between shapes, so each shape takes the next k * len bytes of raw, the
        // same slice the model reads.
        for (int i = 0; i < k; i++, off += len) data[i] = (const unsigned char*)raw.data() + off;
        Code code(k, n);
        std::vector<unsigned char> out(len);
        for (int i = k; i < n; i++, at++) {
            ASSERT_LT(at, want.size());
            // Only indices k to n - 1 are encoded and compared, because the model prints n - k
            // parity lines per shape.
            fec_encode(code.c, data.data(), out.data(), i, len);
            EXPECT_EQ(hex(out.data(), len), want[at]) << "(" << k << "," << n << ") " << i;
        }
    }
    EXPECT_EQ(at, want.size());
}

// Every choice of k packets out of n (so every loss pattern up to n - k)
// gives the data back, whatever order the received packets come in.
TEST(Fec, EveryErasurePatternRestoresTheData)
{
    std::mt19937 rng(7);
    const int len = 35;
    for (auto& s : kShapes) {
        int k = s[0], n = s[1];
        Code code(k, n);
        std::vector<std::vector<unsigned char>> group(n, std::vector<unsigned char>(len));
        std::vector<const unsigned char*> data(k);
        for (int i = 0; i < k; i++) {
            for (auto& b : group[i]) b = (unsigned char)rng();
            data[i] = group[i].data();
        }
        for (int i = k; i < n; i++) fec_encode(code.c, data.data(), group[i].data(), i, len);
        int patterns = 0;
        // Only masks with exactly k bits are decoded: for (4, 5) that is 5 of 32 masks, for (10,
        // 15) 3003 of 32768.
        for (unsigned mask = 0; mask < (1u << n); mask++) {
            if (__builtin_popcount(mask) != k) continue;
            std::vector<std::vector<unsigned char>> got;
            std::vector<int> idx;
            // Walking from the top index down puts parity first and data in falling order, so
            // decode gets no help from the order of its input.
            for (int i = n - 1; i >= 0; i--)  // received out of order
                if (mask & (1u << i)) {
                    got.push_back(group[i]);
                    idx.push_back(i);
                }
            // got holds copies, so the in-place work of decode leaves group intact as the
            // reference; after decode, ptr[i] is checked to hold data packet i.
            std::vector<unsigned char*> ptr;
            for (auto& g : got) ptr.push_back(g.data());
            ASSERT_EQ(fec_decode(code.c, ptr.data(), idx.data(), len), 0);
            for (int i = 0; i < k; i++)
                ASSERT_EQ(0, memcmp(ptr[i], group[i].data(), len))
                    << "(" << k << "," << n << ") mask " << mask << " pos " << i;
            patterns++;
        }
        EXPECT_GT(patterns, 0);
    }
}

TEST(Fec, DataOnlyDecodeChangesNothing)
{
    Code code(4, 5);
    unsigned char b[4][8];
    for (int i = 0; i < 4; i++) memset(b[i], i + 1, 8);
    unsigned char* p[4] = {b[0], b[1], b[2], b[3]};
    int idx[4] = {0, 1, 2, 3};
    // With data indices 0 to k - 1 in their places, decode returns 0 and moves no pointer and
    // changes no byte.
    EXPECT_EQ(fec_decode(code.c, p, idx, 8), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(p[i], b[i]);
        EXPECT_EQ(b[i][7], i + 1);
    }
}

TEST(Fec, RefusesBadShapesAndIndices)
{
    struct {
        int k, n;
    } bad[] = {{5, 4}, {4, 257}, {0, 2}, {-1, 3}, {0, 0}};
    for (auto& b : bad) EXPECT_EQ(fec_new(b.k, b.n), nullptr) << b.k << "," << b.n;
    Code edge(1, 256);
    EXPECT_NE(edge.c, nullptr);
    fec_free(nullptr);  // a message, no crash

    Code code(4, 6);
    unsigned char b[4][4] = {{1}, {2}, {3}, {4}};
    unsigned char* p[4] = {b[0], b[1], b[2], b[3]};
    int twice[4] = {0, 1, 1, 3};
    // Each call returns 1: a data index given twice, a parity index given twice, and 6, which is n
    // itself for this (4, 6) code.
    EXPECT_EQ(fec_decode(code.c, p, twice, 4), 1);
    int parity_twice[4] = {0, 4, 4, 3};
    EXPECT_EQ(fec_decode(code.c, p, parity_twice, 4), 1);
    int past[4] = {0, 1, 6, 3};
    EXPECT_EQ(fec_decode(code.c, p, past, 4), 1);

    unsigned char out[4] = {9, 9, 9, 9};
    const unsigned char* d[4] = {b[0], b[1], b[2], b[3]};
    // Index 6 is past the last packet of a (4, 6) code. The first byte of out still holding 9
    // shows nothing was written there.
    fec_encode(code.c, d, out, 6, 4);
    EXPECT_EQ(out[0], 9);
}

}  // namespace
