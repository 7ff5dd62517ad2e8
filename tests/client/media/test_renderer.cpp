// SDL renderer, NV12 texture entry and frame converter cache in a window
// on a private display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pixelbuffer/pixel_buffer.h"
#include "media/frame_converter.h"
#include "common/log_capture.h"
#include "common/media_fixtures.h"
#include "common/sdl_video.h"
#include "media/renderer.h"
#include "hwdecode/hw_decode.h"
#include "sdlnv12/sdl_nv12.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Each test gets its own window on a private display, so the renderer and textures never carry
// over from one test to the next.
class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // If this assertion fails, window_ stays null and TearDown skips destroying it.
        ASSERT_TRUE(sdl_.startOnPrivateDisplay()) << sdl_.failure();
        window_ = SDL_CreateWindow("renderer test", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
    }
    void TearDown() override
    {
        // Puts back the two-entry font list that the overlay test's drawing case uses, so a
        // missing path set by that test does not carry into later tests.
        SetOverlayFontPaths({"FreeSans.ttf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf"});
        if (window_) SDL_DestroyWindow(window_);
        sdl_.stop();
    }

    // Init failure is only recorded with EXPECT, so a renderer is still returned and the calling
    // test goes on.
    std::unique_ptr<SdlRenderer> makeRenderer(int width = kWidth, int height = kHeight)
    {
        auto renderer = std::make_unique<SdlRenderer>();
        RendererSettings settings;
        settings.window = window_;
        settings.width = width;
        settings.height = height;
        EXPECT_TRUE(renderer->init(settings)) << SDL_GetError();
        return renderer;
    }

    // The output as 0xRRGGBB words.
    std::vector<uint32_t> readBack(SDL_Renderer* renderer)
    {
        // RGB888 uses four bytes per pixel, hence the pitch of kWidth * 4. The whole output is
        // read at the window size, whatever size the picture had.
        std::vector<uint32_t> pixels(kWidth * kHeight);
        EXPECT_EQ(SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB888, pixels.data(), kWidth * 4), 0)
            << SDL_GetError();
        // Clears the unused top byte so comparisons see only the colour bits.
        for (auto& p : pixels) p &= 0xffffff;
        return pixels;
    }

    fixtures::SdlVideo sdl_;
    SDL_Window* window_ = nullptr;
};

// A planar 4:2:0 picture of one colour.
AVFramePtr solidPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    AVFramePtr frame = MakeFramePtr(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Alignment 0 lets libavutil choose the padding, so linesize can exceed width. That is why the
    // rows below are filled one at a time by linesize.
    av_frame_get_buffer(frame.get(), 0);
    for (int row = 0; row < height; ++row) std::memset(frame->data[0] + row * frame->linesize[0], y, width);
    // Chroma planes are half size, rounded up. A 96x64 picture has 48x32 chroma, and a width of 5
    // would give 3.
    for (int row = 0; row < (height + 1) / 2; ++row) {
        std::memset(frame->data[1] + row * frame->linesize[1], u, (width + 1) / 2);
        std::memset(frame->data[2] + row * frame->linesize[2], v, (width + 1) / 2);
    }
    return frame;
}

// The picture converted to NV12 through the converter cache and wrapped
// the way a hardware decoder hands its pictures over (plane 3).
AVFramePtr hardwarePicture(const AVFrame* source, PixelBuffer** keep)
{
    // The source and target sizes are equal, so only the format changes. The context comes from
    // the cache and is not freed here.
    SwsContext* converter = FrameConverterGet(source->width, source->height, source->format, source->width,
                                              source->height, AV_PIX_FMT_NV12);
    EXPECT_NE(converter, nullptr);
    PixelBuffer* buffer = PixelBufferCreateNV12(source->width, source->height);
    sws_scale(converter, source->data, source->linesize, 0, source->height, buffer->planes, buffer->pitches);
    *keep = buffer;
    AVFramePtr frame = MakeFramePtr(av_frame_alloc());
    frame->format = HwDecodePixelFormat();
    frame->width = source->width;
    frame->height = source->height;
    frame->data[3] = reinterpret_cast<uint8_t*>(buffer);
    return frame;
}

