/*
 * Checks the packed date value from idatetime.h against a bit layout computed by Python, then the
 * field macros, the strftime-like formatter with an output buffer, with none and with a size
 * limit, the current-time call, and the console escape sequences captured from stdout.
 */
#include <gtest/gtest.h>

#include "system/idatetime.h"
#include "common/peer.h"

namespace {

TEST(DateTime, PacksLikeThePythonReferenceAndFormats)
{
    uint64_t v = 0;
    // The arguments are year, month, day, weekday, hour, minute, second and millisecond; the
    // Python shifts (year at bit 48, milliseconds in the low ten bits) fix the layout that the
    // macros below read back.
    iposix_date_make(&v, 2024, 3, 5, 2, 14, 7, 9, 42);
    bool ok = false;
    std::string expect = peer::trim(
        peer::run(CG_PYTHON3 " -c \"print((2024<<48)|(3<<35)|(5<<30)|(2<<27)|(14<<22)|(7<<16)|(9<<10)|42)\"", &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::to_string(v), expect);
    EXPECT_EQ(IPOSIX_DATE_YEAR(v), 2024);
    EXPECT_EQ(IPOSIX_DATE_MON(v), 3);
    EXPECT_EQ(IPOSIX_DATE_MDAY(v), 5);
    EXPECT_EQ(IPOSIX_DATE_WDAY(v), 2);
    EXPECT_EQ(IPOSIX_DATE_HOUR(v), 14);
    EXPECT_EQ(IPOSIX_DATE_MIN(v), 7);
    EXPECT_EQ(IPOSIX_DATE_SEC(v), 9);
    EXPECT_EQ(IPOSIX_DATE_MS(v), 42);

    uint64_t noon = 0, bad = 0;
    iposix_date_make(&noon, 2026, 9, 17, 4, 12, 0, 5, 7);
    // Month 0 is out of range, and its month names format as "?".
    iposix_date_make(&bad, 2026, 0, 1, 0, 0, 0, 0, 0);
    struct {
        const char* fmt;
        uint64_t value;
        const char* expect;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S.%f %a", v, "2024-03-05 14:07:09.042 Tus"},
        {"%y %h %p %A %b %B %D %s %F", v, "24 02 PM Tuesday Mar March 02 09 042"},
        {"%h%P %A %B", noon, "00PM Thurday September"},
        {"100%% %q %", v, "100% %q %"},
        {"%b %B", bad, "? ?"},
        {"", v, ""},
    };
    for (auto& c : cases) {
        char out[128];
        EXPECT_STREQ(iposix_date_format(c.fmt, c.value, out), c.expect) << c.fmt;
        // With a null output the formatter still returns the text, so it writes into storage of
        // its own.
        EXPECT_STREQ(iposix_date_format(c.fmt, c.value, nullptr), c.expect) << c.fmt;
    }
    char small[8];
    // The _s form keeps size-1 characters plus a NUL: 8 bytes hold "Septemb".
    EXPECT_STREQ(iposix_date_format_s("%B %Y", noon, small, sizeof(small)), "Septemb");

    uint64_t now = 0;
    // The return value must equal the millisecond field of the value stored in now.
    int ms = iposix_datetime(1, &now);
    EXPECT_EQ(ms, IPOSIX_DATE_MS(now));
    EXPECT_GE(IPOSIX_DATE_YEAR(now), 2024);
    EXPECT_GE(IPOSIX_DATE_MON(now), 1);
}

TEST(Console, EscapesForColourCursorResetAndClear)
{
    char text[16];
    EXPECT_STREQ(iconsole_color_text(13, text), "\33[01;35;40m");
    EXPECT_STREQ(iconsole_color_text(7, text), "\33[37;40m");
    EXPECT_STREQ(iconsole_color_text(0x4A, text), "\33[01;32;44m");
    testing::internal::CaptureStdout();
    iconsole_set_color(13);
    iconsole_cursor(3, 4);
    iconsole_reset();
    iconsole_clear();
    // fflush pushes the buffered escapes to the capture before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\33[01;35;40m\33[3;4H\33[0m\33[2J");
}

}  // namespace
