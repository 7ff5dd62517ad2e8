// Video source: channel set-up and its pipes, and the colour-code stamp,
// checked block by block, read back, and through ffmpeg's own conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/frame_pipe.h"
#include "capture/video_source.h"
#include "common/peer.h"
#include "common/temp_dir.h"
#include "state/qx_config.h"

namespace {

const uint8_t kY[8] = {0x10, 0x27, 0x86, 0x4c, 0xc2, 0x63, 0x9d, 0xeb};
const uint8_t kU[8] = {0x7c, 0xdd, 0x3e, 0x6f, 0x26, 0xb7, 0x98, 0x85};
const uint8_t kV[8] = {0x79, 0x77, 0x38, 0xdc, 0x80, 0xd1, 0x22, 0x87};
const uint8_t kRgb[8][3] = {{0, 0, 0},       {0, 0, 0xea},    {0, 0xea, 0},    {0xea, 0, 0},
                            {0xea, 0xea, 0}, {0xea, 0, 0xea}, {0, 0xea, 0xea}, {0xff, 0xff, 0xff}};
constexpr uint8_t kUntouched = 0x55;

// The block colours a counter must show: its octal digits, high first, then
// the four check blocks.
std::vector<int> expected_blocks(uint32_t counter, int digits)
{
    std::vector<int> out;
    for (int i = digits - 1; i >= 0; i--) out.push_back((int)((counter >> (3 * i)) & 7));
    long long x = (long long)(uint32_t)(counter * 32u);
    auto mod8 = [](long long v) { return (int)(((v % 8) + 8) % 8); };
    out.push_back(counter == 0 ? 0 : mod8(3 - x % 43));
    out.push_back(counter == 0 ? 0 : mod8(5 - x % 37));
    out.push_back(3);
    out.push_back(7);
    return out;
}

// A frame over its own buffer; planar YUV with tight rows unless told.
struct Frame {
    std::vector<uint8_t> bytes;
    VsrcFrame f{};
    Frame(int format, int width, int height)
    {
        f.pixelFormat = format;
        f.width = width;
        f.height = height;
        if (format == VSRC_PIX_YUV420P) {
            f.lineSize[0] = width;
            f.lineSize[1] = f.lineSize[2] = width / 2;
            f.size = width * height + 2 * (width / 2) * ((height + 1) / 2);
        } else {
            f.lineSize[0] = width * 4;
            f.size = width * 4 * height;
        }
        bytes.assign((size_t)f.size, kUntouched);
        f.data = bytes.data();
    }
};

void set_code(const char* value)
{
    vsrc_colorcode_deinit();
    qx_config_set("embed-colorcode", value);
    ASSERT_EQ(vsrc_colorcode_init(0), 0);
}

// Every pixel of the stamp's rows and nothing beyond them.
void check_yuv_stamp(const Frame& fr, uint32_t counter, int digits, int bw, int rows)
{
    std::vector<int> blocks = expected_blocks(counter, digits);
    int width = bw * (digits + 4);
    const uint8_t* y = vsrc_frame_plane(&fr.f, 0);
    const uint8_t* u = vsrc_frame_plane(&fr.f, 1);
    const uint8_t* v = vsrc_frame_plane(&fr.f, 2);
    for (int r = 0; r <= rows && r < fr.f.height; r++) {
        for (int x = 0; x <= width && x < fr.f.width; x++) {
            uint8_t want = (r < rows && x < width) ? kY[blocks[(size_t)(x / bw)]] : kUntouched;
            ASSERT_EQ(y[r * fr.f.lineSize[0] + x], want) << "counter " << counter << " row " << r << " x " << x;
        }
    }
    int half = bw / 2;
    for (int r = 0; r <= rows / 2 && r < (fr.f.height + 1) / 2; r++) {
        for (int x = 0; x <= half * (digits + 4) && x < fr.f.width / 2; x++) {
            bool in = r < rows / 2 && x < half * (digits + 4);
            int c = in ? blocks[(size_t)(x / half)] : 0;
            ASSERT_EQ(u[r * fr.f.lineSize[1] + x], in ? kU[c] : kUntouched) << counter << " " << r << " " << x;
            ASSERT_EQ(v[r * fr.f.lineSize[2] + x], in ? kV[c] : kUntouched) << counter << " " << r << " " << x;
        }
    }
}

TEST(ColorCode, YuvStampShowsTheCounterAndItsCheckBlocks)
{
    set_code("3 16 8");
    Frame fr(VSRC_PIX_YUV420P, 160, 40);
    for (uint32_t counter = 0; counter < 512; counter++) {
        uint32_t next = vsrc_colorcode_next(&fr.f);
        EXPECT_EQ(next, (counter + 1) & 511u);
        check_yuv_stamp(fr, counter, 3, 16, 8);
        uint32_t read = 12345;
        ASSERT_EQ(vsrc_colorcode_read(&fr.f, &read), 0) << counter;
        EXPECT_EQ(read, counter);
    }
    // a corrupted check block is noticed
    uint8_t* y = vsrc_frame_plane(&fr.f, 0);
    y[16 * 4 + 8] = kY[(expected_blocks(0, 3)[3] + 1) % 8];
    uint32_t read;
    EXPECT_EQ(vsrc_colorcode_read(&fr.f, &read), -1);
    vsrc_colorcode_deinit();
}

// The stamp goes wherever its rows fit the frame's width, whatever the
// height; a frame narrower than the stamp is left alone.
TEST(ColorCode, StampNeedsTheWidthNotTheHeight)
{
    set_code("3 16 8");  // 112 pixels wide
    Frame wide(VSRC_PIX_YUV420P, 640, 20);
    vsrc_colorcode_next(&wide.f);
    check_yuv_stamp(wide, 0, 3, 16, 8);
    Frame short_rows(VSRC_PIX_YUV420P, 128, 5);  // fewer rows than the stamp
    vsrc_colorcode_reset();
    vsrc_colorcode_next(&short_rows.f);
    check_yuv_stamp(short_rows, 0, 3, 16, 5);
    Frame narrow(VSRC_PIX_YUV420P, 96, 400);
    vsrc_colorcode_next(&narrow.f);
    EXPECT_EQ(narrow.bytes, std::vector<uint8_t>(narrow.bytes.size(), kUntouched));
    vsrc_colorcode_deinit();
}

// A frame whose bytes end before the stamp's rows do (its planes placed
// by line sizes wider than its size allows, as a pipe frame's header lays
// out a picture of the channel's full height) is left alone: nothing is
// written or read past its size. The same stamp fits once the bytes reach.
TEST(ColorCode, StampStaysInsideTheFrameBytes)
{
    set_code("3 16 8");  // 112 pixels wide, 8 rows
    struct Case {
        const char* what;
        int format, width, height, lineSize, size;
        bool fits;
    };
    const int vEnd = 160 * 40 + 80 * 20 + 3 * 80 + 56;  // end of the V plane's fourth stamp row
    const Case cases[] = {
        {"YUV planes at the pipe's stride past the size", VSRC_PIX_YUV420P, 160, 40, 640, 640 * 40, false},
        {"YUV one byte short of the last V row", VSRC_PIX_YUV420P, 160, 40, 0, vEnd - 1, false},
        {"YUV exactly up to the last V row", VSRC_PIX_YUV420P, 160, 40, 0, vEnd, true},
        {"RGBA one byte short of the last row", VSRC_PIX_RGBA, 160, 40, 640, 7 * 640 + 112 * 4 - 1, false},
        {"RGBA exactly up to the last row", VSRC_PIX_RGBA, 160, 40, 640, 7 * 640 + 112 * 4, true},
    };
    for (const Case& c : cases) {
        // exactly size bytes, so that a write past them is seen
        std::vector<uint8_t> bytes((size_t)c.size, kUntouched);
        VsrcFrame f{};
        f.pixelFormat = c.format;
        f.width = c.width;
        f.height = c.height;
        if (c.format == VSRC_PIX_YUV420P && c.lineSize == 0) {
            f.lineSize[0] = c.width;
            f.lineSize[1] = f.lineSize[2] = c.width / 2;
        } else {
            for (int& ls : f.lineSize) ls = c.lineSize;
        }
        f.size = c.size;
        f.data = bytes.data();
        vsrc_colorcode_reset();
        vsrc_colorcode_next(&f);
        uint32_t read = 99;
        if (c.fits) {
            EXPECT_EQ(vsrc_colorcode_read(&f, &read), 0) << c.what;
            EXPECT_EQ(read, 0u) << c.what;
        } else {
            EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), kUntouched)) << c.what;
            EXPECT_EQ(vsrc_colorcode_read(&f, &read), -1) << c.what;
        }
    }
    vsrc_colorcode_deinit();
}

