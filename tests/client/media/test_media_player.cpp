// Media player: input rules, frame-rate adaptation, PCM buffer, and the
// whole road from encoded units to the window and the audio device.
#include <gtest/gtest.h>

#include <SDL_image.h>
#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/decoder_open_gate.h"
#include "common/log_capture.h"
#include "common/media_fixtures.h"
#include "common/sdl_video.h"
#include "common/temp_dir.h"
#include "common/timed_presenter.h"
#include "common/wait_until.h"
#include "common/no_threads_child.h"
#include "media/audio_pull.h"
#include "media/frame_rate.h"
#include "maindispatch/main_dispatch.h"
#include "media/media_player.h"
#include "media/media_rings.h"
#include "state/user_events.h"
#include "state/window_title.h"

namespace {

TEST(FrameRateAdapter, FollowsDecodingSpeed)
{
    struct Step {
        int64_t now;
        int queued;
        int decodeMs;
        int rate;     // expected after the step
        int ceiling;  // expected after the step
        bool cannotCatchUp = false;
    };
    const struct {
        const char* name;
        int start;
        bool hevc;
        std::vector<Step> steps;
    } cases[] = {
        {"60 fps at 20 ms", 60, false, {{0, 3, 20, 60, 60}, {99, 3, 20, 60, 60}, {100, 3, 20, 51, 55}}},
        {"40 fps at 30 ms", 40, false, {{0, 3, 30, 40, 40}, {100, 3, 30, 34, 35}}},
        {"below 30 steps by 2",
         28,
         false,
         {{0, 5, 50, 28, 28}, {100, 5, 50, 26, 30}, {150, 5, 50, 26, 30}, {200, 5, 50, 24, 25}}},
        {"few units waiting", 60, false, {{0, 2, 20, 60, 60}, {100, 2, 20, 60, 60}}},
        // The player could not catch up and shed its backlog: the ring is
        // short at the check, but the rate goes down all the same.
        {"backlog shed between checks",
         60,
         false,
         {{0, 0, 20, 60, 60}, {50, 0, 20, 60, 60, true}, {100, 0, 20, 51, 55}}},
        {"backlog shed, but decoding keeps up", 60, false, {{50, 0, 16, 60, 60, true}, {150, 0, 16, 60, 60}}},
        {"keeps up", 60, false, {{0, 3, 16, 60, 60}, {100, 3, 16, 60, 60}}},
        {"climbs back to the ceiling",
         60,
         false,
         {{0, 3, 20, 60, 60},
          {100, 3, 20, 51, 55},
          {30099, 0, 10, 51, 55},
          {30100, 0, 10, 52, 55},
          {45000, 0, 10, 52, 55},
          {60100, 0, 10, 53, 55},
          {90100, 0, 10, 54, 55},
          {120100, 0, 10, 55, 55},
          {150100, 0, 10, 55, 55}}},
        {"no climb while slow", 60, false, {{0, 3, 20, 60, 60}, {100, 3, 20, 51, 55}, {30100, 0, 30, 51, 55}}},
        {"HEVC capped", 60, true, {{0, 0, 1, 25, 60}, {30000, 0, 1, 25, 60}}},
        {"unknown rate", 0, false, {{0, 3, 20, 0, 0}, {100, 3, 20, 0, 0}, {30000, 3, 20, 0, 0}}},
    };
    for (const auto& c : cases) {
        FrameRateAdapter adapter;
        int rate = c.start;
        for (const auto& s : c.steps) {
            rate = adapter.step(s.now, rate, s.queued, s.decodeMs, c.hevc, s.cannotCatchUp);
            EXPECT_EQ(rate, s.rate) << c.name << " at " << s.now;
            EXPECT_EQ(adapter.ceiling(), s.ceiling) << c.name << " at " << s.now;
        }
    }
}

// A rate no display shows is a clock, not a picture rate (FFmpeg's 90 kHz
// for units without timing): unknown, as a rate without timing, and said.
TEST(FrameRateOf, TakesOnlyRatesADisplayShows)
{
    const struct {
        AVRational rate;
        int fps;
        bool said;
    } cases[] = {{{30, 1}, 30, false},
                 {{60000, 1001}, 59, false},
                 {{25, 0}, 0, false},
                 {{0, 0}, 0, false},
                 {{-30, 1}, 0, false},
                 {{240, 1}, 240, false},
                 {{480, 2}, 240, false},
                 {{241, 1}, 0, true},
                 {{90000, 1}, 0, true},
                 {{INT32_MAX, 1}, 0, true},
                 {{INT32_MAX, INT32_MAX}, 1, false}};
    for (const auto& c : cases) {
        int fps = -1;
        const std::string log = fixtures::captureLog([&] { fps = FrameRateOf(c.rate); });
        EXPECT_EQ(fps, c.fps) << c.rate.num << "/" << c.rate.den;
        EXPECT_EQ(log.find("frames a second") != std::string::npos, c.said) << c.rate.num << "/" << c.rate.den << log;
    }
}

TEST(PcmBuffer, ReaderThatNeverDrainsItDoesNotMakeItDrop)
{
    // A device that takes a little less per request than each packet adds
    // (a 44.1 kHz device) never empties the buffer exactly.
    PcmBuffer pcm;
    std::vector<uint8_t> packet(3840, 1);
    std::vector<uint8_t> out(3528);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(pcm.append(packet.data(), packet.size()), 3840) << i;
        while (pcm.queued() >= 3528 + 3840) ASSERT_EQ(pcm.read(out.data(), out.size()), 3528);
    }
    EXPECT_LT(pcm.queued(), 3528u + 3840u);
}

TEST(PcmBuffer, RefusesToGrowPastItsLimit)
{
    PcmBuffer pcm;
    std::vector<uint8_t> packet(3840, 2);
    size_t stored = 0;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        const int n = pcm.append(packet.data(), packet.size());
        stored += n;
        refused += n == 0;
    }
    EXPECT_GT(refused, 0);
    EXPECT_GE(stored, PcmBuffer::kGrowLimit - packet.size());
    EXPECT_LT(stored, PcmBuffer::kGrowLimit + 2 * packet.size());
    EXPECT_EQ(pcm.queued(), stored);
    std::vector<uint8_t> out(stored + 1);
    EXPECT_EQ(pcm.read(out.data(), out.size()), -1) << "fewer bytes queued than asked";
    EXPECT_EQ(pcm.read(out.data(), stored), static_cast<int>(stored));
    EXPECT_EQ(pcm.queued(), 0u);
}