// A shift of 16 gives red, 8 gives green and 0 gives blue, matching the 0xRRGGBB words from
// readBack.
uint32_t channel(uint32_t rgb, int shift) { return (rgb >> shift) & 0xff; }

// Averages the absolute per-channel difference over every pixel, on a 0..255 scale. If each pixel
// is off by 3 in a single channel, the result is 1.0. The vectors must have the same length.
double meanDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int shift : {0, 8, 16}) sum += std::abs(int(channel(a[i], shift)) - int(channel(b[i], shift)));
    }
    return sum / (a.size() * 3.0);
}

// A renderer made ahead of the stream is initialised again with the
// stream's sizes: the same SDL renderer serves (the window holds one), and
// another window or type is refused.
TEST_F(WindowTest, InitAgainKeepsTheRendererMadeForTheWindow)
{
    // Sizes the first init unlike the stream, as if the renderer had been created before the
    // stream was known.
    auto renderer = makeRenderer(64, 48);
    SDL_Renderer* sdl = renderer->sdlRenderer();
    ASSERT_NE(sdl, nullptr);
    RendererSettings settings;
    settings.window = window_;
    settings.width = kWidth;
    settings.height = kHeight;
    EXPECT_TRUE(renderer->init(settings));
    EXPECT_EQ(renderer->sdlRenderer(), sdl);
    // Asking for the hardware type from the same object fails and keeps the existing SDL renderer.
    settings.type = RENDERER_TYPE_HARDWARE;
    EXPECT_FALSE(renderer->init(settings));
    EXPECT_EQ(renderer->sdlRenderer(), sdl);
}

TEST_F(WindowTest, TextureFollowsEachPictureSizeAndFormat)
{
    auto renderer = makeRenderer();
    SDL_Renderer* sdl = renderer->sdlRenderer();
    // Each step renders one picture. dominant is the shift of the channel that must read above
    // 200, while the other two must stay below 60.
    const struct {
        int width, height;
        bool hardware;
        uint8_t y, u, v;
        uint32_t dominant;  // the channel that must dominate the output
    } steps[] = {
        {kWidth, kHeight, false, 81, 90, 240, 16},  // red, the stream's size
        {96, 64, false, 41, 240, 110, 0},           // blue, smaller: no read past its planes
        {kWidth, kHeight, true, 145, 54, 34, 8},    // green, as a hardware picture
        {64, 48, false, 81, 90, 240, 16},           // back to planar, smaller again
    };
    for (const auto& step : steps) {
        AVFramePtr picture = solidPicture(step.width, step.height, step.y, step.u, step.v);
        PixelBuffer* buffer = nullptr;
        // For planar steps buffer stays null, and the release at the end of the loop is given that
        // null.
        if (step.hardware) picture = hardwarePicture(picture.get(), &buffer);
        renderer->renderFrame(picture);
        Uint32 format = 0;
        int w = 0;
        int h = 0;
        ASSERT_NE(renderer->pictureTexture(), nullptr);
        SDL_QueryTexture(renderer->pictureTexture(), &format, nullptr, &w, &h);
        // Planar pictures are uploaded to a YV12 texture, and hardware pictures to an NV12 one.
        EXPECT_EQ(format, step.hardware ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_YV12);
        EXPECT_EQ(w, step.width);
        EXPECT_EQ(h, step.height);
        // The picture fills the whole output.
        const auto pixels = readBack(sdl);
        // Samples the first pixel, the centre and the last pixel. With 320x240, 38400 + 160 =
        // 38560 is row 120, column 160. A picture smaller than the window must still be scaled to
        // cover all three.
        for (size_t i : {size_t(0), pixels.size() / 2 + kWidth / 2, pixels.size() - 1}) {
            for (int shift : {0, 8, 16}) {
                if (shift == static_cast<int>(step.dominant)) EXPECT_GT(channel(pixels[i], shift), 200u);
                else EXPECT_LT(channel(pixels[i], shift), 60u);
            }
        }
        PixelBufferRelease(buffer);
    }
    // Reset drops the texture; the next picture makes a new one.
    renderer->reset();
    EXPECT_EQ(renderer->pictureTexture(), nullptr);
    // A null frame after reset must not create a texture.
    renderer->renderFrame(nullptr);
    EXPECT_EQ(renderer->pictureTexture(), nullptr);
    renderer->renderFrame(solidPicture(kWidth, kHeight, 81, 90, 240));
    EXPECT_NE(renderer->pictureTexture(), nullptr);
    // Formats the renderer cannot show create nothing.
    AVFramePtr rgb = MakeFramePtr(av_frame_alloc());
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = kWidth;
    rgb->height = kHeight;
    renderer->renderFrame(rgb);
    EXPECT_EQ(renderer->pictureTexture(), nullptr);
}