TEST(ColorCode, RgbaAndBgraStampsUseTheirByteOrder)
{
    set_code("2 4 3");
    for (int format : {VSRC_PIX_RGBA, VSRC_PIX_BGRA}) {
        vsrc_colorcode_reset();
        Frame fr(format, 40, 6);
        for (int i = 0; i < 13; i++) vsrc_colorcode_next(&fr.f);  // stamps 12 last
        std::vector<int> blocks = expected_blocks(12, 2);
        for (int r = 0; r < 4; r++) {
            for (int x = 0; x < 40; x++) {
                const uint8_t* p = fr.f.data + r * fr.f.lineSize[0] + x * 4;
                if (r >= 3 || x >= 24) {
                    ASSERT_EQ(p[0], kUntouched);
                    continue;
                }
                const uint8_t* rgb = kRgb[blocks[(size_t)(x / 4)]];
                bool bgra = format == VSRC_PIX_BGRA;
                ASSERT_EQ(p[0], bgra ? rgb[2] : rgb[0]) << format << " " << x;
                ASSERT_EQ(p[1], rgb[1]);
                ASSERT_EQ(p[2], bgra ? rgb[0] : rgb[2]);
                ASSERT_EQ(p[3], 0xff);
            }
        }
        uint32_t read;
        ASSERT_EQ(vsrc_colorcode_read(&fr.f, &read), 0);
        EXPECT_EQ(read, 12u);
    }
    vsrc_colorcode_deinit();
}

