// The renderer's life in its slot: made from the video thread's request,
// the one made ahead taken, given up and freed on the main thread, the
// hardware or software choice, the pace of asking for one, and the render
// step, with the clock given.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <mutex>

#include "common/log_capture.h"
#include "common/sdl_video.h"
#include "common/timed_presenter.h"
#include "media/renderer_slot.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// A presenter that counts the live ones (so the test sees when one is
// freed) and keeps the settings the last one was made with. Test thread.
int g_liveRenderers = 0;
int g_madeRenderers = 0;
RendererSettings g_lastSettings;
class CountedRenderer : public TimedPresenter {
public:
    static Renderer* make() { return new CountedRenderer(); }
    CountedRenderer()
    {
        ++g_liveRenderers;
        ++g_madeRenderers;
    }
    ~CountedRenderer() override { --g_liveRenderers; }
    bool init(const RendererSettings& settings) override
    {
        g_lastSettings = settings;
        return true;
    }
};

RendererRequest H264Request()
{
    RendererRequest request;
    request.open = true;
    request.codecId = AV_CODEC_ID_H264;
    request.width = 320;
    request.height = 240;
    request.codedWidth = 320;
    request.codedHeight = 256;
    return request;
}

class Slot : public testing::Test {
protected:
    void SetUp() override
    {
        g_liveRenderers = g_madeRenderers = 0;
        g_lastSettings = RendererSettings();
        RendererMaker maker;
        maker.make = CountedRenderer::make;
        slot_.setMaker(maker);
    }

    RendererSlot slot_;
    std::atomic<bool> hardware_{false};
};

// A renderer is made only for an open decoder, from what it asked for; a
// second making keeps the one in place; one given up (the video thread
// gives renderers up, never frees them) lives until the main thread's next
// making, render or freeSpare.
TEST_F(Slot, MadeForTheRequestAndFreedOnTheMainThread)
{
    {
        RendererSlot slot;
        RendererMaker maker;
        maker.make = CountedRenderer::make;
        slot.setMaker(maker);
        EXPECT_EQ(slot.make(nullptr, hardware_), -1) << "no decoder open";
        EXPECT_EQ(g_madeRenderers, 0);

        slot.request(H264Request());
        EXPECT_EQ(slot.make(nullptr, hardware_), 0);
        EXPECT_TRUE(slot.ready());
        EXPECT_EQ(g_lastSettings.type, RENDERER_TYPE_SOFTWARE);
        EXPECT_EQ(g_lastSettings.codec, RENDERER_CODEC_H264);
        EXPECT_EQ(g_lastSettings.width, 320);
        EXPECT_EQ(g_lastSettings.height, 240);
        const RendererDescription description = slot.description();
        EXPECT_EQ(description.streamType, "H264");
        EXPECT_EQ(description.resolution, "320x256");
        EXPECT_EQ(description.decoderType, "software");
        EXPECT_EQ(slot.make(nullptr, hardware_), 0);
        EXPECT_EQ(g_madeRenderers, 1) << "the one in place is kept";

        EXPECT_TRUE(slot.retire());
        EXPECT_FALSE(slot.ready());
        EXPECT_FALSE(slot.retire());
        EXPECT_EQ(g_liveRenderers, 1) << "given up, not freed";
        const auto none = [] { return AVFramePtr(); };
        EXPECT_FALSE(slot.render("", StatisticsFigures(), none, 0).picture);
        EXPECT_EQ(g_liveRenderers, 0) << "freed by the render";

        // The decoder closes (to reset): nothing is made until it asks again.
        slot.withdraw();
        EXPECT_EQ(slot.make(nullptr, hardware_), -1);
        RendererRequest hevc = H264Request();
        hevc.codecId = AV_CODEC_ID_HEVC;
        slot.request(hevc);
        EXPECT_EQ(slot.make(nullptr, hardware_), 0);
        EXPECT_EQ(g_lastSettings.codec, RENDERER_CODEC_HEVC);
        EXPECT_EQ(slot.description().streamType, "HEVC");
        slot.retire();
        EXPECT_EQ(slot.make(nullptr, hardware_), 0);
        EXPECT_EQ(g_liveRenderers, 1) << "the one given up freed by the making";
    }
    EXPECT_EQ(g_liveRenderers, 0) << "the slot frees what it holds";
}

// The renderer made ahead of the stream is the one taken; freeSpare frees
// it when the stream never came, and a window holds one at a time.
TEST_F(Slot, TheRendererMadeAheadIsTakenOnce)
{
    SDL_Window* window = reinterpret_cast<SDL_Window*>(this);  // only handed on
    EXPECT_EQ(slot_.prepare(nullptr, 0, 0), -1) << "no window";
    EXPECT_EQ(slot_.prepare(window, 640, 360), 0);
    EXPECT_EQ(g_lastSettings.width, 640);
    EXPECT_EQ(slot_.prepare(window, 640, 360), -1) << "made already";
    slot_.freeSpare();
    EXPECT_EQ(g_liveRenderers, 0);
    EXPECT_EQ(slot_.prepare(window, 640, 360), 0);
    slot_.request(H264Request());
    EXPECT_EQ(slot_.make(window, hardware_), 0);
    EXPECT_EQ(g_madeRenderers, 2) << "none made beside the one made ahead";
    EXPECT_EQ(g_lastSettings.width, 320) << "made again for the stream";
    EXPECT_EQ(slot_.prepare(window, 640, 360), -1) << "one is in place";
}

