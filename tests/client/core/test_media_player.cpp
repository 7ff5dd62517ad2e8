// Media player: input rules and the whole road from encoded units to the
// window and the audio device.
#include <gtest/gtest.h>

#include <SDL_image.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "common/log_capture.h"
#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "core/media_player.h"
#include "core/user_events.h"

namespace {

// The user events the player pushed so far.
std::vector<SDL_UserEvent> drainUserEvents()
{
    std::vector<SDL_UserEvent> events;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_USEREVENT) events.push_back(event.user);
    }
    return events;
}

class PlayerInput : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        units_ = fixtures::readPackets(fixtures::makeVideo(dir_, "clip.es", fixtures::inOrderClip("h264", 320, 240, 2)));
        ASSERT_EQ(units_.size(), 2u);
    }
    void TearDown() override { SDL_Quit(); }

    TempDir dir_;
    std::vector<fixtures::Unit> units_;
};

TEST_F(PlayerInput, FirstUnitParsesAndIsQueuedAndTheRingRefusesUnit1001)
{
    MediaPlayer player;
    EXPECT_EQ(player.inputVideo(units_[0].data, units_[0].size), -1) << "not started";
    ASSERT_EQ(player.init(), 0);
    ASSERT_EQ(player.start(0), 0);
    EXPECT_EQ(player.start(0), -1) << "already running";
    EXPECT_EQ(player.getVideoWidth(), 0);

    int ret = 1;
    std::string log = fixtures::captureLog([&] { ret = player.inputVideo(units_[0].data, units_[0].size); });
    EXPECT_EQ(ret, 0);
    EXPECT_NE(log.find("[MediaPlayer] Video parse succeed."), std::string::npos) << log;
    EXPECT_EQ(player.getVideoWidth(), 320);
    EXPECT_EQ(player.getVideoHeight(), 240);
    const auto events = drainUserEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].code, SDL_USEREVENT_CREATE_WINDOW);
    EXPECT_NE(events[0].data1, nullptr) << "the stream travels with the event";

    // No window and renderer: nothing is decoded, the ring fills up and the
    // player keeps asking for a renderer.
    for (int i = 1; i < MediaPlayer::kVideoRingSize; ++i) {
        ASSERT_EQ(player.inputVideo(units_[1].data, units_[1].size), 0) << i;
    }
    EXPECT_EQ(player.videoQueued(), MediaPlayer::kVideoRingSize);
    log = fixtures::captureLog([&] { ret = player.inputVideo(units_[1].data, units_[1].size); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(log.find("[MediaPlayer] Video buffer is full."), std::string::npos) << log;
    bool rendererAsked = false;
    for (int tries = 0; tries < 500 && !rendererAsked; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& e : drainUserEvents()) rendererAsked = rendererAsked || e.code == SDL_USEREVENT_RENDERER_READY;
    }
    EXPECT_TRUE(rendererAsked);
    // Audio waits for a window and a renderer.
    EXPECT_EQ(player.inputAudio(units_[1].data, units_[1].size), 0);
    EXPECT_EQ(player.audioQueued(), 0);
    EXPECT_EQ(player.deinit(), 0);
    EXPECT_EQ(player.stopThreads(), -1);
}