// ffmpeg turns the YUV stamps into RGB: each block comes out as the RGB
// table's colour, so the two tables draw the same picture.
TEST(ColorCode, FfmpegSeesTheSameColoursAsTheRgbTable)
{
    bool ok = false;
    peer::run("ffmpeg -version >/dev/null 2>&1", &ok);
    if (!ok) GTEST_SKIP() << "no ffmpeg";
    set_code("1 32 16");  // one digit: counters 0 to 7 show every colour
    TempDir dir("lib21_vsrc");
    std::string in = dir.path() + "/stamps.yuv", out = dir.path() + "/stamps.rgb";
    FILE* f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int counter = 0; counter < 8; counter++) {
        Frame fr(VSRC_PIX_YUV420P, 160, 16);
        vsrc_colorcode_next(&fr.f);
        fwrite(fr.bytes.data(), 1, fr.bytes.size(), f);
    }
    fclose(f);
    peer::run("ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 160x16 -i " + in +
                  " -f rawvideo -pix_fmt rgb24 " + out,
              &ok);
    ASSERT_TRUE(ok);
    f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> rgb(160 * 16 * 3 * 8);
    ASSERT_EQ(fread(rgb.data(), 1, rgb.size(), f), rgb.size());
    fclose(f);
    for (uint32_t counter = 0; counter < 8; counter++) {
        std::vector<int> blocks = expected_blocks(counter, 1);
        for (size_t b = 0; b < blocks.size(); b++) {
            const uint8_t* p = &rgb[counter * 160 * 16 * 3 + (8 * 160 + b * 32 + 16) * 3];  // row 8, block centre
            // the YUV table is a rounded one: within 40 of the RGB value per
            // channel, and nearer to its own colour than to any other
            int best = 0, best_dist = 1 << 30;
            for (int c = 0; c < 8; c++) {
                int d = 0;
                for (int k = 0; k < 3; k++) d += (p[k] - kRgb[c][k]) * (p[k] - kRgb[c][k]);
                if (d < best_dist) best_dist = d, best = c;
            }
            EXPECT_EQ(best, blocks[b]) << "counter " << counter << " block " << b;
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(p[k], kRgb[blocks[b]][k], 40)
                    << "counter " << counter << " block " << b << " channel " << k;
        }
    }
    vsrc_colorcode_deinit();
}

