/*
 * Checks the digest and checksum helpers against outside tools and fixed values. MD5, SHA-1,
 * CRC-32 and the byte sum of random inputs, at every length the peer helper lists, are compared
 * with md5sum, sha1sum, openssl and a Python one-liner. Each input is hashed both in one call and
 * in random pieces through the MD5 and SHA-1 contexts. Small fixed cases pin down hex output,
 * empty input and the seeded MD5. The table-driven CRC-5 helpers are checked against a bitwise
 * reference.
 */
#include <gtest/gtest.h>

#include <random>

#include "system/isecure.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

// Digests of random inputs at the block boundaries, whole and in random
// pieces, against coreutils, OpenSSL and Python.
TEST(Digest, MatchesIndependentToolsAtEveryBoundary)
{
    // A fixed seed gives the same inputs on every run, so a failing length can be reproduced.
    std::mt19937 rng(20261213);
    for (size_t len : peer::boundary_lengths()) {
        std::string data = peer::random_bytes(rng, len);
        TempFile file(data);
        ASSERT_FALSE(file.path().empty());
        bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
        // substr keeps only the hex digest (32 digits for MD5, 40 for SHA-1) and drops whatever
        // the tool prints after it.
        std::string md5 = peer::run("md5sum < " + file.path(), &ok1).substr(0, 32);
        std::string sha1 = peer::run("sha1sum < " + file.path(), &ok2).substr(0, 40);
        std::string sha1_ssl = peer::trim(peer::run("openssl dgst -sha1 -r " + file.path(), &ok3)).substr(0, 40);
        // Python prints the MD5, the CRC-32 as eight hex digits and the byte sum modulo 2^32,
        // separated by spaces, in the same layout that `mine` is built in below.
        std::string py = peer::trim(
            peer::run(CG_PYTHON3 " -c \"import sys,zlib,hashlib;d=open(sys.argv[1],'rb').read();"
                                 "print(hashlib.md5(d).hexdigest(), '%08x' % zlib.crc32(d), sum(d) & 0xffffffff)\" " +
                          file.path(),
                      &ok4));
        // All four tools must have run before anything is compared; the length in the message
        // names the failing input.
        ASSERT_TRUE(ok1 && ok2 && ok3 && ok4) << len;
        EXPECT_EQ(sha1, sha1_ssl);

        char text[41];
        EXPECT_EQ(std::string(HASH_MD5_Sum(data.data(), (int)len, text)), md5) << len;
        // No output buffer is passed here; the test still reads the return as a string.
        EXPECT_EQ(std::string(HASH_SHA1_Sum(data.data(), (int)len, nullptr)), sha1) << len;
        char crc[16];
        snprintf(crc, sizeof(crc), "%08x", HASH_CRC32(data.data(), (IUINT32)len));
        std::string mine = md5 + " " + crc + " " + std::to_string(HASH_ByteSum(data.data(), (int)len));
        EXPECT_EQ(mine, py) << len;

        // the same in random pieces
        HASH_MD5_CTX m;
        HASH_SHA1_CTX s;
        HASH_MD5_Init(&m, 0);
        HASH_SHA1_Init(&s);
        for (size_t off = 0; off < len;) {
            // Pieces run from 0 to 149 bytes, so zero-length updates and pieces that cross block
            // boundaries both occur; the last piece is clipped to what remains.
            size_t piece = std::min<size_t>(len - off, rng() % 150);
            HASH_MD5_Update(&m, data.data() + off, (IUINT32)piece);
            HASH_SHA1_Update(&s, data.data() + off, (IUINT32)piece);
            off += piece;
        }
        unsigned char dm[16], ds[20];
        HASH_MD5_Final(&m, dm);
        HASH_SHA1_Final(&s, ds);
        EXPECT_EQ(std::string(HASH_DigestToHex(dm, 16, text)), md5) << len;
        EXPECT_EQ(std::string(HASH_DigestToHex(ds, 20, text)), sha1) << len;
        // the SHA-1 context is wiped after use
        EXPECT_EQ(s.state[0] | s.count[0] | s.buffer[0], 0u);
    }
}

