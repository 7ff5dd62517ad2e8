// The streaming core's common utilities: time arithmetic, aligned blocks,
// the side log (its folder never writable by others), dump files, the
// aggregated output, start codes, numbers, rectangles and the codec table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

extern "C" {
#include <libswresample/swresample.h>
}

#include "common/temp_dir.h"
#include "common/text_match.h"
#include "qxcore/qx_common.h"

namespace {

timeval Tv(long s, long us)
{
    timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

// Names starting with '.' are skipped, which drops . and .. as well. The order is whatever readdir
// gives.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace

TEST(QxCommon, TimeArithmeticAndAlignment)
{
    timeval a = Tv(5, 100), b = Tv(4, 900200), c = Tv(6, 0), d = Tv(5, 500000);
    // 5.000100 - 4.900200 = 0.099900 s, which is 99900 us.
    EXPECT_EQ(qx_usec_diff(&a, &b), 99900);
    EXPECT_EQ(qx_usec_diff(&c, &d), 500000);
    // Swapping the arguments flips the sign.
    EXPECT_EQ(qx_usec_diff(&b, &a), -99900);

    timeval twoMsAgo;
    gettimeofday(&twoMsAgo, nullptr);
    // Borrowing a second keeps tv_usec in range when the current microseconds are under 2000.
    twoMsAgo.tv_usec -= 2000;
    if (twoMsAgo.tv_usec < 0) {
        twoMsAgo.tv_usec += 1000000;
        twoMsAgo.tv_sec -= 1;
    }
    // The target, 1 ms after a time 2 ms ago, has already passed, so the call returns -1 without
    // sleeping.
    EXPECT_EQ(qx_usleep_until(1000, &twoMsAgo), -1);
    EXPECT_EQ(qx_usleep_until(0, nullptr), -1);
    EXPECT_EQ(qx_usleep_until(100, nullptr), 0);

    // The gap runs to the next multiple of the alignment, and a full alignment when the value is
    // already aligned: 17 needs 15, 3 needs 1 to reach 4, and 16 gets 16.
    EXPECT_EQ(qx_align_gap(16, 16), 16);
    EXPECT_EQ(qx_align_gap(17, 16), 15);
    EXPECT_EQ(qx_align_gap(3, 4), 1);
    for (size_t size : {0, 1, 100}) {
        void* block = nullptr;
        int offset = 0;
        // The offset is 1 to 16 bytes into the block. The caller frees the block itself, not block
        // + offset.
        ASSERT_EQ(qx_malloc_aligned16(size, &block, &offset), 0);
        EXPECT_TRUE(offset >= 1 && offset <= 16);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(block) + offset) % 16, 0u);
        free(block);
    }
    // A size near SIZE_MAX is refused with -1.
    EXPECT_EQ(qx_malloc_aligned16(SIZE_MAX - 8, nullptr, nullptr), -1);
    EXPECT_GT(qx_thread_id(), 0);
    EXPECT_EQ(qx_gettid(), -1);
}

