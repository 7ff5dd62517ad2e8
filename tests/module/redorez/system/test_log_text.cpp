// Log line text: the format walk gives what the C library gives for every
// kind of conversion, and only the control bytes of text arguments are
// escaped; cuts fall on whole escapes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "system/log_text.h"

namespace {

std::string Walk(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string Walk(size_t limit, const char* format, ...)
{
    std::string out = "pre:";
    va_list args;
    va_start(args, format);
    LogTextAppend(out, limit, format, args);
    va_end(args);
    return out.substr(4);
}

std::string C(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string C(const char* format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

#define SAME(...) EXPECT_EQ(Walk(100000, __VA_ARGS__), C(__VA_ARGS__)) << #__VA_ARGS__

TEST(LogText, ConversionsMatchTheCLibrary)
{
    SAME("plain text");
    SAME("%d %i %5d %-5d| %05d %+d % d", -42, 7, 3, 3, 3, 3, 3);
    SAME("%hhd %hd %ld %lld %jd %zd %td", 300, 70000, LONG_MIN, LLONG_MAX, INTMAX_MIN, (ssize_t)-5, (ptrdiff_t)9);
    SAME("%u %o %x %X %#x %#o %lu %llx %zu %hhu %hu", 4000000000u, 8u, 255u, 255u, 255u, 8u, ULONG_MAX, 0xabcULL,
         (size_t)77, 511u, 70000u);
    SAME("%f %.2f %10.3e %g %G %a %Lf", 3.14159, 2.5, 12345.678, 1e-7, 1e300, 1.0, 2.5L);
    SAME("%*d|%-*d|%.*f|%.*s|%*s", 6, 1, 6, 2, 3, 1.23456, 2, "abcdef", -5, "x");
    SAME("%.*d", -1, 5);
    SAME("%p %s %c%c %% %5s %-5s| %.3s", (void*)0x1234, "str", 'a', 'b', "r", "l", "truncate");
    const char* volatile none = nullptr;
    SAME("%s|%.3s", none, none);
    SAME("%ls", L"wide");
    SAME("%lc", (wint_t)L'w');
    SAME("%1$s %2$d %1$s", "pos", 3);
    int counted = -1;
    EXPECT_EQ(Walk(1000, "ab%ncd", &counted), "abcd");
    EXPECT_EQ(counted, -1) << "a log line writes nothing back";
    errno = ENOENT;
    std::string m = Walk(1000, "open: %m");
    EXPECT_EQ(m, "open: No such file or directory");
    EXPECT_EQ(errno, ENOENT);
}

TEST(LogText, ControlBytesOfArgumentsAreEscaped)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\r\n\t\x01\x1f\x7f", "\\x0d\\x0a\\x09\\x01\\x1f\\x7f"},
        {"\xe4\xb8\xad \x80\xff %n\\", "\xe4\xb8\xad \\x80\\xff %n\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Walk(1000, "<%s>", c.text), std::string("<") + c.written + ">");
        EXPECT_EQ(Walk(1000, "<%.40s|%-3c>", c.text, c.text[0]),
                  std::string("<") + c.written + "|" + Walk(1000, "%c", c.text[0]) + "  >");
        std::string escaped;
        EXPECT_TRUE(LogTextEscape(escaped, 1000, c.text, std::string(c.text).size()));
        EXPECT_EQ(escaped, c.written);
    }
    // The format's own control bytes stay.
    EXPECT_EQ(Walk(1000, "\ta\x1b%s\n", "\x1b"), "\ta\x1b\\x1b\n");
    // A newline that ends the whole text is the line's own, whoever brings it.
    EXPECT_EQ(Walk(1000, "%s", "line\n"), "line\n");
    EXPECT_EQ(Walk(1000, "%s%s", "line\n", ""), "line\n");
    EXPECT_EQ(Walk(1000, "%s.", "line\n"), "line\\x0a.");
    EXPECT_EQ(Walk(1000, "%s%s", "a\n", "b\n"), "a\\x0ab\n");
}

// Every byte 0x80-0xFF outside a well-formed UTF-8 sequence (C1 controls
// and the rest: the log stays valid UTF-8) and the code points
// U+0080-U+009F are escaped; every other UTF-8 text, continuation bytes
// 0x80-0x9F included, is kept byte for byte.
TEST(LogText, C1ControlsAndStrayBytesAreEscapedAndUtf8Kept)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        // Lone C1 bytes, as an 8-bit terminal reads them (CSI, OSC, ST).
        {"\x9bK", "\\x9bK"},
        {"\x9dtitle\x9c", "\\x9dtitle\\x9c"},
        {"\x80\x85\x9f", "\\x80\\x85\\x9f"},
        // C1 controls encoded in UTF-8.
        {"\xc2\x9bK \xc2\x85", "\\xc2\\x9bK \\xc2\\x85"},
        // Well-formed UTF-8 whose continuation bytes lie in 0x80-0x9F.
        {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},                                          // no-break space, e acute
        {"\xe4\xb8\x80\xe9\xb9\xa4\xe6\xb1\x80", "\xe4\xb8\x80\xe9\xb9\xa4\xe6\xb1\x80"},  // CJK
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                                          // emoji
        {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},                  // U+FFFD, U+10FFFF
        // Not well-formed: every byte of it is escaped, one by one.
        {"\xe4\x80", "\\xe4\\x80"},                          // cut short
        {"\xc0\x80", "\\xc0\\x80"},                          // overlong NUL
        {"\xe0\x80\x80", "\\xe0\\x80\\x80"},                 // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},        // past U+10FFFF
        {"\xa0\xff\xfe", "\\xa0\\xff\\xfe"},                 // other stray bytes
        {"\xe9\xb9\xa4\xe9\xb9", "\xe9\xb9\xa4\\xe9\\xb9"},  // a whole character, then a cut one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(Walk(1000, "<%s>", c.text), std::string("<") + c.written + ">");
        std::string escaped;
        EXPECT_TRUE(LogTextEscape(escaped, 1000, c.text, std::string(c.text).size()));
        EXPECT_EQ(escaped, c.written);
    }
    // The format's own bytes are never escaped.
    EXPECT_EQ(Walk(1000, "\x9b%s", "\x9b"), "\x9b\\x9b");
}

TEST(LogText, CutsAtTheLimitOnWholeEscapes)
{
    std::string out;
    EXPECT_FALSE(LogTextEscape(out, 6, "ab\x1b\x1b", 4));
    EXPECT_EQ(out, "ab\\x1b");
    out.clear();
    EXPECT_FALSE(LogTextEscape(out, 5, "ab\x1b", 3));
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(Walk(4 + 5, "%d%s", 12345, "678"), "12345");
    EXPECT_EQ(Walk(4 + 7, "x%s", "line\n"), "xline") << "an escape is written whole or not at all";
    std::string big(100000, '\x01');
    EXPECT_EQ(Walk(4 + 65526, "%s", big.c_str()).size(), 65524u) << "no escape is split";
}

}  // namespace
