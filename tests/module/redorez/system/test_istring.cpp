/*
 * Checks the string helpers of the memory-data layer. The istrto* parsers are run against a table
 * of signs, prefixes, radices, overflow and bad input. The ixtoa family's output is fed to
 * Python's int() through a temporary script. Further cases cover case-insensitive search and
 * comparison, tokenising and stripping, C-style escaping with sizing by a null output, and CSV
 * field splitting. Several cases run helpers with a null output to learn a size first, then again
 * to fill a buffer of that size.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "system/imemdata.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

TEST(IStrToL, ParsesThePartTable)
{
    struct Case {
        const char* text;
        int radix;
        bool is_unsigned;
        unsigned long long value;
        int end;  // bytes consumed
    };
    // Traced examples: "  -0x1A" with radix 0 skips the blanks, takes the sign and the 0x prefix
    // and reads 26, so -26 after 7 bytes. "0755" is octal, 7*64+5*8+5 = 493. An overflow clamps to
    // LLONG_MAX or LLONG_MIN yet consumes every digit. "-5" read unsigned gives 0. "0x" and "+ 7"
    // consume nothing, because no digit follows the prefix or the sign.
    const Case cases[] = {
        {"  -0x1A", 0, false, (unsigned long long)-26LL, 7},
        {"0755", 0, false, 493, 4},
        {"0b101", 0, false, 5, 5},
        {"12abc", 10, false, 12, 2},
        {"+-5", 10, false, (unsigned long long)-5LL, 3},
        {"-5", 10, true, 0, 2},
        {"99999999999999999999", 10, false, (unsigned long long)LLONG_MAX, 20},
        {"-99999999999999999999", 10, false, (unsigned long long)LLONG_MIN, 21},
        {"18446744073709551616", 10, true, ULLONG_MAX, 20},
        {"18446744073709551615", 10, true, ULLONG_MAX, 20},
        {"9223372036854775808", 10, false, (unsigned long long)LLONG_MAX, 19},
        {"-9223372036854775808", 10, false, (unsigned long long)LLONG_MIN, 20},
        {"xyz", 10, false, 0, 0},
        {"0x", 0, false, 0, 0},
        {"0xff", 16, false, 255, 4},
        {"0B11", 2, false, 3, 4},
        {"zZ", 36, false, 35 * 36 + 35, 2},
        {"\t\n\v\f\r 7", 8, false, 7, 7},
        {"+ 7", 10, false, 0, 0},
        {"", 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        unsigned long long got =
            c.is_unsigned ? istrtoull(c.text, &end, c.radix) : (unsigned long long)istrtoll(c.text, &end, c.radix);
        EXPECT_EQ(got, c.value) << "'" << c.text << "'";
        EXPECT_EQ(end - c.text, c.end) << "'" << c.text << "'";
        // the 64-bit twins and the no-end-pointer form agree
        unsigned long got_l =
            c.is_unsigned ? istrtoul(c.text, nullptr, c.radix) : (unsigned long)istrtol(c.text, nullptr, c.radix);
        // The long results are compared as unsigned long long against the same values, which holds
        // only where long is 64 bits wide.
        EXPECT_EQ((unsigned long long)got_l, c.value) << "'" << c.text << "'";
    }
}

TEST(IStrToLDeathTest, BadRadixStops)
{
    // The death message is the failed assertion's text: radix 0 (detect from the prefix) or 2 to
    // 36 pass, while 1 and 37 stop the process.
    EXPECT_DEATH(istrtol("1", nullptr, 1), "istrtoxl.*ibase == 0 \\|\\| \\(ibase >= 2 && ibase <= 36\\)");
    EXPECT_DEATH(istrtoll("1", nullptr, 37), "istrtoxll");
}

// Every radix and the extremes, read back by Python's int(); a 64-bit value
// in radix 2 fits a buffer of 64 digits, a sign and the NUL exactly.
TEST(IXToA, WritesWhatPythonReadsBack)
{
    std::mt19937_64 rng(3);
    // The extremes go in radix 2, where the text is longest, and in radix 36; negatives check the
    // sign.
    std::vector<std::pair<long long, int>> values = {{LLONG_MIN, 2}, {LLONG_MAX, 2},  {-1, 2},  {0, 10},
                                                     {-255, 16},     {LLONG_MIN, 36}, {255, 10}};
    // Radices are 2 + (0..34), so 2 to 36 inclusive.
    for (int i = 0; i < 60; i++) values.push_back({(long long)rng(), 2 + (int)(rng() % 35)});
    // Each input line is text:radix:value; the script asserts that int(text, radix) equals the
    // value and that the digits are lowercase, then prints ok.
    std::string script =
        "import sys\nfor line in sys.stdin.read().split():\n"
        "    t, r, v = line.split(':')\n    assert int(t, int(r)) == int(v), line\n"
        "    assert t == t.lower()\nprint('ok')\n";
    std::string input;
    for (auto& [v, radix] : values) {
        char exact[IXTOA_BUFSIZE];
        // With a buffer, illtoa returns 0; with a null buffer it returns the length the text would
        // have, without the NUL.
        ASSERT_EQ(illtoa(v, exact, radix), 0);
        EXPECT_EQ((int)strlen(exact), illtoa(v, nullptr, radix));
        input += std::string(exact) + ":" + std::to_string(radix) + ":" + std::to_string(v) + "\n";
        char uexact[IXTOA_BUFSIZE];
        // The same bits read as unsigned must survive a round trip through istrtoull in the same
        // radix.
        iulltoa((unsigned long long)v, uexact, radix);
        EXPECT_EQ((unsigned long long)v, istrtoull(uexact, nullptr, radix));
    }
    char minbin[IXTOA_BUFSIZE];
    iltoa(LONG_MIN, minbin, 2);
    // LONG_MIN in binary is a minus sign and 64 digits, 65 characters.
    EXPECT_EQ(strlen(minbin), 65u);
    // ULONG_MAX in binary is 64 ones.
    EXPECT_EQ(iultoa(ULONG_MAX, nullptr, 2), 64);
    EXPECT_EQ(ixtoa(255, nullptr, 10, 0), 3);
    char ff[8];
    iltoa(-255, ff, 16);
    EXPECT_STREQ(ff, "-ff");

    TempFile in(input);
    TempFile py(script);
    bool ok = false;
    // The script runs in Python and reads the collected lines on its standard input.
    std::string out = peer::run(CG_PYTHON3 " " + py.path() + " < " + in.path(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(peer::trim(out), "ok");
}

TEST(IString, SearchCompareTokenStrip)
{
    const char* text = "Hello World";
    // The match is case-insensitive and returns a pointer into text, here at offset 6.
    EXPECT_EQ(istrfind_nocase(text, "wORLD"), text + 6);
    EXPECT_EQ(istrfind_nocase(text, ""), text);
    // An empty or null needle matches at the start.
    EXPECT_EQ(istrfind_nocase(text, nullptr), text);
    EXPECT_EQ(istrfind_nocase(text, "worlds"), nullptr);

    EXPECT_EQ(istrncasecmp("abc", "ABD", 2), 0);
    EXPECT_LT(istrncasecmp("abc", "ABD", 3), 0);
    // Comparison continues past a NUL while n lasts and returns the difference of the first
    // unequal pair, here -1.
    EXPECT_EQ(istrncasecmp("a\0x", "A\0y", 3), 'X' - 'Y');  // runs past the NUL
    // A null string compares equal.
    EXPECT_EQ(istrncasecmp(nullptr, "a", 1), 0);
    // 0x80 is read as a signed byte, -128, so "a" sorts after it.
    EXPECT_GT(istrncasecmp("a", "\x80", 1), 0);  // signed 8-bit bytes

    char kv[] = "k=v;x";
    char* p = kv;
    std::vector<std::string> tokens;
    while (char* t = istrtoken(&p, "=;")) tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"k", "v", "x"}));
    EXPECT_EQ(p, nullptr);

    struct {
        const char *in, *set, *out;
    } strips[] = {{"  a b  ", " ", "a b"}, {"xxabx", "x", "ab"}, {"  a ", "", "  a "}, {"   ", " ", ""}};
    for (auto& s : strips) {
        char buf[32];
        strcpy(buf, s.in);
        EXPECT_STREQ(istrstrip(buf, s.set), s.out);
    }
}

TEST(IString, EscapeUnescapeAndSizing)
{
    const char raw[] = {'a', 0x01, '"'};
    char out[64];
    // 'a' stays as one byte, 0x01 becomes \x01 (4 bytes) and '"' becomes "" (2 bytes): 1 + 4 + 2 =
    // 7. A length of -1 means the input ends at a NUL.
    EXPECT_EQ(istr_cescape(raw, 3, out), 7);
    EXPECT_STREQ(out, "a\\x01\"\"");
    EXPECT_EQ(istr_cescape("\t\n\r\\x", -1, out), 9);
    EXPECT_STREQ(out, "\\t\\n\\r\\\\x");

    // \x41 becomes 'A', and the unknown \q is kept as its two bytes, 3 in all.
    EXPECT_EQ(istr_cunescape("\\x41\\q", -1, out), 3);
    EXPECT_EQ(std::string(out, 3), "A\\q");
    // Of the eight input bytes, "" becomes one quote, the lone third quote stays, \0 becomes NUL,
    // \t a tab and the trailing backslash stays, 5 in all.
    EXPECT_EQ(istr_cunescape("\"\"\"\\0\\t\\", 8, out), 5);
    EXPECT_EQ(std::string(out, 5), std::string("\"\"\0\t\\", 5));
    // \x with one hex digit is not an escape and is copied as it is.
    EXPECT_EQ(istr_cunescape("\\x4", -1, out), 3);
    EXPECT_EQ(std::string(out, 3), "\\x4");

    // sizing with a null output suffices, also for NUL-terminated input
    std::mt19937 rng(8);
    for (int i = 0; i < 200; i++) {
        std::string s = peer::random_bytes(rng, rng() % 40);
        // NUL bytes become backslashes so that c_str covers the whole string and the unescaper
        // meets many backslashes.
        for (auto& c : s)
            if (c == 0) c = '\\';
        // With a null output the call returns the size needed; n below that size shows room was
        // left for the NUL.
        std::vector<char> buf(istr_cescape(s.c_str(), -1, nullptr));
        ilong n = istr_cescape(s.c_str(), -1, buf.data());
        ASSERT_LT(n, (ilong)buf.size());
        std::vector<char> back(istr_cunescape(buf.data(), -1, nullptr));
        // The size for unescaping is at least the escaped text's length plus its NUL.
        ASSERT_GE((ilong)back.size(), n + 1);
        ilong m = istr_cunescape(buf.data(), -1, back.data());
        ASSERT_LT(m, (ilong)back.size());
    }
    // Plain text sizes to its length plus the NUL: 6 + 1.
    EXPECT_EQ(istr_cunescape("abcdef", -1, nullptr), 7);
}

TEST(IString, CsvFields)
{
    struct {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,\"b,c\",,d", {"a", "\"b,c\"", "", "d"}}, {"a,", {"a", ""}},      {"", {}},
        {"\"x\"\"y\",z", {"\"x\"\"y\"", "z"}},       {"\"open", {"\"open"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> got;
        ilong pos = 0, len = 0;
        // Each call returns the field's start and sets len, then advances pos; after the last
        // field pos becomes -1. Quoted fields keep their quotes, doubled quotes are left doubled,
        // and an unclosed quote runs to the end.
        while (const char* f = istr_csv_field(c.text, &pos, &len)) {
            got.push_back(std::string(f, len));
            // Bounds the loop, so a parser that never ends fails instead of hanging.
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, c.fields) << c.text;
        EXPECT_EQ(pos, -1);
    }
}

}  // namespace