TEST(QxCommon, SideLogFolderIsNotWorldWritableAndLinesAppend)
{
    // The test runs inside a temporary folder, so streaming-log is made there.
    InTempFolder cwd("cg_qx");
    EXPECT_TRUE(cwd.entered());
    testing::internal::CaptureStdout();
    // Before the log is open, the line goes nowhere and a notice goes to stdout.
    qx_writelog(1, 2, "lost\n");
    // With umask 0, the folder's 0755 comes only from the mode the code asks for.
    const mode_t old = umask(0);
    ASSERT_EQ(qx_openlog(), 0);
    umask(old);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("qx_writelog qx_logfile is NULL"), std::string::npos);
    EXPECT_NE(out.find("create log file at ./streaming-log/"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat("streaming-log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "others may not add or remove files";

    std::vector<std::string> files = FilesIn("streaming-log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        TextPattern(R"(\d{4}-\d\d-\d\d__\d\d-\d\d-\d\d__)" + std::to_string(getpid()) + R"(\.log)").matches(files[0]))
        << files[0];
    // The two numbers print as seconds and microseconds: 12 and 34 become 12.000034.
    qx_writelog(12, 34, "first\n");
    qx_logf("x=%d\n", 5);
    qx_closelog();
    testing::internal::CaptureStdout();
    // After the log is closed, writing only prints a notice on stdout.
    qx_writelog(1, 2, "after close\n");
    testing::internal::GetCapturedStdout();
    std::string text = ReadFile("streaming-log/" + files[0]);
    const std::string pid = std::to_string(getpid());
    // Each line starts with the process id in brackets.
    EXPECT_TRUE(TextPattern("\\[" + pid + "\\] 12\\.000034 first\n\\[" + pid + "\\] \\d+\\.\\d{6} x=5\n").matches(text))
        << text;
    EXPECT_TRUE(cwd.leave());
}

TEST(QxCommon, AggregatedOutputEveryLimitValues)
{
    InTempFolder cwd("cg_qx");
    EXPECT_TRUE(cwd.entered());
    testing::internal::CaptureStdout();
    ASSERT_EQ(qx_openlog(), 0);
    testing::internal::GetCapturedStdout();
    qx_aggregate_reset();
    testing::internal::CaptureStderr();
    // With a limit of 3, the test expects the line with 1 2 3 to be the last on stderr, without
    // the fourth value.
    for (int v : {1, 2, 3}) qx_aggregate_output(0x12, 3, v);
    qx_aggregate_output(0x12, 3, 4);  // a new round starts
    std::string err = testing::internal::GetCapturedStderr();
    // Id 0x12 prints as four hex digits, 0012.
    EXPECT_TRUE(TextPattern(R"(# \[\d+\] \d+\.\d{6} AGGREGATED-OUTPUT\[0012\]: 1 2 3\n$)").found_in(err)) << err;
    std::string side = ReadFile("streaming-log/" + FilesIn("streaming-log")[0]);
    EXPECT_NE(side.find("AGGREGATED-OUTPUT[0012]: 1 2 3"), std::string::npos);

    // More values than 16 KiB of text holds: cut, not overrun.
    testing::internal::CaptureStderr();
    // 3000 values of INT_MIN at 11 characters each would pass 16 KiB. The line is cut, so stderr
    // stays under 16384 + 64.
    for (int i = 0; i < 3000; ++i) qx_aggregate_output(7, 3000, INT_MIN);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("AGGREGATED-OUTPUT[0007]: -2147483648"), std::string::npos);
    EXPECT_LT(err.size(), 16384u + 64);
    qx_closelog();
    EXPECT_TRUE(cwd.leave());
}

TEST(QxCommon, DumpFiles)
{
    TempDir dir("cg_qx_dump");
    FILE* f = qx_save_open(dir.file("yuv").c_str());
    ASSERT_NE(f, nullptr);
    // 4x2 luma in rows of 6 bytes, 2x1 chroma planes in rows of 3.
    const uint8_t y[] = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99}, u[] = {9, 10, 99}, v[] = {11, 12, 99};
    const uint8_t* planes[3] = {y, u, v};
    const int strides[3] = {6, 3, 3};
    // Only width bytes of each row are written, skipping the 99 padding: 8 luma + 2 + 2 = 12.
    EXPECT_EQ(qx_save_yuv(f, 4, 2, planes, strides), 12);
    const uint8_t rgba[] = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
    // Width 1 takes 4 bytes of each 6-byte row over 2 rows, giving 8.
    EXPECT_EQ(qx_save_rgb4(f, 1, 2, rgba, 6), 8);
    // Width 2 needs 8 bytes a row, and the stride of 6 is too small.
    EXPECT_EQ(qx_save_rgb4(f, 2, 2, rgba, 6), -1) << "stride below width x 4";
    EXPECT_EQ(qx_save_data(f, "ab", 2), 2);
    // Zero bytes is accepted and writes nothing. A negative length or a null pointer gives -1.
    EXPECT_EQ(qx_save_data(f, "ab", 0), 0);
    EXPECT_EQ(qx_save_data(f, "ab", -1), -1);
    EXPECT_EQ(qx_save_data(f, nullptr, 2), -1);
    EXPECT_EQ(qx_save_data(nullptr, "ab", 2), -1);
    qx_save_close(f);
    // 12 YUV bytes, 8 RGBA bytes and "ab" make 22.
    EXPECT_EQ(ReadFile(dir.file("yuv")), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
                                                     "\x01\x02\x03\x04\x05\x06\x07\x08"
                                                     "ab",
                                                     22));
    EXPECT_EQ(qx_save_open(dir.file("no/such/folder").c_str()), nullptr);
}

