/*
 * Checks the crypto and random helpers from isecure.h against outside references. RC4 output is
 * compared with the openssl command-line tool, PowMod with Python's pow, and Park-Miller with
 * std::minstd_rand, while XTEA and PCG32 are checked against fixed expected words. Each external
 * check writes its input to a TempFile, runs the tool through peer::run, and asserts that the tool
 * succeeded before comparing. Both RC4 state forms, the one-call Apply, the draw box,
 * Diffie-Hellman agreement and the hex round trip are also exercised, plus an assertion stop for
 * an empty box.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "system/isecure.h"
#include "common/byte_hex.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

// RC4 against OpenSSL 3 (RC4 lives in its legacy provider), whole and in
// pieces, for both state forms.
TEST(Rc4, MatchesOpenSslAndSplitsFreely)
{
    std::mt19937 rng(41);
    // The lengths cover a single byte, sizes on both sides of 64, and a run of several kilobytes.
    for (size_t len : {(size_t)1, (size_t)55, (size_t)64, (size_t)65, (size_t)4099}) {
        std::string key = peer::random_bytes(rng, 16);
        std::string data = peer::random_bytes(rng, len);
        TempFile in(data);
        bool ok = false;
        // -nosalt with -K passes the raw hex key with no password derivation, so openssl yields
        // plain RC4 output; rc4 needs the legacy provider, and default is loaded alongside it.
        std::string expect = peer::run(
            "openssl enc -rc4 -provider legacy -provider default -nosalt -K " + hex(key) + " -in " + in.path(), &ok);
        ASSERT_TRUE(ok) << "openssl enc -rc4 failed";
        ASSERT_EQ(expect.size(), len);

        std::string whole(len, '\0');
        // The last argument is a pass count: further down, 2 must equal two Crypt calls on one
        // continuing state, and 0 must copy the input through unchanged.
        CRYPTO_RC4_Apply(key.data(), 16, data.data(), &whole[0], len, 1);
        EXPECT_EQ(whole, expect) << len;

        // the three-variable form, in pieces and in place
        unsigned char box[256];
        int x, y;
        icrypt_rc4_init(box, &x, &y, (const unsigned char*)key.data(), 16);
        std::string inplace = data;
        for (size_t off = 0; off < len;) {
            // Pieces of 0 to 99 bytes are drawn at random, so zero-length calls occur, and the
            // keystream must carry on across calls through box, x and y.
            size_t piece = std::min<size_t>(len - off, rng() % 100);
            // The same pointer is given as input and output, so this checks in-place operation.
            icrypt_rc4_crypt(box, &x, &y, (unsigned char*)&inplace[off], (unsigned char*)&inplace[off], piece);
            off += piece;
        }
        EXPECT_EQ(inplace, expect) << len;

        // decrypting with a state keyed alike restores the data
        CRYPTO_RC4_CTX dec;
        CRYPTO_RC4_Init(&dec, key.data(), 16);
        std::string back(len, '\0');
        // RC4 is its own inverse: XOR with the same keystream from a fresh state gives the
        // plaintext back.
        CRYPTO_RC4_Crypt(&dec, expect.data(), &back[0], len);
        EXPECT_EQ(back, data);

        // two passes equal one continuing keystream run twice
        std::string twice(len, '\0'), manual(len, '\0');
        CRYPTO_RC4_Apply(key.data(), 16, data.data(), &twice[0], len, 2);
        CRYPTO_RC4_CTX cont;
        CRYPTO_RC4_Init(&cont, key.data(), 16);
        CRYPTO_RC4_Crypt(&cont, data.data(), &manual[0], len);
        // The second call runs on the already advanced state, so it XORs the next len keystream
        // bytes; it does not restore the data.
        CRYPTO_RC4_Crypt(&cont, manual.data(), &manual[0], len);
        EXPECT_EQ(twice, manual);
    }

    // no key: pass-through
    CRYPTO_RC4_CTX none;
    // A null key of length zero leaves x and y at -1, and Crypt then copies input to output
    // unchanged.
    CRYPTO_RC4_Init(&none, nullptr, 0);
    EXPECT_EQ(none.x, -1);
    EXPECT_EQ(none.y, -1);
    // out starts as four NULs, so the three copied bytes stay terminated for STREQ.
    char out[4] = {0};
    CRYPTO_RC4_Crypt(&none, "abc", out, 3);
    EXPECT_STREQ(out, "abc");
    CRYPTO_RC4_Apply("k", 1, "abc", out, 3, 0);
    EXPECT_STREQ(out, "abc");
}

TEST(Xtea, PublishedVectorAndInverse)
{
    const IUINT32 key[4] = {0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F};
    IUINT32 block[2] = {0x41424344, 0x45464748};
    // Enciphering with 32 rounds must give the fixed words, and deciphering with the same count
    // must restore the block.
    CRYPTO_XTEA_Encipher(32, key, block);
    EXPECT_EQ(block[0], 0x497DF3D0u);
    EXPECT_EQ(block[1], 0x72612CB5u);
    CRYPTO_XTEA_Decipher(32, key, block);
    EXPECT_EQ(block[0], 0x41424344u);
    EXPECT_EQ(block[1], 0x45464748u);
    // Zero and negative round counts must still round-trip; only the first word is checked.
    for (int rounds : {0, -3}) {
        CRYPTO_XTEA_Encipher(rounds, key, block);
        CRYPTO_XTEA_Decipher(rounds, key, block);
        EXPECT_EQ(block[0], 0x41424344u);
    }
}

TEST(Random, GeneratorsFollowTheirPublishedSequences)
{
    // Each generator advances the seed through the pointer; the seed is reset before each check so
    // that each result depends only on the given seed.
    IUINT32 s = 1;
    EXPECT_EQ(RANDOM_LCG1_Next(&s), 16838u);
    s = 1;
    EXPECT_EQ(RANDOM_LCG2_Next(&s), 41u);
    s = 0;
    // Seed 0 must not stick at zero; seed 1 returns the multiplier itself, since 1 × 48271 is
    // below the modulus.
    EXPECT_EQ(RANDOM_PM_Next(&s), 530981u);
    s = 1;
    EXPECT_EQ(RANDOM_PM_Next(&s), 48271u);

    // Park-Miller with multiplier 48271 is the standard minstd_rand
    std::minstd_rand ref(12345);
    s = 12345;
    // ASSERT stops at the first mismatch instead of reporting a thousand failures.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(RANDOM_PM_Next(&s), (IUINT32)ref());

    // PCG32 demo: seed 42, sequence 54
    RANDOM_PCG pcg;
    RANDOM_PCG_Init(&pcg, 42, 54);
    EXPECT_EQ(RANDOM_PCG_Next(&pcg), 0xa15c02b7u);
    EXPECT_EQ(RANDOM_PCG_Next(&pcg), 0x7b47f409u);
    EXPECT_EQ(RANDOM_PCG_Next(&pcg), 0xba1d3330u);
    // A bound of 1 must return 0 without advancing the state, which is checked against a saved
    // copy.
    RANDOM_PCG before = pcg;
    EXPECT_EQ(RANDOM_PCG_Bounded(&pcg, 1), 0u);
    EXPECT_EQ(pcg.state, before.state);
    for (int i = 0; i < 1000; i++) ASSERT_LT(RANDOM_PCG_Bounded(&pcg, 7), 7u);

    // the draw box yields each value once per round
    IUINT32 slots[100];
    RANDOM_BOX box;
    // The box keeps its values in the caller's slots array, sized 100 here.
    RANDOM_BOX_Init(&box, slots, 100);
    RANDOM_BOX_Seed(&box, 2026);
    for (int round = 0; round < 2; round++) {
        std::set<IUINT32> seen;
        // 100 distinct unsigned values with a maximum of 99 can only be 0..99, each once; the
        // second round shows that the box refills after it is drained.
        for (int i = 0; i < 100; i++) seen.insert(RANDOM_BOX_Next(&box));
        EXPECT_EQ(seen.size(), 100u);
        EXPECT_EQ(*seen.rbegin(), 99u);
    }
}

TEST(RandomDeathTest, EmptyBoxStops)
{
    RANDOM_BOX box;
    // A zero size with no slots must abort with an assertion naming RANDOM_BOX_Init and size > 0.
    EXPECT_DEATH(RANDOM_BOX_Init(&box, nullptr, 0), "RANDOM_BOX_Init.*size > 0");
}

TEST(PowMod, MatchesPythonAndDiffieHellmanAgrees)
{
    struct {
        IUINT64 b, e, m, r;
    } fixed[] = {{5, 0, 7, 1}, {0, 5, 7, 0}, {3, 4, 7, 4}, {9, 9, 0, 0}, {1, 99, 7, 1}, {10, 1, 7, 3}};
    for (auto& c : fixed) EXPECT_EQ(CRYPTO_PowMod(c.b, c.e, c.m), c.r) << c.b << "^" << c.e << "%" << c.m;

    std::mt19937_64 rng(17);
    std::string args, mine;
    for (int i = 0; i < 20; i++) {
        // OR-ing with 1 makes m odd and nonzero, and e is kept below m; all three values span the
        // full 64-bit range.
        IUINT64 m = rng() | 1, b = rng(), e = rng() % m;
        args += std::to_string(b) + "," + std::to_string(e) + "," + std::to_string(m) + ";";
        mine += std::to_string(CRYPTO_PowMod(b, e, m)) + " ";
    }
    TempFile in(args);
    bool ok = false;
    // Python reads semicolon-separated b,e,m triples and prints each pow(b,e,m) followed by a
    // space, the same format as mine.
    std::string expect = peer::run(CG_PYTHON3
                                       " -c \"import sys;print(' '.join(str(pow(*map(int,t.split(',')))) "
                                       "for t in open(sys.argv[1]).read().split(';') if t), end=' ')\" " +
                                       in.path(),
                                   &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mine, expect);

    srand(7);
    for (int i = 0; i < 5; i++) {
        IUINT64 a = CRYPTO_Rand64(), b = CRYPTO_Rand64();
        // The mask requires the top bit of each 32-bit half of the secret to be clear.
        EXPECT_EQ(a & 0x8000000080000000ull, 0u);
        // Each side combines its own secret with the other side's public value, and both must
        // reach the same shared value.
        EXPECT_EQ(CRYPTO_DH_Shared(a, CRYPTO_DH_Public(b)), CRYPTO_DH_Shared(b, CRYPTO_DH_Public(a)));
    }
    // 16 hex digits plus a NUL.
    char hex[17];
    CRYPTO_DH_ToHex(0xABCull, hex);
    // ToHex pads to 16 lowercase digits; FromHex accepts uppercase, returns the value, stores it
    // when given a pointer and accepts a null pointer.
    EXPECT_STREQ(hex, "0000000000000abc");
    IUINT64 back = 0;
    EXPECT_EQ(CRYPTO_DH_FromHex("0000000000000ABC", &back), 0xABCull);
    EXPECT_EQ(back, 0xABCull);
    CRYPTO_DH_ToHex(0xFEDCBA9876543210ull, hex);
    EXPECT_EQ(CRYPTO_DH_FromHex(hex, nullptr), 0xFEDCBA9876543210ull);
}

}  // namespace