TEST_F(WindowTest, HardwarePathShowsTheDecodedPictureLikeThePlanarPath)
{
    TempDir dir;
    // A one-frame H.264 clip at the window size, which yields exactly one packet.
    const auto units =
        fixtures::readPackets(fixtures::makeVideo(dir, "one.es", fixtures::inOrderClip("h264", kWidth, kHeight, 1)));
    ASSERT_EQ(units.size(), 1u);
    VideoParser parser;
    ASSERT_EQ(parser.parse(units[0].data.get(), units[0].size), 0);
    VideoDecoder decoder;
    ASSERT_EQ(decoder.init(parser.formatContext(), false), 0);
    AVFramePtr picture;
    // A result above zero means a picture came out of this single packet.
    ASSERT_GT(decoder.decode(units[0].data.get(), units[0].size, picture), 0);

    auto renderer = makeRenderer();
    renderer->renderFrame(picture);
    const auto planar = readBack(renderer->sdlRenderer());
    PixelBuffer* buffer = nullptr;
    // The same decoded picture goes through the NV12 conversion and the hardware path, so both
    // outputs should match closely.
    renderer->renderFrame(hardwarePicture(picture.get(), &buffer));
    const auto nv12 = readBack(renderer->sdlRenderer());
    PixelBufferRelease(buffer);
    // The mean per-channel difference must stay below 3 on the 0..255 scale.
    EXPECT_LT(meanDifference(planar, nv12), 3.0);
}

TEST_F(WindowTest, Nv12EntryChecks)
{
    auto renderer = makeRenderer();
    SDL_Renderer* sdl = renderer->sdlRenderer();
    SDL_Texture* nv12 = SDL_CreateTexture(sdl, SDL_PIXELFORMAT_NV12, SDL_TEXTUREACCESS_STREAMING, 64, 48);
    SDL_Texture* yv12 = SDL_CreateTexture(sdl, SDL_PIXELFORMAT_YV12, SDL_TEXTUREACCESS_STREAMING, 64, 48);
    PixelBuffer* buffer = PixelBufferCreateNV12(64, 48);
    PixelBuffer* small = PixelBufferCreateNV12(32, 24);
    // A zero-width rectangle is treated as nothing to upload: the call returns 0 and sets no
    // error.
    const SDL_Rect empty = {0, 0, 0, 48};
    // Each case changes one argument from the valid last case. A buffer smaller than the texture
    // gets the same plane error as a null buffer.
    const struct {
        SDL_Renderer* renderer;
        SDL_Texture* texture;
        const SDL_Rect* rect;
        const PixelBuffer* buffer;
        int result;
        const char* error;
    } cases[] = {
        {sdl, nullptr, nullptr, buffer, -1, "Invalid texture"},
        {nullptr, nv12, nullptr, buffer, -1, "Invalid renderer"},
        {sdl, nv12, nullptr, nullptr, -1, "Parameter 'plane' is invalid"},
        {sdl, yv12, nullptr, buffer, -1, "Texture format must by YV12 or IYUV"},
        {sdl, nv12, &empty, buffer, 0, ""},
        {sdl, nv12, nullptr, small, -1, "Parameter 'plane' is invalid"},
        {sdl, nv12, nullptr, buffer, 0, ""},
    };
    for (const auto& c : cases) {
        // Clearing first means each message comes from this call only, and success cases must
        // leave the error empty.
        SDL_ClearError();
        EXPECT_EQ(SdlNv12UpdateTexture(c.renderer, c.texture, c.rect, c.buffer), c.result) << c.error;
        // The text is compared exactly, as SDL reports it.
        EXPECT_STREQ(SDL_GetError(), c.error);
    }
    // A hidden window takes no upload and reports no error.
    SDL_HideWindow(window_);
    // Visibility is checked before the buffer, so even a null buffer returns 0 while the window is
    // hidden.
    EXPECT_EQ(SdlNv12UpdateTexture(sdl, nv12, nullptr, nullptr), 0);
    PixelBufferRelease(buffer);
    PixelBufferRelease(small);
}