TEST(Digest, SmallFixedResults)
{
    const unsigned char ff[] = {0xFF, 0xFF};
    // 0xFF + 0xFF = 510; with length 0 nothing is summed.
    EXPECT_EQ(HASH_ByteSum(ff, 2), 510u);
    EXPECT_EQ(HASH_ByteSum(ff, 0), 0u);
    const unsigned char ab[] = {0x00, 0xAB};
    // Pre-filled, so that a result left unterminated or unwritten would not pass as the empty
    // string.
    char text[8] = "xxxxxxx";
    // Each byte gives two lowercase digits, and a leading zero is kept.
    EXPECT_STREQ(HASH_DigestToHex(ab, 2, text), "00ab");
    EXPECT_STREQ(HASH_DigestToHex(ab, 0, text), "");
    // A negative length is treated like zero.
    EXPECT_STREQ(HASH_DigestToHex(ab, -3, text), "");
    // 0xCBF43926 is the usual CRC-32 check value for "123456789"; empty input gives 0.
    EXPECT_EQ(HASH_CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(HASH_CRC32("", 0), 0u);

    // a seeded MD5 differs from the standard one; seed 0 is the standard
    HASH_MD5_CTX c;
    unsigned char d[16];
    char seeded[33];
    HASH_MD5_Init(&c, 77);
    HASH_MD5_Update(&c, "abc", 3);
    HASH_MD5_Final(&c, d);
    HASH_DigestToHex(d, 16, seeded);
    EXPECT_STRNE(seeded, "900150983cd24fb0d6963f7d28e17f72");
    HASH_MD5_Init(&c, 0);
    HASH_MD5_Update(&c, "abc", 3);
    HASH_MD5_Final(&c, d);
    EXPECT_STREQ(HASH_DigestToHex(d, 16, seeded), "900150983cd24fb0d6963f7d28e17f72");
}

// bitwise reflected CRC-5 as the reference for the table-driven helpers
unsigned bitwise_crc5(unsigned reg5, const std::string& data, unsigned reflected_poly)
{
    // The five-bit register sits in the low bits; XOR-ing a byte briefly widens it to eight, and
    // the eight shifts move those extra bits out again.
    for (unsigned char b : data) {
        reg5 ^= b;
        for (int i = 0; i < 8; i++) reg5 = (reg5 >> 1) ^ ((reg5 & 1) ? reflected_poly : 0);
    }
    return reg5 & 0x1f;
}

TEST(Crc5, TableHelpersMatchThePublishedCheckAndABitwiseReference)
{
    // CRC-5/USB: init 0x1F, reflected, xorout 0x1F, check value 0x19
    unsigned r = crc5_update_poly05(0xF8, "123456789", 9);
    // The helpers keep the register in the top five bits of a byte: 0xF8 is the initial 0x1F
    // shifted left by three, so r >> 3 is the register before the final XOR.
    EXPECT_EQ((r >> 3) ^ 0x1F, 0x19u);
    EXPECT_EQ(crc5_update_poly05(0xF8, "", 0), 0xF8u);
    // With no data, the start comes back with its low three bits cleared: 0xFF gives 0xF8.
    EXPECT_EQ(crc5_update_poly05(0xFF, "", 0), 0xF8u);

    std::mt19937 rng(5);
    for (int n = 0; n < 40; n++) {
        std::string data = peer::random_bytes(rng, rng() % 70);
        unsigned start = rng() & 0xff;
        // start >> 3 converts the helper's layout to the reference's, and << 3 converts back. 0x14
        // and 0x1A are 0x05 and 0x0B with their five bits reversed, as a reflected CRC needs.
        EXPECT_EQ(crc5_update_poly05(start, data.data(), (int)data.size()), bitwise_crc5(start >> 3, data, 0x14) << 3);
        EXPECT_EQ(crc5_update_poly0b(start, data.data(), (int)data.size()), bitwise_crc5(start >> 3, data, 0x1A) << 3);
    }

    struct {
        unsigned value;
        int bits;
        unsigned expect;
    } cases[] = {
        {0x01, 5, 0x10}, {0x01, 8, 0x80}, {0x3, 1, 0x1}, {0x2, 0, 0x0}, {0x1AB, 4, 0xD}, {0x96, 8, 0x69},
    };
    // crc5_reflect reverses the lowest `bits` bits and drops the rest. 0x1AB over 4 bits: 1011
    // becomes 1101 = 0xD. 0x96 = 10010110 becomes 01101001 = 0x69. Zero bits gives 0.
    for (auto& c : cases) EXPECT_EQ(crc5_reflect(c.value, c.bits), c.expect) << c.value << "/" << c.bits;
}

}  // namespace