// A device at another rate or channel count pulls its own buffer size while
// the audio thread adds 20 ms packets of 48 kHz stereo: every buffer after
// the start is full of sound, and the queue does not grow.
TEST(PullResampledAudio, DeviceAtAnotherRateNeitherStarvesNorPilesUp)
{
    const struct {
        int rate;
        int channels;
        int frames;  // per device buffer
    } devices[] = {{44100, 2, 1024}, {44100, 1, 1024}, {96000, 2, 2048}, {48000, 1, 960}};
    for (const auto& d : devices) {
        PcmBuffer pcm;
        AudioResampler resampler;
        ASSERT_EQ(resampler.init({AV_SAMPLE_FMT_S16, 48000, 2, 16}, {AV_SAMPLE_FMT_S16, d.rate, d.channels, 16}), 0);
        std::vector<uint8_t> scratch(10000);
        std::vector<int16_t> packet(960 * 2);
        long long sample = 0;
        const int request = d.frames * d.channels * 2;
        std::vector<int16_t> out(request / 2);
        // Ten simulated seconds: a packet every 20 ms, a pull every frames/rate s.
        const double pullPeriod = static_cast<double>(d.frames) / d.rate;
        double nextPull = 0.05;  // the device starts once some sound is queued
        int pulls = 0;
        size_t maxQueued = 0;
        for (int p = 0; p < 500; ++p) {
            for (auto& s : packet) s = 0;
            for (int i = 0; i < 960; ++i, ++sample) {
                const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * sample / 48000.0));
                packet[2 * i] = packet[2 * i + 1] = v;
            }
            ASSERT_GT(pcm.append(reinterpret_cast<const uint8_t*>(packet.data()), packet.size() * 2), 0);
            const double now = (p + 1) * 0.02;
            while (nextPull <= now) {
                std::fill(out.begin(), out.end(), 0);
                const int got =
                    PullResampledAudio(pcm, resampler, scratch, reinterpret_cast<uint8_t*>(out.data()), request);
                if (pulls > 2) {
                    EXPECT_EQ(got, request) << d.rate << "/" << d.channels << " pull " << pulls;
                    // No stretch of silence inside the buffer (a 440 Hz tone
                    // crosses zero, but never stays there).
                    int zeros = 0;
                    int longest = 0;
                    for (int16_t v : out) {
                        zeros = v == 0 ? zeros + 1 : 0;
                        longest = std::max(longest, zeros);
                    }
                    EXPECT_LT(longest, 8 * d.channels) << d.rate << "/" << d.channels << " pull " << pulls;
                }
                ++pulls;
                nextPull += pullPeriod;
                maxQueued = std::max(maxQueued, pcm.queued());
            }
        }
        // What is queued stays within a packet and a device buffer's worth.
        EXPECT_LT(pcm.queued(), 3840u + request * 48000u / d.rate * 2 / d.channels + 3840u) << d.rate;
        EXPECT_LT(maxQueued, 4u * 3840u + request * 48000u / d.rate * 2 / d.channels) << d.rate;
    }
}

// Without a resampler the pull copies whole requests only: a request
// larger than the scratch buffer or than what is queued leaves the output
// and the queue as they are.
TEST(PullAudio, WithoutAResamplerCopiesWholeRequestsOnly)
{
    PcmBuffer pcm;
    std::vector<uint8_t> scratch(16);
    std::vector<uint8_t> in(24);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(pcm.append(in.data(), in.size()), 24);
    std::vector<uint8_t> out(32, 0xEE);

    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 20), 0) << "larger than the scratch buffer";
    EXPECT_EQ(pcm.queued(), 24u);
    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 16), 16);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(in.begin(), in.begin() + 16));
    EXPECT_EQ(out[16], 0xEE);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(PullAudio(pcm, nullptr, scratch, out.data(), 16), 0) << "only 8 bytes queued";
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(pcm.queued(), 8u);
}

// The player's slots in the main-thread queue.
std::vector<MainDispatchSlot> playerSlots()
{
    const MediaPlayerMainSlots& s = MediaPlayer::mainSlots();
    return {s.window, s.renderer, s.audioDevice, s.render};
}

// The player's requests of the main thread so far (one per slot at most,
// in the order they were first made): the main-thread queue runs them, each
// slot's handler noting its slot. The dispatch events are taken too.
std::vector<MainDispatchSlot> drainRequests()
{
    static std::vector<MainDispatchSlot> requests;
    for (const MainDispatchSlot slot : playerSlots())
        MainDispatchSetHandler(slot, [slot] { requests.push_back(slot); });
    SDL_FlushEvent(SDL_USEREVENT);
    MainDispatchDrain();
    std::vector<MainDispatchSlot> out;
    out.swap(requests);
    return out;
}

// The main-thread handlers a case set end with it (they hold its locals).
struct ClearRequestHandlers {
    ~ClearRequestHandlers()
    {
        for (const MainDispatchSlot slot : playerSlots()) MainDispatchSetHandler(slot, nullptr);
        MainDispatchDrain();
    }
};

// The threads of this process.
std::set<long> threadIds()
{
    // A sanitizer's runtime starts a thread of its own with the process's
    // first thread: have that happen before anything is counted.
    static const bool runtimeThreads = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreads;
    std::set<long> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return ids;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
    closedir(dir);
    return ids;
}

// The threads started since `before` was taken.
std::set<long> threadsSince(const std::set<long>& before)
{
    std::set<long> added;
    for (long id : threadIds())
        if (!before.count(id)) added.insert(id);
    return added;
}

// Whether the thread sleeps in a futex wait without a timeout, as a
// condition variable's untimed wait does. A thread that polls is seen
// running, in a sleep or in a timed wait, never there.
bool inUntimedWait(long thread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string number, address, operation, value, timeout;
    if (!(in >> number >> address >> operation >> value >> timeout)) return false;  // "running"
    if (std::strtol(number.c_str(), nullptr, 10) != SYS_futex) return false;
    const long command = std::strtol(operation.c_str(), nullptr, 16) & FUTEX_CMD_MASK;
    return (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET) && std::strtoul(timeout.c_str(), nullptr, 16) == 0;
}