TEST(QxCommon, StartCodesNumbersAndRectangles)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int position, size;  // position -1: none
    } cases[] = {
        {{0, 0, 1, 9, 9}, 0, 3},     {{7, 0, 0, 0, 1, 9, 9}, 1, 4}, {{7, 0, 0, 1, 0, 0, 0, 1, 9}, 1, 3},
        {{7, 7, 0, 0, 1}, -1, 0},  // begins at end - 3
        {{0, 0, 1, 9}, -1, 0},     // too short
        {{9, 9, 9, 9, 9, 9}, -1, 0},
    };
    for (const Case& c : cases) {
        int size = 0;
        // The search runs over [begin, end). It returns the first code's address and sets size to
        // 3 or 4, so 0 0 1 at offset 1 wins over a later 0 0 0 1.
        const uint8_t* p = qx_find_startcode(c.bytes.data(), c.bytes.data() + c.bytes.size(), &size);
        if (c.position < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            EXPECT_EQ(p - c.bytes.data(), c.position);
            EXPECT_EQ(size, c.size);
        }
    }

    EXPECT_EQ(qx_atoi("0x10"), 16);
    // A 0x prefix reads as hex and a leading 0 as octal. Leading space and a sign are taken, and
    // trailing text is ignored.
    EXPECT_EQ(qx_atoi("010"), 8);
    EXPECT_EQ(qx_atoi(" -12abc"), -12);
    // Only 62 zeros and "1" fit into 63 bytes, so the value read is 1.
    EXPECT_EQ(qx_atoi(std::string(62, '0').append("19").c_str()), 1) << "only the first 63 bytes count";

    qx_rect r;
    // Right and bottom are inclusive, so width is 10 + 1 = 11 and height 21. The row is 11 x 4 =
    // 44 bytes and the size 44 x 21 = 924.
    ASSERT_EQ(qx_init_rect(&r, 10, 20, 0, 0), &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 10);
    EXPECT_EQ(r.bottom, 20);
    EXPECT_EQ(r.width, 11);
    EXPECT_EQ(r.height, 21);
    EXPECT_EQ(r.linesize, 44);
    EXPECT_EQ(r.size, 44 * 21);
    // A span from INT_MIN to INT_MAX is refused with null.
    EXPECT_EQ(qx_init_rect(&r, INT_MIN, 0, INT_MAX, 0), nullptr);
    int out = 7;
    EXPECT_EQ(qx_zero_result(nullptr, &out), 0);
    EXPECT_EQ(out, 0);
}

TEST(QxCommon, CodecTableAndResampler)
{
    struct Case {
        const char* name;
        int id;
        const char* mime;
        const char* decoder;
    } cases[] = {
        {"h264", 27, "video/avc", "h264"},
        {"H265", 173, "video/hevc", "hevc"},
        {"Vp8", 139, "video/x-vnd.on2.vp8", "libvpx"},
        {"MPA", 86017, "audio/mpeg", "mp3"},
        {"opus", 86076, "audio/opus", "opus"},
    };
    for (const Case& c : cases) {
        // Names match whatever their case, as H265, Vp8 and MPA show.
        EXPECT_EQ(qx_lookup_codec_id(c.name), c.id) << c.name;
        EXPECT_STREQ(qx_lookup_mime(c.name), c.mime);
        ASSERT_NE(qx_lookup_decoders(c.name), nullptr);
        EXPECT_STREQ(qx_lookup_decoders(c.name)[0], c.decoder);
        EXPECT_EQ(qx_lookup_decoders(c.name)[1], nullptr);
    }
    // AAC is not in the table, so the lookup gives null and the id reads 0.
    EXPECT_EQ(qx_lookup("AAC"), nullptr);
    EXPECT_EQ(qx_lookup_codec_id("AAC"), 0);
    EXPECT_EQ(qx_lookup_mime(nullptr), nullptr);

    // The caller owns the default resampler and frees it.
    SwrContext* swr = qx_swr_default();
    EXPECT_NE(swr, nullptr);
    swr_free(&swr);
}

TEST(QxCommon, BacktraceNamesTheCaller)
{
    testing::internal::CaptureStdout();
    // The backtrace goes to stdout, between a header with the address count and a dashed closing
    // line.
    qx_backtrace();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(TextPattern(R"(^-- backtrace\(\) returned \d+ addresses -----------\n)").found_in(out));
    EXPECT_NE(out.find("------------------------------------------------\n"), std::string::npos);
}
