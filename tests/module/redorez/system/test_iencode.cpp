/*
 * Compares the base64, base32 and base16 encoders from imemdata.h with Python's base64 module on
 * random data at boundary lengths, and checks that the decoders restore the data. Fixed edge cases
 * then cover padding, blanks, an early '=', incomplete groups and sizing with a null output.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "system/imemdata.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

// Encoders against Python's base64 module on random inputs at the block
// boundaries; decoders invert them; sizing with a null output suffices.
TEST(Codec, MatchesPythonBase64Base32Base16)
{
    std::mt19937 rng(64);
    std::string input;
    std::vector<std::string> datas;
    for (size_t len : peer::boundary_lengths()) {
        // Lengths are capped at 5000 to keep the data file small.
        if (len > 5000) len = 5000;
        datas.push_back(peer::random_bytes(rng, len));
    }
    std::string blob;
    // Each record is a decimal length line followed by raw bytes, so Python can read binary data
    // exactly.
    for (auto& d : datas) blob += std::to_string(d.size()) + "\n" + d;
    TempFile in(blob);
    TempFile py(
        "import sys, base64\n"
        "f = open(sys.argv[1], 'rb')\n"
        "while True:\n"
        "    n = f.readline()\n"
        "    if not n: break\n"
        "    d = f.read(int(n))\n"
        "    print(base64.b64encode(d).decode() or '-', base64.b32encode(d).decode() or '-',\n"
        "          base64.b16encode(d).decode() or '-')\n");
    bool ok = false;
    std::string out = peer::run(CG_PYTHON3 " " + py.path() + " " + in.path(), &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (auto& d : datas) {
        std::string b64, b32, b16;
        lines >> b64 >> b32 >> b16;
        for (std::string* e : {&b64, &b32, &b16})
            if (*e == "-") e->clear();  // empty encodings print as "-"
        ilong n = (ilong)d.size();

        // A null output returns the size to allocate; the base64 and base32 text is then read as a
        // C string, so that size leaves room for a NUL.
        std::vector<char> e64(ibase64_encode(d.data(), n, nullptr));
        ASSERT_EQ(ibase64_encode(d.data(), n, e64.data()), (ilong)b64.size()) << n;
        EXPECT_EQ(std::string(e64.data()), b64) << n;
        std::vector<char> e32(ibase32_encode(d.data(), n, nullptr));
        ASSERT_EQ(ibase32_encode(d.data(), n, e32.data()), (ilong)b32.size()) << n;
        EXPECT_EQ(std::string(e32.data()), b32) << n;
        // base16 writes no NUL, so the buffer gets one extra byte and the result is compared by
        // length.
        std::vector<char> e16(ibase16_encode(d.data(), n, nullptr) + 1);
        ASSERT_EQ(ibase16_encode(d.data(), n, e16.data()), (ilong)b16.size()) << n;
        EXPECT_EQ(std::string(e16.data(), b16.size()), b16) << n;

        // decoders, sized for NUL-terminated text
        std::vector<char> d64(std::max<ilong>(1, ibase64_decode(b64.c_str(), -1, nullptr)));
        ASSERT_EQ(ibase64_decode(b64.c_str(), -1, d64.data()), n);
        EXPECT_EQ(std::string(d64.data(), n), d);
        std::vector<char> d32(std::max<ilong>(1, ibase32_decode(b32.c_str(), -1, nullptr)));
        ASSERT_EQ(ibase32_decode(b32.c_str(), -1, d32.data()), n);
        EXPECT_EQ(std::string(d32.data(), n), d);
        std::string lower16 = b16;
        // Lowercase input checks that the base16 decoder accepts lowercase digits.
        for (auto& c : lower16) c = (char)tolower(c);
        std::vector<char> d16(std::max<ilong>(1, ibase16_decode(lower16.c_str(), -1, nullptr)));
        ASSERT_EQ(ibase16_decode(lower16.c_str(), -1, d16.data()), n);
        EXPECT_EQ(std::string(d16.data(), n), d);
    }
}

TEST(Codec, EdgeCases)
{
    char out[64];
    EXPECT_EQ(ibase64_encode("ab", 2, out), 4);
    EXPECT_STREQ(out, "YWI=");
    // 57 bytes make 19 triplets, or 76 characters, and the size adds one for the NUL.
    EXPECT_EQ(ibase64_encode(out, 57, nullptr), 77);
    EXPECT_EQ(ibase32_encode("a", 1, out), 8);
    // One byte encodes as two characters plus six '='.
    EXPECT_STREQ(out, "ME======");

    struct {
        const char* text;
        std::string bytes;
    } b64[] = {
        {"YWJj\nZGVm", "abcdef"},  // quartets split by a line feed
        {"YW", ""},                // two valid characters only
        {"YQ==ZGVm", "a"},         // '=' third ends decoding
        {"YWI=ZGVm", "ab"},        // '=' fourth ends decoding
        {"Y W\tJ j", "abc"},       // blanks skipped anywhere
        {"YWJ", ""},               // incomplete quartet writes nothing
    };
    for (auto& c : b64) {
        char buf[32];
        ilong n = ibase64_decode(c.text, -1, buf);
        // A negative result is treated as no bytes.
        EXPECT_EQ(std::string(buf, std::max<ilong>(0, n)), c.bytes) << c.text;
    }
    char buf[32];
    EXPECT_EQ(ibase32_decode("me======", -1, buf), 1);
    EXPECT_EQ(buf[0], 'a');
    // Blanks are skipped, and the lone trailing digit is dropped, leaving the single byte "41".
    EXPECT_EQ(ibase16_decode("4 1 6", -1, buf), 1);
    EXPECT_EQ(buf[0], 'A');
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(ibase16_encode("\xAB", 1, out), 2);
    EXPECT_EQ(out[2], 'x');  // no NUL

    // sizing for NUL-terminated text covers the whole text
    std::string longtext(1000, 'Q');
    // With length -1 the whole text is sized: 1000 characters give at least 750 bytes for base64
    // (3 per 4), at least 625 for base32 (5 per 8) and exactly 500 for base16.
    EXPECT_GE(ibase64_decode(longtext.c_str(), -1, nullptr), 750);
    EXPECT_GE(ibase32_decode(longtext.c_str(), -1, nullptr), 625);
    EXPECT_EQ(ibase16_decode(longtext.c_str(), -1, nullptr), 500);
    EXPECT_EQ(ibase64_decode("", -1, nullptr), 0);
}

}  // namespace