// Hardware wanted: a codec the machine does not decode in hardware, or no
// hardware decoder open to tie the renderer to, gives hardware up (the
// video thread turns its decoder to software) and a software renderer is
// made in the same call.
TEST_F(Slot, HardwareGivenUpForSoftware)
{
    fixtures::SdlVideo sdl;
    ASSERT_TRUE(sdl.startDummy()) << sdl.failure();
    SDL_Window* window = SDL_CreateWindow("slot", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    std::mutex decoderMutex;
    VideoDecoder closed;
    const struct {
        const char* name;
        int codecId;
        bool supported;
        bool tried;
    } cases[] = {{"no hardware for the codec", AV_CODEC_ID_H264, false, false},
                 {"another codec", AV_CODEC_ID_VP8, true, false},
                 {"no hardware decoder open", AV_CODEC_ID_H264, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RendererSlot slot;
        RendererMaker maker;
        maker.make = CountedRenderer::make;
        maker.hardwareH264 = c.supported;
        maker.decoderMutex = &decoderMutex;
        maker.decoder = &closed;
        slot.setMaker(maker);
        RendererRequest request = H264Request();
        request.codecId = c.codecId;
        slot.request(request);
        std::atomic<bool> hardware{true};
        int made = -1;
        const std::string log = fixtures::captureLog([&] { made = slot.make(window, hardware); });
        EXPECT_EQ(made, 0);
        EXPECT_FALSE(hardware.load());
        EXPECT_EQ(g_lastSettings.type, RENDERER_TYPE_SOFTWARE);
        EXPECT_EQ(slot.description().decoderType, "software");
        EXPECT_EQ(log.find("Hardware renderer init failed!") != std::string::npos, c.tried) << log;
        slot.freeSpare();
    }
    SDL_DestroyWindow(window);
    sdl.stop();
}

// While no renderer is in place the main thread is asked for one at once,
// then every kAskMs; after one that could not be made, every kRetryMs.
TEST_F(Slot, AsksForARendererAtItsPace)
{
    class Unmakeable : public TimedPresenter {
    public:
        bool init(const RendererSettings&) override { return false; }
    };
    RendererSlot slot;
    RendererMaker maker;
    maker.make = [] { return static_cast<Renderer*>(new Unmakeable()); };
    slot.setMaker(maker);
    slot.request(H264Request());
    const struct {
        int64_t now;
        bool due;
    } first[] = {{5000, true}, {5000, false}, {5009, false}, {5010, true}, {5015, false}};
    for (const auto& s : first) EXPECT_EQ(slot.askDue(s.now), s.due) << s.now;
    fixtures::captureLog([&] { EXPECT_EQ(slot.make(nullptr, hardware_), -1); });
    EXPECT_EQ(slot.failures(), 1);
    const struct {
        int64_t now;
        bool due;
    } retries[] = {{5020, false}, {6009, false}, {6010, true}, {6500, false}, {7010, true}};
    for (const auto& s : retries) EXPECT_EQ(slot.askDue(s.now), s.due) << s.now;
}

AVFramePtr NewPicture()
{
    return AVFramePtr(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
}

// The render step: nothing new to draw returns at once; a new picture is
// uploaded; a still one is drawn again after kRedrawMs from the texture it
// is in, or uploaded again to a renderer that no longer holds it; the
// statistics text names what the renderer was made for and is cut at its
// limit.
TEST_F(Slot, RendersTheNewestOrRedrawsTheLast)
{
    const auto none = [] { return AVFramePtr(); };
    EXPECT_FALSE(slot_.render("", StatisticsFigures(), none, 0).picture) << "no renderer";
    slot_.request(H264Request());
    ASSERT_EQ(slot_.make(nullptr, hardware_), 0);
    TimedPresenter::uploads = 0;
    TimedPresenter::representations = 0;
    EXPECT_FALSE(slot_.render("", StatisticsFigures(), none, 1000).picture) << "no picture yet";

    const AVFramePtr first = NewPicture();
    const auto takeFirst = [&] { return first; };
    RendererSlot::Drawn drawn = slot_.render("", StatisticsFigures(), takeFirst, 1000);
    EXPECT_EQ(drawn.picture, first);
    EXPECT_TRUE(drawn.fresh);
    EXPECT_EQ(TimedPresenter::uploads.load(), 1);
    const int64_t redraw = 1000 + RendererSlot::kRedrawMs;
    EXPECT_FALSE(slot_.render("", StatisticsFigures(), none, redraw - 1).picture) << "nothing new";
    drawn = slot_.render("", StatisticsFigures(), none, redraw);
    EXPECT_EQ(drawn.picture, first);
    EXPECT_FALSE(drawn.fresh);
    EXPECT_EQ(TimedPresenter::uploads.load(), 1);
    EXPECT_EQ(TimedPresenter::representations.load(), 1);
    slot_.reset();
    drawn = slot_.render("", StatisticsFigures(), none, redraw + RendererSlot::kRedrawMs);
    EXPECT_EQ(drawn.picture, first);
    EXPECT_EQ(TimedPresenter::uploads.load(), 2) << "a reset renderer was left without the picture";

    StatisticsFigures figures;
    figures.frameRate = 59;
    figures.micOn = true;
    const std::string text = StatisticsText("  Server IP: 127.0.0.1\n", slot_.description(), figures);
    EXPECT_EQ(text.rfind("  Server IP: 127.0.0.1\n  \n  Video: H264  320x256\n  Video decoder: software\n"
                         "  Video framerate: 59\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("GME - Mic: on\n  GME - Speaker: off\n"), std::string::npos) << text;
    EXPECT_EQ(StatisticsText(std::string(5000, 'x'), slot_.description(), figures).size(), kStatisticsTextLimit);

    // A picture given up with its renderer is not drawn by the next one.
    slot_.retire();
    ASSERT_EQ(slot_.make(nullptr, hardware_), 0);
    EXPECT_FALSE(slot_.render("", StatisticsFigures(), none, 10000).picture);
}

}  // namespace