bool allInUntimedWait(const std::set<long>& threads)
{
    for (long thread : threads)
        if (!inUntimedWait(thread)) return false;
    return !threads.empty();
}

class PlayerInput : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        units_ =
            fixtures::readPackets(fixtures::makeVideo(dir_, "clip.es", fixtures::inOrderClip("h264", 320, 240, 2)));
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
    const auto requests = drainRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], MediaPlayer::mainSlots().window);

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
    EXPECT_TRUE(wait_until([&] {
        for (const auto slot : drainRequests())
            rendererAsked = rendererAsked || slot == MediaPlayer::mainSlots().renderer;
        return rendererAsked;
    }));
    // Audio waits for a window and a renderer.
    EXPECT_EQ(player.inputAudio(units_[1].data, units_[1].size), 0);
    EXPECT_EQ(player.audioQueued(), 0);
    EXPECT_EQ(player.deinit(), 0);
    EXPECT_EQ(player.stopThreads(), -1);
}

// A player whose video thread the system refuses does not run (-2, which
// the start-up shows in the window title), where the thread's exception
// would end the program; it can still be stopped and released.
TEST_F(PlayerInput, AVideoThreadTheSystemRefusesLeavesThePlayerStopped)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can take a child's threads away";
    EXPECT_EQ(RunWithoutThreads([] {
                  MediaPlayer player;
                  if (player.init() != 0) return 1;
                  const int started = player.start(0);
                  const int stopped = player.stopThreads();
                  return (started == -2 ? 2 : 0) | (stopped == -1 ? 4 : 0) | (player.deinit() == 0 ? 8 : 0);
              }),
              14);
}

// A started player with nothing to play: its video and audio threads sleep
// until a unit, a packet or the stop comes, and the stop ends them.
TEST_F(PlayerInput, IdleThreadsSleepUntilWokenAndStopPromptly)
{
    MediaPlayer player;
    ASSERT_EQ(player.init(), 0);
    const std::set<long> before = threadIds();
    ASSERT_EQ(player.start(0), 0);
    const std::set<long> threads = threadsSince(before);
    ASSERT_EQ(threads.size(), 2u) << "the video and the audio thread";
    EXPECT_TRUE(wait_until([&] { return allInUntimedWait(threads); }));
    EXPECT_EQ(player.stopThreads(), 0);
    // Joined; the kernel forgets an ended thread a moment after the join.
    EXPECT_TRUE(wait_until([&] { return threadsSince(before).empty(); }));
    EXPECT_EQ(player.deinit(), 0);
}

// The stop of a process that ends right after: halt tells the voice chat
// and the threads, which end on their own without a join; nothing more is
// taken. A join and the release may still follow.
TEST_F(PlayerInput, AHaltEndsTheThreadsWithoutWaitingForThem)
{
    static std::atomic<int> voiceStops{0};
    voiceStops = 0;
    MediaPlayer player;
    MediaPlayerHooks hooks;
    hooks.voiceChatStop = [] { ++voiceStops; };
    player.setHooks(hooks);
    ASSERT_EQ(player.init(), 0);
    const std::set<long> before = threadIds();
    ASSERT_EQ(player.start(0), 0);
    ASSERT_EQ(threadsSince(before).size(), 2u);
    player.halt();
    EXPECT_EQ(voiceStops.load(), 1);
    EXPECT_TRUE(wait_until([&] { return threadsSince(before).empty(); })) << "the threads end unjoined";
    EXPECT_EQ(player.inputVideo(units_[0].data, units_[0].size), -1);
    EXPECT_EQ(player.stopThreads(), -1) << "joined, though no longer running";
    EXPECT_EQ(player.deinit(), 0);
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

// A stream whose timing claims 90000 frames a second (a fuzzed input: FFmpeg
// gives units without timing its 90 kHz clock), probed as the player does:
// no display shows such a rate, so it is unknown. The backlog marks stay
// those of 60 fps, so that a backlog is still shed within the ring, and no
// rate is asked of the host.
TEST_F(PlayerInput, AStreamClaimingARateNoDisplayShowsKeepsTheDefaultMarks)
{
    const std::string bytes = ReadFile(CG_SOURCE_DIR "/fuzz/corpus/fuzz_video_probe/stream-claiming-90000-fps.h264");
    ASSERT_FALSE(bytes.empty());
    const fixtures::Unit unit = fixtures::makeUnit(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    MediaPlayer player;
    ASSERT_EQ(player.init(), 0);
    ASSERT_EQ(player.start(0), 0);
    int ret = -1;
    const std::string log = fixtures::captureLog([&] { ret = player.inputVideo(unit.data, unit.size); });
    EXPECT_EQ(ret, 0);
    EXPECT_NE(log.find("The stream claims 90000/1 frames a second"), std::string::npos) << log;
    EXPECT_EQ(player.getVideoWidth(), 64);
    EXPECT_EQ(player.behindUnits(), TakeLimits().behindUnits);
    EXPECT_EQ(player.backlogLimitUnits(), TakeLimits().backlogLimitUnits);
    EXPECT_LT(player.backlogLimitUnits(), MediaPlayer::kVideoRingSize);
    EXPECT_EQ(player.getFrameRate(), 0) << "a rate asked of the host";
    EXPECT_EQ(player.deinit(), 0);
}

// A decoder slower on purpose, as a test scripts it: the video thread waits
// in the player's unitDecoded hook until the test lets that unit through.
// Units count from 1 in the order they reach the hook.
class ScriptedDecoder {
public:
    static void hold(const uint8_t*, size_t, int64_t)
    {
        ScriptedDecoder& d = *current;
        std::unique_lock<std::mutex> lock(d.lock_);
        const int unit = ++d.reached_;
        d.changed_.notify_all();
        // Bounded, so that a failed test ends rather than hangs in the join.
        d.changed_.wait_for(lock, kWaitBound, [&] { return d.let_ >= unit; });
    }
    // Whether `units` units have reached the hook, or `orElse` held first.
    template <class Cond>
    bool waitReached(int units, Cond&& orElse)
    {
        return wait_until([&] { return reached() >= units || orElse(); });
    }
    void letThrough(int units)
    {
        std::lock_guard<std::mutex> lock(lock_);
        let_ = units;
        changed_.notify_all();
    }
    int reached()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return reached_;
    }

    static inline ScriptedDecoder* current = nullptr;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int reached_ = 0;
    int let_ = 0;
};

// A player with a scripted decoder and a presenter that shows nothing,
// started on a 60 fps stream whose first unit is given: it is held in the
// decoder when start() returns true.
class BacklogPlayer {
public:
    BacklogPlayer()
    {
        ScriptedDecoder::current = &decoder;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = TimedPresenter::make;
        hooks.unitDecoded = ScriptedDecoder::hold;
        player.setHooks(hooks);
    }
    ~BacklogPlayer()
    {
        decoder.letThrough(1 << 30);
        player.deinit();
        if (window_) SDL_DestroyWindow(window_);
        ScriptedDecoder::current = nullptr;
    }
    bool start(const fixtures::Unit& first)
    {
        window_ = SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
        return window_ && player.init() == 0 && player.start(0) == 0 && input(first) == 0 &&
               wait_until([&] { return player.initRenderer(window_) == 0; }) &&
               decoder.waitReached(1, [] { return false; });
    }
    int input(const fixtures::Unit& unit) { return player.inputVideo(unit.data, unit.size); }

    ScriptedDecoder decoder;
    MediaPlayer player;

private:
    SDL_Window* window_ = nullptr;
};

class PlayerBacklog : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sdl_.startDummy(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << sdl_.failure(); }
    void TearDown() override { sdl_.stop(); }

    // An in-order 60 fps clip with a key unit every `gop` units.
    std::vector<fixtures::Unit> clip(int frames, int gop)
    {
        fixtures::VideoClip clip = fixtures::inOrderClip("h264", 320, 240, frames);
        clip.fps = 60;
        clip.gop = gop;
        clip.fixedGop = true;
        return fixtures::readPackets(fixtures::makeVideo(dir_, "clip.es", clip));
    }

    fixtures::SdlVideo sdl_;
    TempDir dir_;
};