TEST_F(WindowTest, StatisticsOverlayNeedsTheFont)
{
    // The first list can find the font, and the second names only a missing file.
    const struct {
        std::vector<std::string> fontPaths;
        bool drawn;
    } cases[] = {{{"FreeSans.ttf", "/usr/share/fonts/truetype/freefont/FreeSans.ttf"}, true},
                 {{"/nonexistent/FreeSans.ttf"}, false}};
    for (const auto& c : cases) {
        SetOverlayFontPaths(c.fontPaths);
        auto renderer = makeRenderer();
        renderer->setOverlayText(0, "Rendering fps: 60\nDecoding time: 3 ms");
        // Enables overlay 0 with the text set above, so it is drawn over the next frame.
        renderer->setOverlay(0, true, nullptr);
        renderer->renderFrame(solidPicture(kWidth, kHeight, 16, 128, 128));  // black
        const auto pixels = readBack(renderer->sdlRenderer());
        // Text colour (208, 208, 0), drawn from a third of the height down.
        int yellow = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // A pixel counts as yellow when red and green are above 150 and blue is below 60.
            if (channel(pixels[i], 16) > 150 && channel(pixels[i], 8) > 150 && channel(pixels[i], 0) < 60) {
                ++yellow;
                // Every yellow pixel must lie at row 80 or below (240 / 3).
                EXPECT_GE(static_cast<int>(i) / kWidth, kHeight / 3);
            }
        }
        // More than 50 yellow pixels counts as drawn text. With the missing font, the count must
        // stay at 50 or fewer.
        EXPECT_EQ(yellow > 50, c.drawn) << yellow;
    }
}

// This test uses no fixture, because the converter cache needs no window.
TEST(FrameConverter, OneContextPerGeometryAndFormat)
{
    // Lookup only reads the cache, and nothing exists yet for this key.
    EXPECT_EQ(FrameConverterLookup(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12), nullptr);
    SwsContext* first = nullptr;
    // Both Get calls run inside the capture, so the log shows that the second call reuses the
    // context without logging again.
    const std::string log = fixtures::captureLog([&] {
        first = FrameConverterGet(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12);
        EXPECT_EQ(FrameConverterGet(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12), first);
    });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(FrameConverterLookup(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12), first);
    // The bracketed numbers are the AVPixelFormat values of YUV420P and NV12 as the log prints
    // them.
    const std::string line = "Frame converter created: from (64,48)[0] -> (64,48)[23]";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";

    // A different output format needs its own context.
    SwsContext* other = FrameConverterGet(64, 48, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_RGB24);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    // A zero source size yields null, and the following Lookup confirms nothing was cached for it.
    EXPECT_EQ(FrameConverterGet(0, 0, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12), nullptr);
    EXPECT_EQ(FrameConverterLookup(0, 0, AV_PIX_FMT_YUV420P, 64, 48, AV_PIX_FMT_NV12), nullptr);
}

}  // namespace
