// Processing latency of the client core for a 1080p60 H.264 stream at about
// 20 Mbit/s from the loopback game host: from the arrival of the datagram
// that completes a frame to the end of decoding and converting its picture
// (the work the player does before presenting it), beside the decode time
// of the same frames in the same run. Also frames dropped and the resident
// memory of the receiving process. The receive loop is the media receive
// thread's (media client, demuxer with its decode thread); the decoder is
// the player's software decoder. The work is split between the threads as
// in the client: the demuxer's decode thread probes the first unit and
// queues each unit, as the player's input does; a thread of its own, as
// the player's video thread, opens the decoder and decodes and converts.
// The first pictures wait behind the probe and the decoder's opening: the
// time to the first picture and the latency from the second group of
// pictures on are reported apart.
//
// BM_ShownAge runs the player's whole path on the same stream: the real
// MediaPlayer fed by the demuxer's decode thread, its requests of the main
// thread handled there as the window's event handler does, and a presenter in
// place of the SDL renderer that takes 0 ms (free) or 20 ms (slower than
// the 60 fps stream) a picture. It reports the age of each picture shown
// (the last datagram of its frame -> the end of its presentation), from
// the second group of pictures on: shown_age_p50_ms, shown_age_p99_ms and
// shown_age_growth_ms (mean of the last 100 shown minus the first 100);
// shown_share, the pictures shown of the frames received from the second
// group on; and per minute of stream from the second group on the player's
// sheds (sheds_per_min) and its key-frame requests (key_requests_per_min),
// with the sheds of the start-up apart (startup_sheds). The loopback host
// answers no key-frame request: what the player sheds comes back at the
// next key frame of the clip.
//
// BM_ShownAgeSlowKey is the same path with a decoder slower on purpose, as
// a busy machine's is, so that its figure does not depend on this one's
// speed: each key unit takes 3 to 4 frame intervals to decode (spread over
// the groups), every other unit 0.6 of one (the real decode is padded to
// that in the player's unitDecoded hook), and the presenter 15 ms a
// picture. The units that queue behind a slow key unit are a backlog the
// decoder catches up with; none of them need be shed. It runs on the clip
// above (a key frame every 60 pictures) and on one with a key frame every
// 120, as the game host streams; while the decoder catches up the
// presenter shows only the newest picture, so the share shown depends on
// how often a slow key unit comes.
//
// BM_InputBehindSlowRender is the main thread under a presenter slower than
// the stream: the real main loop, the player's requests of it and the
// render timer, a presenter whose render step takes 50 ms, pictures decoded
// at 120 a second (a 640x360 clip fed at that rate), and a key pushed
// through SDL's queue every 10 ms for 10 s. It reports the keys' wait
// (pushed -> handled: input_wait_p50_ms, input_wait_p99_ms,
// input_wait_max_ms) and the render steps the main thread ran per picture
// decoded (render_steps_per_picture): a key waits for at most the render
// step in progress, and requests made while one waits add none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "app/main_loop.h"
#include "common/media_fixtures.h"
#include "common/temp_dir.h"
#include "common/timed_presenter.h"
#include "maindispatch/main_dispatch.h"
#include "state/main_state.h"
#include "pixelbuffer/pixel_buffer.h"
#include "session/connection.h"
#include "session/control_stream.h"
#include "media/frame_converter.h"
#include "session/luna_client.h"
#include "media/media_player.h"
#include "media/decoders/video_decoder.h"
#include "session/video_demuxer.h"
#include "source/RtpClient.h"