std::vector<int64_t> g_shownUnitTimes;  // main thread (the test's)
void RecordShown(int64_t unitInUs, int64_t) { g_shownUnitTimes.push_back(unitInUs); }

int64_t steadyNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A live picture: a backlog past the limit (here the units that queued
// behind one long decode) is dropped up to the next key unit; with none
// queued the next input is refused (the demuxer's signal to ask the host
// for a key frame) and only a key unit is taken until one comes. Pictures
// decoded faster than they are shown leave only the newest.
TEST_F(PlayerBacklog, ABacklogPastTheLimitIsShedAndOnlyTheNewestPictureIsShown)
{
    fixtures::VideoClip clip = fixtures::inOrderClip("h264", 320, 240, 40);
    clip.gop = 100;  // one key unit, the first
    const auto units = fixtures::readPackets(fixtures::makeVideo(dir_, "clip.es", clip));
    ASSERT_EQ(units.size(), 40u);
    ASSERT_TRUE(IsKeyUnit(units[0].data.get(), units[0].size));

    ScriptedDecoder decoder;
    ScriptedDecoder::current = &decoder;
    MediaPlayer player;
    MediaPlayerHooks hooks;
    hooks.makeRenderer = TimedPresenter::make;
    hooks.pictureShown = RecordShown;
    hooks.unitDecoded = ScriptedDecoder::hold;
    player.setHooks(hooks);
    ASSERT_EQ(player.init(), 0);
    ASSERT_EQ(player.start(0), 0);
    SDL_Window* window = SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    ASSERT_EQ(player.inputVideo(units[0].data, units[0].size), 0);
    ASSERT_TRUE(wait_until([&] { return player.initRenderer(window) == 0; }));
    ASSERT_TRUE(decoder.waitReached(1, [] { return false; }));
    // The key unit is held in the decoder while 19 units queue behind it.
    for (int i = 1; i < 20; ++i) ASSERT_EQ(player.inputVideo(units[i].data, units[i].size), 0) << i;
    ASSERT_LE(player.backlogLimitUnits(), 18);
    decoder.letThrough(1 << 30);
    // The key unit is decoded whatever its age; the 19 after it go.
    EXPECT_TRUE(wait_until([&] { return player.unitsShed() == 19 && player.videoQueued() == 0; }))
        << player.unitsShed();
    EXPECT_EQ(player.sheds(), 1u);
    EXPECT_EQ(player.keyFramesAsked(), 1u);
    EXPECT_EQ(player.inputVideo(units[20].data, units[20].size), -1) << "the key-frame request";
    EXPECT_EQ(player.inputVideo(units[21].data, units[21].size), -1) << "waiting for a key unit";
    EXPECT_TRUE(wait_until([&] { return player.decodedQueued() == 1; }));
    EXPECT_EQ(player.renderFrame(""), 0);
    EXPECT_EQ(player.picturesShown(), 1u);

    // The host's key unit and what follows, decoded while the main thread
    // shows none of them: a render shows only the newest picture. Each
    // unit is given once the last is decoded, so none can go stale on a
    // loaded machine.
    g_shownUnitTimes.clear();
    const uint64_t decodedBefore = player.picturesDecoded();
    const uint64_t skippedBefore = player.picturesSkipped();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(player.inputVideo(units[i].data, units[i].size), 0) << i;
        ASSERT_TRUE(wait_until([&] { return player.picturesDecoded() == decodedBefore + i + 1; })) << i;
    }
    EXPECT_EQ(player.picturesSkipped() - skippedBefore, 9u);
    EXPECT_EQ(player.decodedQueued(), 1);
    EXPECT_EQ(player.renderFrame(""), 0);
    EXPECT_EQ(player.picturesShown(), 2u);
    EXPECT_EQ(player.decodedQueued(), 0);
    ASSERT_EQ(g_shownUnitTimes.size(), 1u);
    EXPECT_GT(g_shownUnitTimes[0], 0) << "the shown picture knows when its unit came";
    EXPECT_EQ(player.deinit(), 0);
    ScriptedDecoder::current = nullptr;
    SDL_DestroyWindow(window);
}

// A renderer whose making the test holds, as a busy main thread takes a
// second or more to make the window's GL renderer: init waits until the
// test opens the gate (bounded, so that a failed test ends).
class GatedPresenter : public TimedPresenter {
public:
    static Renderer* make() { return new GatedPresenter(); }
    bool init(const RendererSettings&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kWaitBound, [] { return open; });
        return true;
    }
    static void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        entered = open = false;
    }
    static void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    static bool wasEntered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }

private:
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool entered = false;
    static inline bool open = false;
};

// The units that come before the renderer exists, whether the main thread
// has not answered yet or is still making it, are decoded as they come:
// when the renderer comes the newest picture is shown at once, and nothing
// was shed or asked of the host. Each unit is given once the last is
// decoded, as a stream the decoder keeps up with.
TEST_F(PlayerBacklog, UnitsBeforeTheRendererAreDecodedAndTheNewestShown)
{
    const struct {
        const char* name;
        bool beingMade;
    } cases[] = {{"renderer not asked for yet", false}, {"renderer being made", true}};
    const auto units = clip(40, 100);
    ASSERT_EQ(units.size(), 40u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedPresenter::close();
        // The renderer requests an earlier case's player left are not this
        // one's: answered before this decoder opens, they make no renderer.
        drainRequests();
        MediaPlayer player;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = GatedPresenter::make;
        hooks.pictureShown = RecordShown;
        player.setHooks(hooks);
        ASSERT_EQ(player.init(), 0);
        ASSERT_EQ(player.start(0), 0);
        SDL_Window* window = SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        ASSERT_EQ(player.inputVideo(units[0].data, units[0].size), 0);
        // The main thread's part, on a thread of its own while it is held.
        std::thread making;
        std::atomic<int> made{1};
        // A failed step still lets the making end before the player goes.
        struct Release {
            std::thread& making;
            ~Release()
            {
                GatedPresenter::release();
                if (making.joinable()) making.join();
            }
        } release{making};
        if (c.beingMade) {
            ASSERT_TRUE(wait_until([&] {
                for (const auto slot : drainRequests())
                    if (slot == MediaPlayer::mainSlots().renderer) return true;
                return false;
            }));
            making = std::thread([&] { made = player.initRenderer(window); });
            ASSERT_TRUE(wait_until(GatedPresenter::wasEntered));
        }
        int64_t lastGivenUs = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            if (i > 0) {
                lastGivenUs = steadyNowUs();
                ASSERT_EQ(player.inputVideo(units[i].data, units[i].size), 0) << i;
            }
            ASSERT_TRUE(wait_until([&] { return player.picturesDecoded() == i + 1; }))
                << "unit " << i << " not decoded before the renderer";
        }
        EXPECT_EQ(player.unitsShed(), 0u);
        EXPECT_EQ(player.sheds(), 0u);
        EXPECT_EQ(player.keyFramesAsked(), 0u);
        EXPECT_EQ(player.picturesSkipped(), units.size() - 1) << "only the newest picture kept";

        GatedPresenter::release();
        if (making.joinable()) making.join();
        else made = player.initRenderer(window);
        EXPECT_EQ(made.load(), 0);
        g_shownUnitTimes.clear();
        EXPECT_EQ(player.renderFrame(""), 0);
        EXPECT_EQ(player.picturesShown(), 1u);
        ASSERT_EQ(g_shownUnitTimes.size(), 1u);
        EXPECT_GE(g_shownUnitTimes[0], lastGivenUs) << "an older picture than the last unit's was shown";
        EXPECT_EQ(player.inputVideo(units[1].data, units[1].size), 0) << "no key frame was asked for";
        EXPECT_EQ(player.deinit(), 0);
        SDL_DestroyWindow(window);
    }
}

// The units that queued behind a slow key unit are the backlog the decoder
// catches up with, not stale pictures: all of them are decoded, none shed,
// no key frame asked.
TEST_F(PlayerBacklog, UnitsQueuedBehindASlowKeyUnitAreDecodedNotShed)
{
    const auto units = clip(13, 100);
    ASSERT_EQ(units.size(), 13u);
    BacklogPlayer p;
    ASSERT_TRUE(p.start(units[0])) << "the key unit did not reach the decoder";
    for (size_t i = 1; i < units.size(); ++i) ASSERT_EQ(p.input(units[i]), 0) << i;
    ASSERT_GE(p.player.behindUnits(), 2);
    ASSERT_LT(12, p.player.backlogLimitUnits()) << "a backlog this long would be shed at once";
    // The key unit takes several frame intervals, so that a rule taking a
    // unit's wait for its staleness would find every queued unit stale.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p.decoder.letThrough(1 << 30);
    EXPECT_TRUE(wait_until([&] { return p.player.picturesDecoded() == 13; })) << p.player.picturesDecoded();
    EXPECT_EQ(p.player.unitsShed(), 0u);
    EXPECT_EQ(p.player.sheds(), 0u);
    EXPECT_EQ(p.player.keyFramesAsked(), 0u);
    EXPECT_EQ(p.input(units[1]), 0) << "still taking every unit";
}