TEST_F(PlayerInput, AStreamMustStartWithParameterSets)
{
    MediaPlayer player;
    ASSERT_EQ(player.init(), 0);
    ASSERT_EQ(player.start(0), 0);
    int ret = 0;
    const std::string log = fixtures::captureLog([&] { ret = player.inputVideo(units_[1].data, units_[1].size); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(log.find("[MediaPlayer] Video parse failed."), std::string::npos) << log;
    EXPECT_EQ(player.getVideoWidth(), 0);
    EXPECT_EQ(player.inputVideo(units_[0].data, units_[0].size), 0);
}

// Mean absolute difference per channel of two pictures of the same size.
double pictureDifference(SDL_Surface* a, SDL_Surface* b)
{
    SDL_Surface* ca = SDL_ConvertSurfaceFormat(a, SDL_PIXELFORMAT_RGB24, 0);
    SDL_Surface* cb = SDL_ConvertSurfaceFormat(b, SDL_PIXELFORMAT_RGB24, 0);
    double sum = 0;
    for (int y = 0; y < ca->h; ++y) {
        const auto* ra = static_cast<const uint8_t*>(ca->pixels) + y * ca->pitch;
        const auto* rb = static_cast<const uint8_t*>(cb->pixels) + y * cb->pitch;
        for (int x = 0; x < ca->w * 3; ++x) sum += std::abs(int(ra[x]) - int(rb[x]));
    }
    const double mean = sum / (ca->w * ca->h * 3.0);
    SDL_FreeSurface(ca);
    SDL_FreeSurface(cb);
    return mean;
}

// Power of one frequency in a mono signal (Goertzel).
double tonePower(const std::vector<double>& signal, double frequency, double rate)
{
    const double k = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0;
    double s2 = 0;
    for (double x : signal) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / signal.size();
}

TEST(PlayerEndToEnd, ShowsThePictureAndPlaysTheTone)
{
    // The screen is compared below: use a display no other test draws on.
    fixtures::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    TempDir dir;
    const std::string audioFile = dir.file("device.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", audioFile.c_str(), 1);

    // 10 moving pictures, then the last one held still, so the picture on
    // screen at the end is known whatever was dropped on the way (the
    // pattern never ends by itself: it is cut before it is held).
    fixtures::VideoClip clip = fixtures::inOrderClip("h264", 320, 240, 30);
    clip.filter = "trim=end_frame=10,tpad=stop_mode=clone:stop=20";
    clip.gop = 60;
    const std::string video = fixtures::makeVideo(dir, "clip.es", clip);
    ASSERT_FALSE(video.empty());
    const std::string reference = dir.file("last.png");
    ASSERT_TRUE(fixtures::extractPicture(video, 29, reference));
    const auto units = fixtures::readPackets(video);
    const auto packets = fixtures::readPackets(fixtures::makeTone(dir, "tone.ogg", fixtures::fecTone(2.0)));
    ASSERT_EQ(units.size(), 30u);
    ASSERT_GE(packets.size(), 90u);

    fixtures::keepGlDriverLoaded();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    MediaPlayer player;
    ASSERT_EQ(player.init(), 0);
    // Hardware decoding asked for: this machine has none, so the player
    // decodes in software instead of giving up.
    ASSERT_EQ(player.start(1), 0);

    // The client glue's side: units and packets at their own pace. Sound is
    // taken only once a window and a renderer exist, so the packets start
    // when the player has its renderer.
    std::atomic<bool> fed{false};
    std::thread glue([&] {
        size_t unit = 0;
        for (; unit < 10; ++unit) {
            player.inputVideo(units[unit].data, units[unit].size);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // The first render can take long (the software GL compiles its
        // shaders), while the decoder, which does not wait for renders,
        // goes on and drops what the main thread cannot take: the held
        // pictures start after it.
        for (int wait = 0; wait < 3000 && (!player.hasRenderer() || player.picturesShown() == 0); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i % 3 == 0 && unit < units.size()) {
                player.inputVideo(units[unit].data, units[unit].size);
                ++unit;
            }
            player.inputAudio(packets[i].data, packets[i].size);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fed = true;
    });

    // The main thread's side: the user events, as the window event handler
    // does, until `done` holds (bounded so that a broken player fails).
    SDL_Window* window = nullptr;
    int windowX = 0;
    int windowY = 0;
    bool audioOpened = false;
    auto pump = [&](auto done) {
        for (int idle = 0; idle < 20000 && !done(); ++idle) {
            SDL_Event event;
            if (!SDL_WaitEventTimeout(&event, 5) || event.type != SDL_USEREVENT) continue;
            switch (event.user.code) {
            case SDL_USEREVENT_CREATE_WINDOW:
                if (!window) {
                    // Bottom right, away from other tests' windows on the same display.
                    SDL_Rect bounds{0, 0, 640, 480};
                    SDL_GetDisplayBounds(0, &bounds);
                    windowX = std::max(0, bounds.w - player.getVideoWidth() - 16);
                    windowY = std::max(0, bounds.h - player.getVideoHeight() - 16);
                    window = SDL_CreateWindow("player", windowX, windowY, player.getVideoWidth(),
                                              player.getVideoHeight(), SDL_WINDOW_SHOWN);
                }
                break;
            case SDL_USEREVENT_RENDERER_READY:
                if (window) player.initRenderer(window);
                break;
            case SDL_USEREVENT_OPEN_AUDIO:
                audioOpened = player.openAudioDevice() == 0 || audioOpened;
                break;
            case SDL_USEREVENT_RENDER:
                player.renderFrame("");
                break;
            }
        }
        return done();
    };
    EXPECT_TRUE(pump([&] {
        return fed && player.videoQueued() == 0 && player.decodedQueued() == 0 && player.pcmQueued() < 3840;
    }));
    glue.join();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(audioOpened);
    EXPECT_FALSE(player.hasResampler()) << "the disk device takes 48 kHz stereo";
    // Draw the held picture once more, on top, then look at the screen.
    SDL_RaiseWindow(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    EXPECT_EQ(player.renderFrame("  Server IP: 127.0.0.1\n"), 0);
    const std::string shot = dir.file("shot.png");
    // The grabber's first connection to a fresh server now and then fails:
    // a few attempts.
    const std::string grab = fixtures::grabCommand(display.name(), windowX, windowY, 320, 240, shot);
    int grabbed = -1;
    for (int attempt = 0; attempt < 5 && grabbed != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        grabbed = fixtures::run(grab);
    }
    ASSERT_EQ(grabbed, 0);

    MediaStaticInfo info;
    ASSERT_EQ(player.getStaticInfo(&info), 0);
    EXPECT_STREQ(info.szStreamType, "H264");
    EXPECT_STREQ(info.szResolution, "320x240");
    EXPECT_STREQ(info.szDecoderType, "software");
    EXPECT_EQ(info.nVideoFramerate, 30);

    // A unit the decoder rejects (no picture in it): the renderer goes, the
    // decoder is reset, the next unit asks for a key frame, units are
    // refused until a key unit comes, and the picture comes back.
    const uint8_t audOnly[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};
    ASSERT_EQ(player.inputVideo(fixtures::makeUnit(audOnly, sizeof audOnly).data, sizeof audOnly), 0);
    EXPECT_TRUE(pump([&] { return !player.hasRenderer(); }));
    int ret = 0;
    const std::string log = fixtures::captureLog([&] { ret = player.inputVideo(units[1].data, units[1].size); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(log.find("[MediaPlayer] Request idr frame."), std::string::npos) << log;
    EXPECT_EQ(player.inputVideo(units[2].data, units[2].size), -1) << "not a key unit";
    EXPECT_EQ(player.inputVideo(units[0].data, units[0].size), 0);
    EXPECT_TRUE(pump([&] { return player.hasRenderer() && player.videoQueued() == 0; }));

    player.deinit();
    SDL_DestroyWindow(window);
    SDL_Quit();

    SDL_Surface* expected = IMG_Load(reference.c_str());
    SDL_Surface* screen = IMG_Load(shot.c_str());
    ASSERT_NE(expected, nullptr);
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(screen->w, expected->w);
    ASSERT_EQ(screen->h, expected->h);
    EXPECT_LT(pictureDifference(screen, expected), 8.0);
    SDL_FreeSurface(expected);
    SDL_FreeSurface(screen);

    // The device's file holds the source's 440 Hz tone.
    std::ifstream in(audioFile, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) samples.push_back(frame[0]);
    const auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 500; });
    ASSERT_NE(first, samples.end()) << "no sound was played";
    std::vector<double> tone(first, std::min(first + 24000, samples.end()));
    ASSERT_GE(tone.size(), 24000u) << "less than half a second of sound";
    const double at440 = tonePower(tone, 440, 48000);
    for (double other : {220.0, 660.0, 1000.0, 3000.0}) EXPECT_GT(at440, 100 * tonePower(tone, other, 48000)) << other;
}

}  // namespace