namespace {

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

constexpr int kGroup = 60;  // pictures from one key frame to the next

// The demuxer's decode thread fills `units`; the player thread empties it.
// `lock` guards the arrival times, the results and the units.
struct Run {
    std::mutex lock;
    std::condition_variable wake;
    std::map<uint32_t, double> arrival;  // frame -> arrival of its latest datagram
    std::vector<double> latency, decode;
    std::vector<double> steadyLatency;  // from the second group of pictures on
    double firstArrival = 0, firstPicture = 0;
    std::deque<std::pair<std::vector<uint8_t>, int>> units;
    bool stop = false;
    VideoParser parser;  // demuxer's decode thread until it has parsed
    bool parsed = false;
    VideoDecoder decoder;  // player thread
    PixelBuffer* nv12 = nullptr;
    int decoded = 0;
};
Run* g_run = nullptr;

// The decode thread's frame entry, as the player's input: probe the first
// unit, then queue each for the player thread.
int submitFrame(const uint8_t* payload, int length, int frame)
{
    Run& r = *g_run;
    if (!r.parsed) {
        if (r.parser.parse(payload, static_cast<size_t>(length)) != 0) return DR_NEED_IDR;
        r.parsed = true;
    }
    {
        std::lock_guard<std::mutex> lock(r.lock);
        r.units.emplace_back(std::vector<uint8_t>(payload, payload + length), frame);
    }
    r.wake.notify_one();
    return DR_OK;
}

// The player's video thread: open the decoder at the first unit, then
// decode and convert each.
void playFrames()
{
    Run& r = *g_run;
    while (true) {
        std::pair<std::vector<uint8_t>, int> unit;
        {
            std::unique_lock<std::mutex> lock(r.lock);
            r.wake.wait(lock, [&] { return r.stop || !r.units.empty(); });
            if (r.units.empty()) return;
            unit = std::move(r.units.front());
            r.units.pop_front();
        }
        if (!r.decoder.opened()) {
            if (r.decoder.init(r.parser.formatContext(), false) != 0) continue;
            r.nv12 = PixelBufferCreateNV12(1920, 1080);
        }
        const double start = nowMs();
        AVFramePtr picture;
        if (r.decoder.decode(unit.first.data(), unit.first.size(), picture) <= 0) continue;
        SwsContext* converter = FrameConverterGet(picture->width, picture->height, picture->format, picture->width,
                                                  picture->height, AV_PIX_FMT_NV12);
        sws_scale(converter, picture->data, picture->linesize, 0, picture->height, r.nv12->planes, r.nv12->pitches);
        const double end = nowMs();
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = r.arrival.find(static_cast<uint32_t>(unit.second));
        if (it != r.arrival.end()) {
            r.latency.push_back(end - it->second);
            if (unit.second > kGroup) r.steadyLatency.push_back(end - it->second);
            r.decode.push_back(end - start);
            r.arrival.erase(it);
        }
        if (r.decoded++ == 0) r.firstPicture = end;
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

long residentKb(const char* key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

constexpr int kFrames = 600;  // 10 s at 60 fps

// The clip every run streams, a key frame every `group` pictures, made once
// per process; empty when ffmpeg fails.
std::string MakeClip(int group)
{
    static const TempDir dir("cg_bench_session");
    if (dir.path().empty()) std::abort();
    const std::string file = dir.file("clip-" + std::to_string(group) + ".h264");
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " + std::to_string(kFrames) +
        " -pix_fmt yuv420p -c:v libx264 -preset veryfast -tune zerolatency -b:v 20M -maxrate 20M -bufsize 10M "
        "-bf 0 -g " +
        std::to_string(group) + " -x264-params repeat-headers=1:aud=0:scenecut=0 -f h264 '" + file + "'";
    return std::system(make.c_str()) == 0 ? file : std::string();
}

const std::string& Clip()
{
    static const std::string clip = MakeClip(kGroup);
    return clip;
}

// Key frames every two seconds, as the game host streams.
const std::string& LongGroupClip()
{
    static const std::string clip = MakeClip(2 * kGroup);
    return clip;
}

struct Session {
    bool ok = false;
    double seconds = 0;  // first datagram -> last
    long bytes = 0;
};

// Streams the clip from the loopback host through the media client and the
// demuxer (its decode thread calls `submit`) until the host goes quiet;
// `arrived` sees each video datagram's frame and arrival time first.
Session streamFromHost(benchmark::State& state, const std::string& clip, int (*submit)(const uint8_t*, int, int),
                       const std::function<void(uint32_t, double)>& arrived)
{
    Session session;
    const std::string host = std::string(CG_BINARY_DIR) + "/tools/loopback_host/loopback_host --video '" + clip +
                             "' --user bench --password bench 2>&1";
    FILE* out = popen(host.c_str(), "r");
    char line[256] = {};
    int port = 0;
    if (!out || !fgets(line, sizeof line, out) || std::sscanf(line, "listening on 127.0.0.1:%d", &port) != 1) {
        state.SkipWithError("loopback host did not start");
        if (out) pclose(out);
        return session;
    }
    CoreConnection& c = coreConnectionForTest();
    c.video = VideoCallbacks();
    c.video.submitFrame = submit;
    c.appVersionParts[0] = 7;
    controlStreamInit();

    LunaLight::RtpClient client;
    client.set_trace(&AsyncNet::Trace::Null);
    if (!client.connect("127.0.0.1", static_cast<uint16_t>(port), LunaLight::make_signature("bench", "bench"))) {
        state.SkipWithError("media client did not connect");
        pclose(out);
        controlStreamDestroy();
        return session;
    }
    std::atomic<int> stop{0};
    double first = 0, last = 0;
    {
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop);
        std::vector<uint8_t> buffer(4112);
        while (true) {
            client.poll(200);
            int size;
            bool any = false;
            while ((size = client.receive(buffer.data(), static_cast<int>(buffer.size()))) != -1) {
                if (size < LunaLight::RTP_PACKET_OVERHEAD || buffer[1] != 'p') continue;
                any = true;
                const double t = nowMs();
                if (first == 0) first = t;
                last = t;
                session.bytes += size;
                auto packet = std::make_unique<LunaLight::RtpPacket>(size);
                std::memcpy(packet->data.data(), buffer.data(), static_cast<size_t>(size));
                // As the media client hands it on: headers and the parity word read.
                if (!packet->parse() || packet->parsed != LunaLight::RtpPacket::PARSED_VIDEO) continue;
                arrived(packet->video.frame, t);
                demuxer.AddPacket(std::move(packet));
            }
            if (!any && first != 0 && nowMs() - last > 1500) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = 1;
    }
    client.close();
    pclose(out);
    controlStreamDestroy();
    session.ok = true;
    session.seconds = (last - first) / 1000.0;
    return session;
}

void BM_SessionLatency(benchmark::State& state)
{
    const std::string& clip = Clip();
    if (clip.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    const int frames = kFrames;
    for (auto _ : state) {
        Run run;
        g_run = &run;
        std::thread player(playFrames);
        const Session session = streamFromHost(state, clip, submitFrame, [&](uint32_t frame, double t) {
            std::lock_guard<std::mutex> lock(run.lock);
            if (run.firstArrival == 0) run.firstArrival = t;
            run.arrival[frame] = t;
        });
        {
            std::lock_guard<std::mutex> lock(run.lock);
            run.stop = true;  // after what is queued
        }
        run.wake.notify_one();
        player.join();
        if (!session.ok) return;
        const double seconds = session.seconds;
        state.SetIterationTime(seconds);
        state.counters["latency_median_ms"] = percentile(run.latency, 0.5);
        state.counters["latency_p99_ms"] = percentile(run.latency, 0.99);
        state.counters["first_picture_ms"] = run.firstPicture - run.firstArrival;
        state.counters["latency_p99_steady_ms"] = percentile(run.steadyLatency, 0.99);
        state.counters["decode_median_ms"] = percentile(run.decode, 0.5);
        state.counters["decode_p99_ms"] = percentile(run.decode, 0.99);
        state.counters["frames_sent"] = frames;
        state.counters["frames_dropped"] = frames - run.decoded;
        state.counters["mbit_per_s"] = session.bytes * 8.0 / 1e6 / (seconds > 0 ? seconds : 1);
        state.counters["rss_mb"] = residentKb("VmRSS:") / 1024.0;
        state.counters["rss_peak_mb"] = residentKb("VmHWM:") / 1024.0;
        if (run.nv12) PixelBufferRelease(run.nv12);
        g_run = nullptr;
    }
}
BENCHMARK(BM_SessionLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The player's path. `lock` guards everything here.
struct ShownRun {
    std::mutex lock;
    std::map<uint32_t, double> arrival;              // frame -> its last datagram (ms)
    std::map<int64_t, uint32_t> entered;             // time just before inputVideo (us) -> frame
    std::vector<std::pair<uint32_t, double>> shown;  // frame, age (ms)
    // The player's sheds and key-frame requests before the second group of
    // pictures (the start-up's), and when that group began (ms).
    bool secondGroup = false;
    uint64_t startupSheds = 0, startupKeyRequests = 0;
    double secondGroupMs = 0;
    uint32_t group = kGroup;  // pictures in the clip's first group
};
ShownRun* g_shown = nullptr;
MediaPlayer* g_player = nullptr;  // one per run

// The demuxer's decode thread: the player's input, as the client glue does.
int submitToPlayer(const uint8_t* payload, int length, int frame)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    {
        std::lock_guard<std::mutex> lock(g_shown->lock);
        g_shown->entered[std::chrono::duration_cast<std::chrono::microseconds>(now).count()] =
            static_cast<uint32_t>(frame);
        if (frame > static_cast<int>(g_shown->group) && !g_shown->secondGroup) {
            g_shown->secondGroup = true;
            g_shown->startupSheds = g_player->sheds();
            g_shown->startupKeyRequests = g_player->keyFramesAsked();
            g_shown->secondGroupMs = nowMs();
        }
    }
    const int r = g_player->inputVideo(lunaPaddedCopy(payload, length), static_cast<size_t>(length));
    return r < 0 ? DR_NEED_IDR : DR_OK;
}

// Main thread: the picture whose unit entered at unitInUs was shown.
void recordShown(int64_t unitInUs, int64_t shownUs)
{
    ShownRun& r = *g_shown;
    std::lock_guard<std::mutex> lock(r.lock);
    auto entered = r.entered.upper_bound(unitInUs);
    if (entered == r.entered.begin()) return;
    const uint32_t frame = std::prev(entered)->second;
    auto arrival = r.arrival.find(frame);
    if (arrival == r.arrival.end()) return;
    r.shown.emplace_back(frame, shownUs / 1000.0 - arrival->second);
}

double mean(const std::vector<double>& v, size_t from, size_t count)
{
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += v[i];
    return count ? sum / double(count) : 0;
}

constexpr double kFrameIntervalMs = 1000.0 / 60;
std::atomic<int> g_keyUnitsDecoded{0};

// The player's video thread: a decoder that takes 3 to 4 frame intervals
// for a key unit and 0.6 of one for any other, however fast the real one
// was (slower only when the machine is).
void paceDecoder(const uint8_t* unit, size_t length, int64_t beganUs)
{
    double intervals = 0.6;
    if (IsKeyUnit(unit, length)) intervals = 3.0 + (g_keyUnitsDecoded++ * 7 % 11) / 10.0;
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::microseconds(beganUs + static_cast<int64_t>(intervals * kFrameIntervalMs * 1000)));
    std::this_thread::sleep_until(until);
}

void runShownAge(benchmark::State& state, const std::string& clip, int group, int presenterMs, bool slowDecoder)
{
    if (clip.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        state.SkipWithError("SDL did not start");
        return;
    }
    for (auto _ : state) {
        ShownRun run;
        run.group = static_cast<uint32_t>(group);
        TimedPresenter::delayMs = presenterMs;
        g_keyUnitsDecoded = 0;
        g_shown = &run;
        MediaPlayer player;
        g_player = &player;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = TimedPresenter::make;
        hooks.pictureShown = recordShown;
        if (slowDecoder) hooks.unitDecoded = paceDecoder;
        player.setHooks(hooks);
        player.init();
        player.start(0);
        std::atomic<bool> streaming{true};
        Session session;
        std::thread network([&] {
            session = streamFromHost(state, clip, submitToPlayer, [&](uint32_t frame, double t) {
                std::lock_guard<std::mutex> lock(run.lock);
                run.arrival[frame] = t;
            });
            streaming = false;
        });
        // The window's event handler: a window on the first unit, the
        // renderer when the player asks, a render when a picture is ready
        // (the player's requests through the main-thread task queue).
        SDL_Window* window = nullptr;
        const MediaPlayerMainSlots& slots = MediaPlayer::mainSlots();
        MainDispatchSetHandler(slots.window, [&] {
            if (!window) window = SDL_CreateWindow("bench", 0, 0, 1920, 1080, SDL_WINDOW_HIDDEN);
        });
        MainDispatchSetHandler(slots.renderer, [&] {
            if (window) player.initRenderer(window);
        });
        MainDispatchSetHandler(slots.render, [&] { player.renderFrame(""); });
        while (streaming) {
            SDL_Event event;
            if (SDL_WaitEventTimeout(&event, 50) && MainDispatchIsEvent(event)) MainDispatchDrain();
        }
        network.join();
        player.deinit();
        for (const MainDispatchSlot slot : {slots.window, slots.renderer, slots.render})
            MainDispatchSetHandler(slot, nullptr);
        MainDispatchDrain();
        if (window) SDL_DestroyWindow(window);
        if (!session.ok) break;
        std::vector<double> ages;
        size_t received = 0;
        double minutes = 1;
        uint64_t startupSheds = 0, startupKeyRequests = 0;
        {
            std::lock_guard<std::mutex> lock(run.lock);
            for (const auto& shown : run.shown)
                if (shown.first > run.group) ages.push_back(shown.second);
            for (const auto& arrival : run.arrival)
                if (arrival.first > run.group) ++received;
            if (!run.arrival.empty() && run.secondGroup)
                minutes = std::max(run.arrival.rbegin()->second - run.secondGroupMs, 1000.0) / 60000;
            startupSheds = run.startupSheds;
            startupKeyRequests = run.startupKeyRequests;
        }
        state.SetIterationTime(session.seconds);
        state.counters["shown_age_p50_ms"] = percentile(ages, 0.5);
        state.counters["shown_age_p99_ms"] = percentile(ages, 0.99);
        const size_t n = std::min<size_t>(100, ages.size() / 2);
        state.counters["shown_age_growth_ms"] = mean(ages, ages.size() - n, n) - mean(ages, 0, n);
        state.counters["shown"] = static_cast<double>(ages.size());
        state.counters["shown_share"] = received ? static_cast<double>(ages.size()) / static_cast<double>(received) : 0;
        state.counters["sheds_per_min"] = static_cast<double>(player.sheds() - startupSheds) / minutes;
        state.counters["key_requests_per_min"] =
            static_cast<double>(player.keyFramesAsked() - startupKeyRequests) / minutes;
        state.counters["startup_sheds"] = static_cast<double>(startupSheds);
        state.counters["units_shed"] = static_cast<double>(player.unitsShed());
        state.counters["pictures_skipped"] = static_cast<double>(player.picturesSkipped());
        g_shown = nullptr;
        g_player = nullptr;
    }
    SDL_Quit();
}

void BM_ShownAge(benchmark::State& state)
{
    runShownAge(state, Clip(), kGroup, static_cast<int>(state.range(0)), false);
}
BENCHMARK(BM_ShownAge)
    ->ArgName("presenter_ms")
    ->Arg(0)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ShownAgeSlowKey(benchmark::State& state)
{
    const int group = static_cast<int>(state.range(0));
    runShownAge(state, group == kGroup ? Clip() : LongGroupClip(), group, 15, true);
}
BENCHMARK(BM_ShownAgeSlowKey)
    ->ArgName("group")
    ->Arg(kGroup)
    ->Arg(2 * kGroup)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The main thread under a presenter slower than the stream. `lock` guards
// the waits; the counts are atomics.
struct InputRun {
    std::mutex lock;
    std::vector<double> pushed;  // by key number
    std::vector<double> waits;   // pushed -> handled, in the order handled
    std::atomic<int> handled{0};
    std::atomic<int> renderSteps{0};
};
InputRun* g_input = nullptr;

constexpr int kInputPictures = 1200;  // 10 s at 120 a second
constexpr int kInputKeys = 1000;      // 10 s, one every 10 ms

// The window's event handler's share of the keys: when each was handled.
void NoteKey(const SDL_Event& event)
{
    if (event.type != SDL_KEYDOWN) return;
    const double now = nowMs();
    InputRun& r = *g_input;
    std::lock_guard<std::mutex> guard(r.lock);
    const size_t key = static_cast<size_t>(event.key.keysym.sym);
    if (key < r.pushed.size()) r.waits.push_back(now - r.pushed[key]);
    ++r.handled;
}

void BM_InputBehindSlowRender(benchmark::State& state)
{
    static const TempDir dir("cg_bench_input");
    fixtures::VideoClip clip = fixtures::inOrderClip("h264", 640, 360, kInputPictures);
    clip.fps = 120;
    clip.gop = 120;
    const std::string path = fixtures::makeVideo(dir, "input-640x360-120.h264", clip);
    const std::vector<fixtures::Unit> units =
        path.empty() ? std::vector<fixtures::Unit>() : fixtures::readPackets(path);
    if (units.size() != static_cast<size_t>(kInputPictures)) {
        state.SkipWithError("ffmpeg did not make the clip");
        return;
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
        state.SkipWithError("SDL did not start");
        return;
    }
    for (auto _ : state) {
        InputRun run;
        run.pushed.assign(kInputKeys, 0);
        g_input = &run;
        TimedPresenter::delayMs = 50;
        MediaPlayer player;
        MediaPlayerHooks hooks;
        hooks.makeRenderer = TimedPresenter::make;
        player.setHooks(hooks);
        player.init();
        player.start(0);
        MainState& main = MainState::instance();
        main.reset();
        main.running = true;
        // The player's requests, as the window's event handler does them.
        SDL_Window* window = nullptr;
        const MediaPlayerMainSlots& slots = MediaPlayer::mainSlots();
        MainDispatchSetHandler(slots.window, [&] {
            if (window) return;
            window = SDL_CreateWindow("bench", 0, 0, 640, 360, SDL_WINDOW_HIDDEN);
            main.window = window;
        });
        MainDispatchSetHandler(slots.renderer, [&] {
            if (window) player.initRenderer(window);
        });
        MainDispatchSetHandler(slots.render, [&] {
            ++run.renderSteps;
            player.renderFrame("");
        });
        // The render timer asks in the same slot, as the start-up sets it.
        main.setRenderSlot(slots.render);
        const SDL_TimerID timer = SDL_AddTimer(30, OnRenderTimer, nullptr);
        // The connection's side: the first unit, then the rest at 120 a
        // second once the renderer is there.
        std::atomic<bool> fed{false};
        std::thread feeder([&] {
            player.inputVideo(units[0].data, units[0].size);
            for (int i = 0; i < 5000 && !player.hasRenderer(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto start = std::chrono::steady_clock::now();
            for (size_t i = 1; i < units.size(); ++i) {
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / 120));
                player.inputVideo(units[i].data, units[i].size);
            }
            fed = true;
        });
        // The player's keys, every 10 ms once pictures come; then the run
        // ends when every key was handled (bounded).
        std::thread keys([&] {
            for (int i = 0; i < 5000 && player.picturesShown() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kInputKeys; ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
                SDL_Event key{};
                key.type = SDL_KEYDOWN;
                key.key.keysym.sym = i;
                {
                    std::lock_guard<std::mutex> guard(run.lock);
                    run.pushed[static_cast<size_t>(i)] = nowMs();
                }
                SDL_PushEvent(&key);
            }
            for (int i = 0; i < 60000 && (run.handled.load() < kInputKeys || !fed); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            main.stop();
        });
        RunMainLoop(NoteKey);
        keys.join();
        feeder.join();
        SDL_RemoveTimer(timer);
        player.deinit();
        for (const MainDispatchSlot slot : {slots.window, slots.renderer, slots.render})
            MainDispatchSetHandler(slot, nullptr);
        MainDispatchDrain();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        main.window = nullptr;
        if (window) SDL_DestroyWindow(window);
        std::vector<double> waits;
        {
            std::lock_guard<std::mutex> guard(run.lock);
            waits = run.waits;
        }
        const double decoded = static_cast<double>(player.picturesDecoded());
        state.SetIterationTime(10);
        state.counters["input_wait_p50_ms"] = percentile(waits, 0.5);
        state.counters["input_wait_p99_ms"] = percentile(waits, 0.99);
        state.counters["input_wait_max_ms"] = percentile(waits, 1.0);
        state.counters["keys_handled"] = static_cast<double>(waits.size());
        state.counters["pictures_decoded"] = decoded;
        state.counters["pictures_shown"] = static_cast<double>(player.picturesShown());
        state.counters["render_steps"] = run.renderSteps.load();
        state.counters["render_steps_per_picture"] = decoded > 0 ? run.renderSteps.load() / decoded : 0;
        TimedPresenter::delayMs = 0;
        g_input = nullptr;
    }
    SDL_Quit();
}
BENCHMARK(BM_InputBehindSlowRender)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