// A backlog that grows by a unit with each unit decoded (the decoder slower
// than the stream) is shed once decoding has not caught up over two
// windows, well before the backlog limit: up to a queued key unit, where
// decoding starts over, or, with none queued, all of it, and the host is
// asked for a key frame once.
TEST_F(PlayerBacklog, ABacklogThatKeepsGrowingIsShed)
{
    const struct {
        const char* name;
        int gop;
        bool keyQueued;
    } cases[] = {{"no key unit queued", 200, false}, {"a key unit queued", 8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = clip(60, c.gop);
        ASSERT_EQ(units.size(), 60u);
        BacklogPlayer p;
        ASSERT_TRUE(p.start(units[0]));
        size_t next = 1;
        while (next <= static_cast<size_t>(p.player.behindUnits())) ASSERT_EQ(p.input(units[next++]), 0);
        // Each held unit is let through once two more came: the video thread
        // takes one unit while two were added.
        int held = 1;
        for (; p.player.sheds() == 0; ++held) {
            ASSERT_LT(next + 1, units.size()) << "never shed";
            ASSERT_EQ(p.input(units[next++]), 0);
            ASSERT_EQ(p.input(units[next++]), 0);
            p.decoder.letThrough(held);
            ASSERT_TRUE(p.decoder.waitReached(held + 1, [&] { return p.player.sheds() > 0; }));
        }
        EXPECT_EQ(p.player.sheds(), 1u);
        EXPECT_LT(static_cast<int>(next - held), p.player.backlogLimitUnits()) << "shed by the limit";
        if (c.keyQueued) {
            // Decoding starts over at the key unit; nothing is asked of the host.
            EXPECT_TRUE(p.decoder.waitReached(held, [] { return false; }));
            // The units let through were the first held - 1; the next one
            // taken was dropped with those after it up to the key unit.
            const int taken = held - 1;
            EXPECT_EQ(static_cast<int>(p.player.unitsShed()), (taken / c.gop + 1) * c.gop - taken);
            EXPECT_EQ(p.player.keyFramesAsked(), 0u);
            EXPECT_EQ(p.input(units[next]), 0);
        } else {
            ASSERT_TRUE(wait_until([&] { return p.player.videoQueued() == 0; }));
            EXPECT_EQ(p.player.keyFramesAsked(), 1u);
            int ret = 0;
            const std::string log = fixtures::captureLog([&] { ret = p.input(units[next]); });
            EXPECT_EQ(ret, -1) << "the key-frame request";
            EXPECT_NE(log.find("[MediaPlayer] Request idr frame."), std::string::npos) << log;
            EXPECT_EQ(p.input(units[next + 1]), -1) << "waiting for a key unit";
            EXPECT_EQ(p.player.keyFramesAsked(), 1u) << "asked once";
            EXPECT_EQ(p.input(units[0]), 0) << "a key unit";
        }
    }
}

// A backlog that grew behind a few slow units (the decoder's first
// pictures on a busy machine) and then shrinks window after window is
// caught up with, though it is long above where decoding fell behind: no
// shed, no key frame asked.
TEST_F(PlayerBacklog, ABacklogThatGrewThenShrinksIsDecodedNotShed)
{
    const auto units = clip(60, 200);
    ASSERT_EQ(units.size(), 60u);
    BacklogPlayer p;
    ASSERT_TRUE(p.start(units[0]));
    size_t next = 1;
    while (next <= static_cast<size_t>(p.player.behindUnits()) + 1) ASSERT_EQ(p.input(units[next++]), 0);
    // The first unit taken behind is held while 20 more come.
    p.decoder.letThrough(1);
    ASSERT_TRUE(p.decoder.waitReached(2, [] { return false; }));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(p.input(units[next++]), 0);
    ASSERT_LT(p.player.videoQueued(), p.player.backlogLimitUnits());
    // Then one unit comes for every two decoded: the backlog shrinks by
    // half a unit a unit.
    int held = 2;
    for (int step = 0; p.player.videoQueued() > 0 && p.player.sheds() == 0; ++step, ++held) {
        ASSERT_LT(next, units.size());
        if (step % 2 == 1) {
            ASSERT_EQ(p.input(units[next++]), 0);
        }
        p.decoder.letThrough(held);
        ASSERT_TRUE(p.decoder.waitReached(held + 1, [&] { return p.player.sheds() > 0; }));
    }
    EXPECT_EQ(p.player.sheds(), 0u);
    EXPECT_EQ(p.player.keyFramesAsked(), 0u);
    p.decoder.letThrough(1 << 30);
    EXPECT_TRUE(wait_until([&] { return p.player.picturesDecoded() == next; })) << p.player.picturesDecoded();
}

// The decoder's start (its first unit took a tenth of a second here) is not
// a second of decoding: the first statistics step only starts the first
// second, so the time per picture the frame-rate adapter goes by is not the
// start's.
TEST_F(PlayerBacklog, TheDecodersStartIsNotASecondOfStatistics)
{
    const auto units = clip(2, 100);
    ASSERT_EQ(units.size(), 2u);
    BacklogPlayer p;
    ASSERT_TRUE(p.start(units[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.decoder.letThrough(1 << 30);
    ASSERT_TRUE(wait_until([&] { return p.player.decodedQueued() == 1; }));
    EXPECT_EQ(p.player.renderFrame(""), 0);
    MediaStaticInfo info{};
    p.player.getStaticInfo(&info);
    EXPECT_EQ(info.nDecodingTimePerFrame, 1) << "the start counted as a second of decoding";
}

// A renderer the window cannot have (GL without memory under an
// address-space limit): the window title says so at once, the line is
// logged at the 1st, 10th, 100th ... failure (a new one is asked for a
// second later, not at once), and the stop does not wait for that second.
class UnmakeableRenderer : public TimedPresenter {
public:
    static Renderer* make() { return new UnmakeableRenderer(); }
    bool init(const RendererSettings&) override { return false; }
};

// A player over a two-unit clip with SDL's off-screen video, started with
// the renderers `make` makes.
class PlayerTwoUnits : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sdl_.startDummy(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << sdl_.failure();
        units_ =
            fixtures::readPackets(fixtures::makeVideo(dir_, "clip.es", fixtures::inOrderClip("h264", 320, 240, 2)));
        ASSERT_EQ(units_.size(), 2u);
    }
    void TearDown() override { sdl_.stop(); }
    void Start(MediaPlayer& player, Renderer* (*make)())
    {
        MediaPlayerHooks hooks;
        hooks.makeRenderer = make;
        player.setHooks(hooks);
        ASSERT_EQ(player.init(), 0);
        ASSERT_EQ(player.start(0), 0);
    }

    fixtures::SdlVideo sdl_;
    TempDir dir_;
    std::vector<fixtures::Unit> units_;
};

TEST_F(PlayerTwoUnits, ARendererThatCannotBeMadeIsSaidInTheTitleAndAskedForAgainLater)
{
    WindowTitleNoticeReset();
    MediaPlayer player;
    Start(player, UnmakeableRenderer::make);
    ASSERT_EQ(player.inputVideo(units_[0].data, units_[0].size), 0);
    // The decoder opens on the video thread; then the renderer is asked for.
    ASSERT_TRUE(wait_until([&] {
        for (const auto slot : drainRequests())
            if (slot == MediaPlayer::mainSlots().renderer) return true;
        return false;
    }));
    std::string log = fixtures::captureLog([&] {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(player.initRenderer(nullptr), -1);
    });
    EXPECT_NE(log.find("SDL renderer init failed! (1 times)"), std::string::npos) << log;
    EXPECT_NE(log.find("SDL renderer init failed! (10 times)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(2 times)"), std::string::npos) << log;
    EXPECT_EQ(WindowTitleWithNotice("T"), "无法解码视频 (the window's renderer cannot be made) | T");
    EXPECT_EQ(player.deinit(), 0);
    WindowTitleNoticeReset();
}

// A presenter whose overlay takes every click, as a panel over the whole
// picture would.
class CoveringPresenter : public TimedPresenter {
public:
    static Renderer* make() { return new CoveringPresenter(); }
    int hitTest(int, int) override { return 1; }
};

// The player's input first: a click's hit test and press on the overlay
// (the main thread's) do not wait while the video thread opens its decoder,
// the first time or again after a decoder error, however long that takes;
// nor does the renderer the main thread is asked for, which is not made
// for a decoder that is not open.
TEST_F(PlayerTwoUnits, AClickIsHandledWhileTheDecoderOpens)
{
    const struct {
        const char* name;
        bool afterError;
    } cases[] = {{"first open", false}, {"open after a decoder error", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderOpenGate gate(c.afterError ? 2 : 1);
        MediaPlayer player;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = CoveringPresenter::make;
        hooks.decoderOpening = DecoderOpenGate::opening;
        player.setHooks(hooks);
        ASSERT_EQ(player.init(), 0);
        ASSERT_EQ(player.start(0), 0);
        ASSERT_EQ(player.inputVideo(units_[0].data, units_[0].size), 0);
        if (c.afterError) {
            ASSERT_TRUE(wait_until([&] { return player.initRenderer(nullptr) == 0; }));
            EXPECT_EQ(player.overlayHitTest(5, 5), 1) << "the overlay's answer";
            // A unit the decoder rejects (no picture in it).
            const uint8_t audOnly[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};
            ASSERT_EQ(player.inputVideo(fixtures::makeUnit(audOnly, sizeof audOnly).data, sizeof audOnly), 0);
        }
        ASSERT_TRUE(gate.waitHeld());
        // The main thread's part, on a thread of its own: a click that
        // waits for the decoder fails the case rather than hangs it.
        std::atomic<bool> done{false};
        int hit = -1, press = -1, made = 0;
        std::thread main([&] {
            hit = player.overlayHitTest(5, 5);
            press = player.overlayMouseDown(5, 5);
            made = player.initRenderer(nullptr);
            done = true;
        });
        EXPECT_TRUE(wait_until([&] { return done.load(); })) << "the click waited for the decoder";
        EXPECT_TRUE(gate.holding()) << "the decoder's open ended before the click";
        gate.release();
        main.join();
        EXPECT_EQ(hit, 0) << "no renderer while the decoder opens";
        EXPECT_EQ(press, 0);
        EXPECT_EQ(made, -1) << "a renderer made for no open decoder";
        // Once the decoder is open, the renderer is made for it.
        ASSERT_TRUE(wait_until([&] { return player.initRenderer(nullptr) == 0; }));
        EXPECT_EQ(player.overlayHitTest(5, 5), 1);
        EXPECT_EQ(player.deinit(), 0);
    }
}

// Presenters made so far (any thread reads; made on the test's thread).
class CountedPresenter : public TimedPresenter {
public:
    static inline std::atomic<int> made{0};
    static Renderer* make()
    {
        ++made;
        return new CountedPresenter();
    }
};

// The renderer made before the stream (while the connection is made) is
// the one the player takes when it asks for a renderer: none is made
// then. Not with hardware decoding wanted, whose renderer goes with the
// decoder.
TEST_F(PlayerTwoUnits, ARendererMadeBeforeTheStreamIsTheOneTaken)
{
    SDL_Window* window = SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    CountedPresenter::made = 0;
    {
        MediaPlayer hardware;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = CountedPresenter::make;
        hardware.setHooks(hooks);
        ASSERT_EQ(hardware.init(), 0);
        ASSERT_EQ(hardware.start(1), 0);
        EXPECT_EQ(hardware.prepareRenderer(window), -1);
        EXPECT_EQ(CountedPresenter::made.load(), 0);
        EXPECT_EQ(hardware.deinit(), 0);
    }
    MediaPlayer player;
    Start(player, CountedPresenter::make);
    EXPECT_EQ(player.prepareRenderer(window), 0);
    EXPECT_EQ(player.prepareRenderer(window), -1) << "made already";
    EXPECT_EQ(CountedPresenter::made.load(), 1);
    EXPECT_FALSE(player.hasRenderer()) << "the stream has not come";
    ASSERT_EQ(player.inputVideo(units_[0].data, units_[0].size), 0);
    ASSERT_TRUE(wait_until([&] { return player.initRenderer(window) == 0; }));
    EXPECT_EQ(CountedPresenter::made.load(), 1);
    ASSERT_TRUE(wait_until([&] { return player.decodedQueued() == 1; }));
    EXPECT_EQ(player.renderFrame(""), 0);
    EXPECT_EQ(player.picturesShown(), 1u);
    EXPECT_EQ(player.deinit(), 0);
    SDL_DestroyWindow(window);
}

// A still stream is redrawn (the layers over the picture may have
// changed), but the picture already in the texture is not handed over to
// be uploaded again: only a new picture is.
TEST_F(PlayerTwoUnits, AStillPictureIsRedrawnWithoutUploadingItAgain)
{
    MediaPlayer player;
    Start(player, TimedPresenter::make);
    SDL_Window* window = SDL_CreateWindow("player", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    ASSERT_EQ(player.inputVideo(units_[0].data, units_[0].size), 0);
    ASSERT_TRUE(wait_until([&] { return player.initRenderer(window) == 0; }));
    ASSERT_TRUE(wait_until([&] { return player.decodedQueued() == 1; }));
    TimedPresenter::uploads = 0;
    TimedPresenter::representations = 0;
    EXPECT_EQ(player.renderFrame(""), 0);
    EXPECT_EQ(TimedPresenter::uploads.load(), 1);
    EXPECT_EQ(TimedPresenter::representations.load(), 0);

    // No new picture: once the redraw interval has passed a render draws
    // the same picture again, from the texture.
    EXPECT_TRUE(wait_until([&] { return player.renderFrame("") == 0; }));
    EXPECT_EQ(TimedPresenter::uploads.load(), 1) << "the same picture was uploaded again";
    EXPECT_EQ(TimedPresenter::representations.load(), 1);
    EXPECT_EQ(player.picturesShown(), 1u);

    // A renderer that was reset holds no picture: the redraw hands the
    // same picture over again rather than re-presenting nothing.
    player.resetRenderer();
    EXPECT_TRUE(wait_until([&] { return player.renderFrame("") == 0; }));
    EXPECT_EQ(TimedPresenter::uploads.load(), 2) << "a reset renderer was left without the picture";
    EXPECT_EQ(player.picturesShown(), 1u);

    // The next picture is uploaded.
    ASSERT_EQ(player.inputVideo(units_[1].data, units_[1].size), 0);
    ASSERT_TRUE(wait_until([&] { return player.decodedQueued() == 1; }));
    EXPECT_EQ(player.renderFrame(""), 0);
    EXPECT_EQ(TimedPresenter::uploads.load(), 3);
    EXPECT_EQ(player.picturesShown(), 2u);
    EXPECT_EQ(player.deinit(), 0);
    SDL_DestroyWindow(window);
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

uint64_t g_shownCount = 0;  // main thread (the test's)
void CountShown(int64_t, int64_t) { ++g_shownCount; }

TEST(PlayerEndToEnd, ShowsThePictureAndPlaysTheTone)
{
    fixtures::SdlVideo sdl;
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

    // The screen is compared below: use a display no other test draws on.
    ASSERT_TRUE(sdl.startOnPrivateDisplay(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS)) << sdl.failure();
    MediaPlayer player;
    // The hook the program counts pictures for its watchdog with.
    MediaPlayerHooks hooks;
    hooks.pictureShown = CountShown;
    player.setHooks(hooks);
    ASSERT_EQ(player.init(), 0);
    const uint64_t shownBefore = g_shownCount;
    // Hardware decoding asked for: this machine has none, so the player
    // decodes in software instead of giving up.
    const std::set<long> before = threadIds();
    ASSERT_EQ(player.start(1), 0);
    const std::set<long> playerThreads = threadsSince(before);
    ASSERT_EQ(playerThreads.size(), 2u) << "the video and the audio thread";

    // The client glue's side: units and packets at their own pace. Sound is
    // taken only once a window and a renderer exist, so the packets start
    // when the player has its renderer.
    // A refused unit is a key-frame request: the host answers it by
    // starting again from the clip's key unit (the start-up backlog waited
    // for the first render and is shed as stale).
    std::atomic<bool> fed{false};
    std::thread glue([&] {
        size_t unit = 0;
        auto feedVideo = [&] {
            if (player.inputVideo(units[unit].data, units[unit].size) == 0) ++unit;
            else unit = 0;
        };
        while (unit < 10) {
            feedVideo();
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
            if (i % 3 == 0 && unit < units.size()) feedVideo();
            player.inputAudio(packets[i].data, packets[i].size);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (unit < units.size()) {
            feedVideo();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        fed = true;
    });

    // The main thread's side: the player's requests, as the window event
    // handler does them, until `done` holds (bounded so that a broken
    // player fails).
    SDL_Window* window = nullptr;
    int windowX = 0;
    int windowY = 0;
    bool audioOpened = false;
    ClearRequestHandlers clearHandlers;
    const MediaPlayerMainSlots& slots = MediaPlayer::mainSlots();
    MainDispatchSetHandler(slots.window, [&] {
        if (window) return;
        // Bottom right, away from other tests' windows on the same display.
        SDL_Rect bounds{0, 0, 640, 480};
        SDL_GetDisplayBounds(0, &bounds);
        windowX = std::max(0, bounds.w - player.getVideoWidth() - 16);
        windowY = std::max(0, bounds.h - player.getVideoHeight() - 16);
        window = SDL_CreateWindow("player", windowX, windowY, player.getVideoWidth(), player.getVideoHeight(),
                                  SDL_WINDOW_SHOWN);
    });
    MainDispatchSetHandler(slots.renderer, [&] {
        if (window) player.initRenderer(window);
    });
    MainDispatchSetHandler(slots.audioDevice, [&] { audioOpened = player.openAudioDevice() == 0 || audioOpened; });
    MainDispatchSetHandler(slots.render, [&] { player.renderFrame(""); });
    auto pump = [&](auto done) {
        for (int idle = 0; idle < 20000 && !done(); ++idle) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 5) && MainDispatchIsEvent(event)) MainDispatchDrain();
        }
        return done();
    };
    EXPECT_TRUE(pump(
        [&] { return fed && player.videoQueued() == 0 && player.decodedQueued() == 0 && player.pcmQueued() < 3840; }));
    glue.join();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(audioOpened);
    EXPECT_FALSE(player.hasResampler()) << "the disk device takes 48 kHz stereo";
    // Draw the held picture once more, on top, then look at the screen.
    SDL_RaiseWindow(window);
    EXPECT_EQ(player.renderFrame("  Server IP: 127.0.0.1\n"), 0);
    // Every picture shown reached the hook (and so the watchdog).
    EXPECT_EQ(g_shownCount - shownBefore, player.picturesShown());
    const std::string shot = dir.file("shot.png");
    // The X server shows the raise and the draw in its own time, and the
    // grabber's first connection to a fresh server now and then fails: grab
    // until the screen shows the picture, drawing it again between grabs.
    const std::string grab = fixtures::grabCommand(sdl.display()->name(), windowX, windowY, 320, 240, shot);
    SDL_Surface* expected = IMG_Load(reference.c_str());
    ASSERT_NE(expected, nullptr);
    double difference = -1;  // -1: no screenshot of the picture's size
    wait_until(
        [&] {
            SDL_Surface* screen = fixtures::run(grab) == 0 ? IMG_Load(shot.c_str()) : nullptr;
            if (screen && screen->w == expected->w && screen->h == expected->h)
                difference = pictureDifference(screen, expected);
            if (screen) SDL_FreeSurface(screen);
            if (difference >= 0 && difference < 8.0) return true;
            player.renderFrame("  Server IP: 127.0.0.1\n");
            return false;
        },
        kWaitBound, std::chrono::milliseconds(200));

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
    // Everything played: both threads sleep until the next unit or packet.
    EXPECT_TRUE(wait_until([&] { return allInUntimedWait(playerThreads); }));

    player.deinit();
    SDL_DestroyWindow(window);
    sdl.stop();

    SDL_FreeSurface(expected);
    ASSERT_GE(difference, 0) << "no screenshot of the picture's size";
    EXPECT_LT(difference, 8.0);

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
