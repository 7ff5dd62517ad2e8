// Picture headers: the size each format's header gives (for icons the
// largest entry, for GIF the screen and every frame), refusals of headers
// cut short, malformed or of another format; and the bounded load, which
// refuses past its limits before decoding and decodes the rest with the
// format's own decoder (pictures written by SDL, SDL_image and the ffmpeg
// tool).
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/media_fixtures.h"
#include "common/temp_dir.h"
#include "state/host_files/picture_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Le16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& b, uint32_t v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}
void Be16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Be32(Bytes& b, uint32_t v)
{
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}
void Text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// One chunk: length, type, data and a checksum (not read).
void Chunk(Bytes& b, const char* type, const Bytes& data, uint32_t claimed)
{
    Be32(b, claimed);
    Text(b, type);
    b.insert(b.end(), data.begin(), data.end());
    Be32(b, 0);
}

// The signature, the header chunk and (unless `end` is false) the end chunk.
Bytes Png(uint32_t width, uint32_t height, uint32_t chunkLength = 13, bool end = true)
{
    Bytes b;
    Text(b, std::string("\x89PNG\r\n\x1a\n", 8));
    Bytes header;
    Be32(header, width);
    Be32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    Chunk(b, "IHDR", header, chunkLength);
    if (end) Chunk(b, "IEND", {}, 0);
    return b;
}

// A bitmap information header of 40 bytes (or the 12-byte core one).
Bytes Dib(int32_t width, int32_t height, bool core = false)
{
    Bytes b;
    if (core) {
        Le32(b, 12);
        Le16(b, uint32_t(width));
        Le16(b, uint32_t(height));
        Le16(b, 1);
        Le16(b, 24);
        return b;
    }
    Le32(b, 40);
    Le32(b, uint32_t(width));
    Le32(b, uint32_t(height));
    Le16(b, 1);
    Le16(b, 32);
    b.resize(40, 0);
    return b;
}