TEST(ColorCode, InitNeedsThreePositiveNumbersAndWritesTimeStamps)
{
    vsrc_colorcode_deinit();
    for (const char* bad : {"", "3 16", "0 16 8", "3 0 8", "3 -16 8"}) {
        qx_config_set("embed-colorcode", bad);
        EXPECT_EQ(vsrc_colorcode_init(0), -1) << bad;
    }
    TempDir dir("lib21_vsrc");
    std::string stamps = dir.path() + "/stamps.txt";
    qx_config_set("save-colorcode-timestamp", stamps.c_str());
    set_code("12 300 8");  // capped: 10 digits of 128 pixels
    Frame fr(VSRC_PIX_YUV420P, 128 * 14, 8);
    vsrc_colorcode_next(&fr.f);
    vsrc_colorcode_next(&fr.f);
    check_yuv_stamp(fr, 1, 10, 128, 8);
    vsrc_colorcode_deinit();
    qx_config_set("save-colorcode-timestamp", "");
    FILE* f = fopen(stamps.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned counter;
    long sec, usec;
    ASSERT_EQ(fscanf(f, "%u %ld.%ld", &counter, &sec, &usec), 3);
    EXPECT_EQ(counter, 0u);
    ASSERT_EQ(fscanf(f, "%u %ld.%ld", &counter, &sec, &usec), 3);
    EXPECT_EQ(counter, 1u);
    fclose(f);
}

TEST(VideoSource, SetupBuildsChannelsAndTheirPipes)
{
    VsrcConfig two[2] = {{1280, 720, 5120}, {640, 480, 2560}};
    EXPECT_EQ(vsrc_setup(two, 0), -1);
    EXPECT_EQ(vsrc_setup(two, 3), -1);
    EXPECT_EQ(vsrc_setup(nullptr, 1), -1);

    qx_config_set("max-resolution", "2600 1000");  // height below the floor
    qx_config_set("output-resolution", "1920 1080");
    ASSERT_EQ(vsrc_setup(two, 2), 0);
    EXPECT_EQ(vsrc_channel_count(), 2);
    EXPECT_STREQ(vsrc_pipe_name(1), "video-1");
    EXPECT_EQ(vsrc_max_width(0), 2600);
    EXPECT_EQ(vsrc_max_height(0), 1600);
    EXPECT_EQ(vsrc_max_stride(0), 10400);
    EXPECT_EQ(vsrc_curr_width(1), 640);
    EXPECT_EQ(vsrc_curr_stride(1), 2560);
    EXPECT_EQ(vsrc_out_width(1), 1920);
    EXPECT_EQ(vsrc_out_stride(1), 7680);
    EXPECT_EQ(vsrc_max_frame_size(0), 10400 * 1600 + 16);
    EXPECT_EQ(vsrc_max_width(2), -1);
    EXPECT_EQ(vsrc_pipe_name(-1), nullptr);
    EXPECT_EQ(vsrc_add_pipe_name(0, "extra"), 0);
    EXPECT_STREQ(vsrc_pipe_name(0), "extra");  // the newest name first

    for (int ch = 0; ch < 2; ch++) {
        Dpipe* pipe = dpipe_find(ch ? "video-1" : "video-0");
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->frames.size(), 8u);
        EXPECT_EQ(pipe->frameSize, 10400 * 1600 + 120);
        for (auto& frame : pipe->frames) {
            auto* vf = static_cast<VsrcFrame*>(frame->data);
            EXPECT_EQ((uintptr_t)vf->data % 16, 0u);
            EXPECT_EQ(vf->lineSize[3], 10400);
            EXPECT_EQ(vf->size, 10400 * 1600);
            // the picture ends inside the pipe frame
            EXPECT_LE(vf->data + vf->size, (uint8_t*)frame->data + pipe->frameSize);
        }
    }
    // the pipes exist: a second set-up fails until they are closed
    EXPECT_EQ(vsrc_setup_single(320, 200, 1280), -1);
    dpipe_close(dpipe_find("video-0"));
    dpipe_close(dpipe_find("video-1"));
    qx_config_set("output-resolution", "");
    ASSERT_EQ(vsrc_setup_single(320, 200, 1280), 0);
    EXPECT_EQ(vsrc_channel_count(), 1);
    EXPECT_EQ(vsrc_out_stride(0), 1280);
    dpipe_close(dpipe_find("video-0"));
    // a maximum whose frames would not fit an int is refused, not wrapped
    qx_config_set("max-resolution", "100000 100000");
    EXPECT_EQ(vsrc_setup_single(320, 200, 1280), -1);
    EXPECT_EQ(dpipe_find("video-0"), nullptr);
    qx_config_set("max-resolution", "");
}

}  // namespace