Bytes Bmp(int32_t width, int32_t height, bool core = false)
{
    Bytes b;
    Text(b, "BM");
    b.resize(14, 0);
    const Bytes dib = Dib(width, height, core);
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

// An icon (type 1) or cursor (type 2) file: one directory entry per picture.
Bytes Icon(int type, const std::vector<std::pair<uint8_t, Bytes>>& pictures)
{
    Bytes b;
    Le16(b, 0);
    Le16(b, uint32_t(type));
    Le16(b, uint32_t(pictures.size()));
    uint32_t offset = uint32_t(6 + 16 * pictures.size());
    for (const auto& p : pictures) {
        b.push_back(p.first);  // listed width
        b.push_back(p.first);  // listed height
        b.resize(b.size() + 6, 0);
        Le32(b, uint32_t(p.second.size()));
        Le32(b, offset);
        offset += uint32_t(p.second.size());
    }
    for (const auto& p : pictures) b.insert(b.end(), p.second.begin(), p.second.end());
    return b;
}

// A GIF of the given screen with frames at (left, top) of (width, height).
struct GifFrame {
    uint32_t left, top, width, height;
};
Bytes Gif(uint32_t width, uint32_t height, const std::vector<GifFrame>& frames, bool trailer = true)
{
    Bytes b;
    Text(b, "GIF89a");
    Le16(b, width);
    Le16(b, height);
    b.insert(b.end(), {0x80, 0, 0});  // a global table of two colours
    b.insert(b.end(), {0, 0, 0, 255, 255, 255});
    b.insert(b.end(), {0x21, 0xF9, 4, 0, 0, 0, 0, 0});  // a graphic control extension
    for (const GifFrame& f : frames) {
        b.push_back(0x2C);
        Le16(b, f.left);
        Le16(b, f.top);
        Le16(b, f.width);
        Le16(b, f.height);
        b.push_back(0);
        b.insert(b.end(), {2, 2, 0x4C, 0x01, 0});  // code size, one block, end
    }
    if (trailer) b.push_back(0x3B);
    return b;
}

// A JPEG with an application segment, a table and then a frame header.
Bytes Jpeg(uint8_t frameMarker, uint32_t width, uint32_t height)
{
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
    Be16(b, 16);
    Text(b, "JFIF");
    b.resize(b.size() + 10, 0);
    b.insert(b.end(), {0xFF, 0xFF, 0xDB});  // a fill byte, then a table
    Be16(b, 4);
    b.insert(b.end(), {0, 1});
    b.insert(b.end(), {0xFF, frameMarker});
    Be16(b, 11);
    b.push_back(8);
    Be16(b, height);
    Be16(b, width);
    b.insert(b.end(), {1, 1, 0x11, 0});
    return b;
}

Bytes Cut(Bytes b, size_t size)
{
    b.resize(size);
    return b;
}

// A GIF of one small frame, then a byte that begins no block (which a
// decoder may skip) and a frame of 20000x20000 after it.
Bytes GifHidingAFrame()
{
    Bytes b = Gif(16, 16, {{0, 0, 8, 8}}, false);
    b.push_back(0x00);
    const Bytes huge = Gif(1, 1, {{0, 0, 20000, 20000}});
    b.insert(b.end(), huge.begin() + 27, huge.end());  // its frame and trailer
    return b;
}

// 50 bytes: the header chunk, then a chunk that claims 1000 bytes of which
// five follow.
Bytes PngChunkPastTheEnd()
{
    Bytes b = Png(8, 8, 13, false);
    Chunk(b, "IDAT", {0x78, 0x9C, 0, 0, 0}, 1000);
    b.resize(50);
    return b;
}

TEST(PictureHeader, EachFormatGivesTheSizeItDecodesTo)
{
    struct Case {
        const char* name;
        Bytes bytes;
        PictureFormat format;
        int64_t width, height;
    };
    const Case cases[] = {
        {"PNG", Png(40000, 1), PictureFormat::kPng, 40000, 1},
        {"PNG, largest sides", Png(0xFFFFFFFF, 0x7FFFFFFF), PictureFormat::kPng, 0xFFFFFFFF, 0x7FFFFFFF},
        {"BMP", Bmp(32, 24), PictureFormat::kBmp, 32, 24},
        {"BMP top-down", Bmp(32, -24), PictureFormat::kBmp, 32, 24},
        {"BMP top-down at the int's end", Bmp(1, INT32_MIN), PictureFormat::kBmp, 1, 2147483648LL},
        {"BMP core header", Bmp(640, 480, true), PictureFormat::kBmp, 640, 480},
        {"GIF screen", Gif(300, 200, {{0, 0, 10, 10}}), PictureFormat::kGif, 300, 200},
        {"GIF frame past the screen", Gif(16, 16, {{0, 0, 8, 8}, {65535, 3, 65535, 40000}}), PictureFormat::kGif,
         131070, 40003},
        {"GIF without its trailer", Gif(16, 16, {{0, 0, 20000, 2}}, false), PictureFormat::kGif, 20000, 16},
        {"JPEG baseline", Jpeg(0xC0, 640, 480), PictureFormat::kJpeg, 640, 480},
        {"JPEG progressive", Jpeg(0xC2, 65535, 2), PictureFormat::kJpeg, 65535, 2},
        {"icon of bitmaps", Icon(1, {{16, Dib(16, 32)}, {0, Dib(256, 512)}}), PictureFormat::kIco, 256, 256},
        // The directory says 16; the picture in it says otherwise.
        {"cursor holding a wide PNG", Icon(2, {{16, Png(40000, 16)}}), PictureFormat::kCur, 40000, 16},
        {"cursor whose directory is the larger", Icon(2, {{0, Dib(32, 64)}}), PictureFormat::kCur, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PictureHeader header;
        std::string why;
        ASSERT_TRUE(PictureHeaderRead(c.bytes.data(), c.bytes.size(), &header, &why)) << why;
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
    }
}

TEST(PictureHeader, HeadersCutShortMalformedOrOfAnotherFormatAreRefused)
{
    Bytes icon = Icon(1, {{16, Dib(16, 32)}});
    Bytes iconOutside = icon;
    iconOutside[18] = 0xF0;  // the entry's offset past the file
    Bytes bmpUnknownHeader = Bmp(8, 8);
    bmpUnknownHeader[14] = 20;
    const std::pair<const char*, Bytes> cases[] = {
        {"nothing", {}},
        {"PNG signature only", Cut(Png(8, 8), 8)},
        {"PNG header cut short", Cut(Png(8, 8), 23)},
        {"PNG header chunk of another length", Png(8, 8, 12)},
        {"PNG of width 0", Png(0, 8)},
        {"BMP header cut short", Cut(Bmp(8, 8), 25)},
        {"BMP header of an unknown size", bmpUnknownHeader},
        {"BMP of negative width", Bmp(-8, 8)},
        {"BMP of height 0", Bmp(8, 0)},
        {"GIF screen cut short", Cut(Gif(8, 8, {}), 9)},
        {"GIF without a frame", Gif(8, 8, {})},
        {"GIF whose walk stops at an unknown byte, a huge frame after it", GifHidingAFrame()},
        {"PNG whose second chunk runs past the end", PngChunkPastTheEnd()},
        {"PNG without its end chunk", Png(8, 8, 13, false)},
        {"PNG whose end chunk is cut short", Cut(Png(8, 8), Png(8, 8).size() - 1)},
        {"cursor holding a PNG without its end chunk", Icon(2, {{16, Png(16, 16, 13, false)}})},
        {"cursor whose bitmap is of height 0", Icon(2, {{4, Dib(4, 0)}})},
        {"icon whose bitmap is one row (half a row of picture)", Icon(1, {{4, Dib(4, 1)}})},
        {"icon whose bitmap is of negative width", Icon(1, {{4, Dib(-4, 8)}})},
        {"JPEG without a frame header", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xD9}},
        {"JPEG frame header cut short", Cut(Jpeg(0xC0, 8, 8), 35)},
        {"JPEG of height 0 (given later)", Jpeg(0xC0, 8, 0)},
        {"JPEG segment of length 1", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 1}},
        {"icon without entries", Cut(Icon(1, {}), 6)},
        {"icon directory cut short", Cut(icon, 20)},
        {"icon entry outside the file", iconOutside},
        {"icon entry's picture cut short", Cut(icon, icon.size() - 30)},
        {"TGA", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x9C, 1, 0, 32, 0}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        PictureHeader header;
        std::string why;
        EXPECT_FALSE(PictureHeaderRead(c.second.data(), c.second.size(), &header, &why));
        EXPECT_FALSE(why.empty());
    }
}

class PictureLoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SDL_Init(0), 0) << SDL_GetError(); }
    void TearDown() override { SDL_Quit(); }

    // A picture of the given size in the format the writer writes.
    std::string Write(const char* name, int width, int height, int (*save)(SDL_Surface*, const std::string&))
    {
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return "";
        SDL_FillRect(s, nullptr, 0x336699FF);
        const std::string path = dir_.file(name);
        EXPECT_EQ(save(s, path), 0) << SDL_GetError();
        SDL_FreeSurface(s);
        return path;
    }
    TempDir dir_{"cg_picture"};
};

int SavePng(SDL_Surface* s, const std::string& path) { return IMG_SavePNG(s, path.c_str()); }
int SaveBmp(SDL_Surface* s, const std::string& path) { return SDL_SaveBMP(s, path.c_str()); }
int SaveJpg(SDL_Surface* s, const std::string& path) { return IMG_SaveJPG(s, path.c_str(), 90); }

TEST_F(PictureLoad, WithinTheLimitsEachFormatDecodesToItsSize)
{
    const PictureLimits limits = {64, 1u << 20};
    const struct {
        const char* name;
        int width, height;
        int (*save)(SDL_Surface*, const std::string&);
    } cases[] = {{"a.png", 64, 3, SavePng}, {"a.bmp", 5, 64, SaveBmp}, {"a.jpg", 17, 9, SaveJpg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why = "not cleared";
        SDL_Surface* s = PictureLoadBounded(Write(c.name, c.width, c.height, c.save), limits, &why);
        ASSERT_NE(s, nullptr) << why;
        EXPECT_EQ(s->w, c.width);
        EXPECT_EQ(s->h, c.height);
        SDL_FreeSurface(s);
    }
}

TEST_F(PictureLoad, PastTheLimitsOrUndecodableIsRefusedWithTheReason)
{
    const PictureLimits limits = {64, 4096};
    const std::string wide = Write("wide.png", 65, 1, SavePng);
    const std::string tall = Write("tall.bmp", 1, 65, SaveBmp);
    const std::string good = Write("good.png", 8, 8, SavePng);
    const std::string padded = dir_.file("padded.png");
    std::ofstream(padded, std::ios::binary) << ReadFile(good) << std::string(4097, '\0');
    // A header that reads, then no picture data.
    const std::string hollow = dir_.file("hollow.png");
    const Bytes header = Png(8, 8);
    std::ofstream(hollow, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), header.size());
    // PNG bytes under another format's name are read as what they are.
    const std::string misnamed = dir_.file("misnamed.gif");
    std::ofstream(misnamed, std::ios::binary) << ReadFile(wide);

    const std::pair<std::string, const char*> cases[] = {
        {wide, "65x1 is larger than 64 pixels a side"},
        {tall, "1x65 is larger than 64 pixels a side"},
        {misnamed, "65x1 is larger than 64 pixels a side"},
        {padded, "the file is larger than 4096 bytes"},
        {hollow, "it does not decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::string why;
        EXPECT_EQ(PictureLoadBounded(c.first, limits, &why), nullptr);
        EXPECT_EQ(why.rfind(c.second, 0), 0u) << why;
    }
    // A missing file is no refusal: nothing to say.
    std::string why = "not cleared";
    EXPECT_EQ(PictureLoadBounded(dir_.file("missing.png"), limits, &why), nullptr);
    EXPECT_EQ(why, "");
}

// A cursor file the host writes reaches only the decoders whose reading the
// check keeps to its walk: PNG, BMP, icon and cursor files. A GIF or a JPEG
// that passes the check is refused before any decoder sees it (SDL_image's
// GIF decoder crashed on a 34-byte one); the overlay's own pictures may
// still be either.
TEST_F(PictureLoad, CursorFilesOfOtherFormatsThanTheCheckKeepsSafeAreRefused)
{
    const PictureLimits cursor = {512, 4u << 20, kCursorPictureFormats};
    const PictureLimits any = {512, 4u << 20};
    const Bytes gif = Gif(1, 1, {{0, 0, 1, 1}});
    const std::string jpg = ReadFile(Write("a.jpg", 8, 8, SaveJpg));
    const std::string png = ReadFile(Write("a.png", 8, 8, SavePng));
    const std::string bmp = ReadFile(Write("a.bmp", 8, 8, SaveBmp));
    const struct {
        const char* name;
        std::string bytes;
        const char* refusal;  // with the cursor's formats; null: decodes
    } cases[] = {
        {"GIF", std::string(gif.begin(), gif.end()), "a GIF file is not taken here"},
        {"JPEG", jpg, "a JPEG file is not taken here"},
        {"PNG", png, nullptr},
        {"BMP", bmp, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        std::string why;
        SDL_Surface* s = PictureDecodeBounded(data, c.bytes.size(), cursor, &why);
        if (c.refusal) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(why, c.refusal);
        } else {
            EXPECT_NE(s, nullptr) << why;
        }
        SDL_FreeSurface(s);
        // Not for the file's want of a decoder: every one decodes otherwise.
        s = PictureDecodeBounded(data, c.bytes.size(), any, &why);
        EXPECT_NE(s, nullptr) << why;
        SDL_FreeSurface(s);
    }
}

// Pictures the ffmpeg tool writes, an independent writer of every format
// read here: the header gives their size and their decoder decodes them.
TEST_F(PictureLoad, PicturesOfAnotherWriterReadAtTheirSize)
{
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "ffmpeg is missing on CI";
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const struct {
        const char* name;
        const char* options;
        PictureFormat format;
        bool decodes;
    } cases[] = {
        {"a.png", "", PictureFormat::kPng, true},
        {"a.bmp", "", PictureFormat::kBmp, true},
        {"a.jpg", "", PictureFormat::kJpeg, true},
        {"a.gif", "", PictureFormat::kGif, true},
        {"three.gif", "-frames:v 3", PictureFormat::kGif, true},
        // SDL_image's icon decoder reads none of the icons ffmpeg writes
        // (IMG_Load neither): the header only.
        {"a.ico", "", PictureFormat::kIco, false},
    };
    const PictureLimits limits = {48, 1u << 20};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        ASSERT_EQ(fixtures::run(fixtures::ffmpeg("-f lavfi -i testsrc=s=48x32:r=5 -frames:v 1 " +
                                                 std::string(c.options) + " '" + path + "'")),
                  0);
        const std::string bytes = ReadFile(path);
        PictureHeader header;
        std::string why;
        ASSERT_TRUE(PictureHeaderRead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &header, &why))
            << why;
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, 48);
        EXPECT_EQ(header.height, 32);
        if (!c.decodes) continue;
        SDL_Surface* s = PictureLoadBounded(path, limits, &why);
        ASSERT_NE(s, nullptr) << why;
        EXPECT_EQ(s->w, 48);
        EXPECT_EQ(s->h, 32);
        SDL_FreeSurface(s);
    }
}

}  // namespace
