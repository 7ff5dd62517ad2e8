// Latency of the media player at 1080p60 under a private Xvfb display: the
// real MediaPlayer is fed one encoded unit every 1/60 s, as the demuxer's
// decode thread does, while the main thread runs its requests (the
// main-thread task queue) as the window's event handler does. Beside it, in
// the same run, a plain libavcodec decoder with the player's software
// settings gets the same units at the same moments on a thread of its own,
// woken as each unit comes.
//
// Reported per clip (H.264 with one slice per picture, H.264 with four,
// HEVC), in ms: unit in -> picture ready (the player's video thread has
// decoded it and asks for a render; seen in its unitDecoded hook) and unit
// in -> shown (the end of the render that presented it; a picture a newer
// one replaced before a render took it is not shown), median, p99 and
// pictures over 20 ms; the same for the plain decoder; a picture ready to
// the end of the render that showed it; the main
// thread's time in renderFrame; and the plain decoder's decode time of key
// units.
//
// BM_EventHop times the hop of an SDL user event alone, with no decoding or
// drawing.
//
// The figures share the machine with whatever else runs: compare the player
// with the plain decoder of the same run, not across runs. Needs Xvfb and
// the ffmpeg tool with libx264 and libx265; run as
//   bench_player_latency --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "maindispatch/main_dispatch.h"
#include "media/media_player.h"
#include "media/decoders/video_decoder.h"

namespace {

constexpr int kFrames = 600;
constexpr double kIntervalMs = 1000.0 / 60;

double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    return values[at];
}

int over(const std::vector<double>& values, double limit)
{
    return static_cast<int>(std::count_if(values.begin(), values.end(), [&](double v) { return v > limit; }));
}

struct ClipCase {
    const char* name;
    const char* codec;
    int slices;
};

const ClipCase kCases[] = {{"h264_1slice", "h264", 0}, {"h264_4slices", "h264", 4}, {"hevc", "hevc", 0}};

std::vector<fixtures::Unit> makeClip(const TempDir& dir, const ClipCase& c)
{
    // Key frames every second, no reordering: one picture out per unit in.
    fixtures::VideoClip clip = fixtures::fixedGopClip(c.codec, 60, kFrames, 60, "1920x1080");
    clip.reorder = false;
    clip.slices = c.slices;
    clip.preset = std::string(c.codec) == "h264" ? "veryfast" : "ultrafast";
    return fixtures::readPackets(fixtures::makeVideo(dir, std::string(c.name) + ".es", clip));
}

// libavcodec on its own thread with the player's software settings; each
// unit is decoded as soon as it is handed over.
class PlainDecoder {
public:
    PlainDecoder(AVCodecID codecId, int width, int height)
    {
        const AVCodec* codec = avcodec_find_decoder(codecId);
        context_ = avcodec_alloc_context3(codec);
        context_->width = width;
        context_->height = height;
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = VideoDecoder::softwareThreads(std::thread::hardware_concurrency());
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
        context_->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
        if (avcodec_open2(context_, codec, nullptr) < 0) std::abort();
        thread_ = std::thread([this] { run(); });
    }
    ~PlainDecoder()
    {
        finish();
        avcodec_free_context(&context_);
    }

    // Decodes what is queued, then ends the thread.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    void input(const fixtures::Unit& unit)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(unit);
        }
        wake_.notify_one();
    }

    // Read after finish.
    std::vector<double> ready;       // time each picture came out
    std::vector<double> decodeTime;  // per unit: send and receive calls

private:
    void run()
    {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (;;) {
            fixtures::Unit unit;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) break;
                unit = queue_.front();
                queue_.pop_front();
            }
            const double begin = nowMs();
            packet->data = const_cast<uint8_t*>(unit.data.get());
            packet->size = static_cast<int>(unit.size);
            int ret = avcodec_send_packet(context_, packet);
            if (ret >= 0) ret = avcodec_receive_frame(context_, frame);
            const double end = nowMs();
            decodeTime.push_back(end - begin);
            if (ret >= 0) {
                ready.push_back(end);
                av_frame_unref(frame);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    AVCodecContext* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<fixtures::Unit> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Times the player's pictures: ready as the video thread decodes them (in
// unit order, one picture per unit), shown as the main thread presents
// them (by the time their unit entered). `mutex` guards everything here.
struct ReadyWatch {
    std::mutex mutex;
    std::vector<double> pushed;
    std::vector<std::pair<int64_t, double>> shown;  // unit in (us), shown (ms)

    static ReadyWatch* current;
    static void onDecoded(const uint8_t*, size_t, int64_t)
    {
        const double now = nowMs();
        std::lock_guard<std::mutex> lock(current->mutex);
        current->pushed.push_back(now);
    }
    static void onShown(int64_t unitInUs, int64_t shownUs)
    {
        std::lock_guard<std::mutex> lock(current->mutex);
        current->shown.emplace_back(unitInUs, shownUs / 1000.0);
    }
};
ReadyWatch* ReadyWatch::current = nullptr;

// The code of the user event BM_EventHop sends.
constexpr int kHopEventCode = 0x4444;

// Latencies of the pictures that came out, matched to their units in order
// (one picture per unit); negative times are pictures not shown.
std::vector<double> since(const std::vector<double>& in, const std::vector<double>& out, size_t skip = 0)
{
    std::vector<double> latency;
    for (size_t i = skip; i < out.size() && i < in.size(); ++i) {
        if (out[i] >= 0) latency.push_back(out[i] - in[i]);
    }
    return latency;
}

void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& values)
{
    state.counters[prefix + "_median_ms"] = percentile(values, 0.5);
    state.counters[prefix + "_p99_ms"] = percentile(values, 0.99);
    state.counters[prefix + "_over20"] = over(values, 20.0);
}

void BM_PlayerLatency(benchmark::State& state)
{
    const ClipCase& c = kCases[state.range(0)];
    TempDir dir("cg_bench");
    const std::vector<fixtures::Unit> units = makeClip(dir, c);
    if (units.size() != static_cast<size_t>(kFrames)) {
        state.SkipWithError("ffmpeg did not make the clip");
        return;
    }
    fixtures::PrivateDisplay display;
    if (display.name().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    for (auto _ : state) {
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            state.SkipWithError("SDL_Init failed");
            return;
        }
        ReadyWatch watch;
        ReadyWatch::current = &watch;
        std::vector<double> in(units.size(), 0), shown(units.size(), -1), render;
        size_t refused = 0;
        SDL_Window* window = nullptr;
        {
            MediaPlayer player;
            MediaPlayerHooks hooks;
            hooks.unitDecoded = &ReadyWatch::onDecoded;
            hooks.pictureShown = &ReadyWatch::onShown;
            player.setHooks(hooks);
            player.init();
            player.start(0);
            PlainDecoder plain(std::string(c.codec) == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, 1920, 1080);

            // The first unit opens the stream; the rest start once the
            // player has its window and renderer, as in a session.
            std::atomic<bool> fed{false};
            std::thread feeder([&] {
                in[0] = nowMs();
                if (player.inputVideo(units[0].data, units[0].size) != 0) ++refused;
                plain.input(units[0]);
                while (!player.hasRenderer()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const auto start = std::chrono::steady_clock::now();
                for (size_t i = 1; i < units.size(); ++i) {
                    std::this_thread::sleep_until(
                        start + std::chrono::microseconds(static_cast<int64_t>(i * kIntervalMs * 1000)));
                    in[i] = nowMs();
                    if (player.inputVideo(units[i].data, units[i].size) != 0) ++refused;
                    plain.input(units[i]);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                fed = true;
            });

            // The window event handler's part: the player's requests through
            // the main-thread task queue, with SDL_WaitEvent's wake-up.
            const MediaPlayerMainSlots& slots = MediaPlayer::mainSlots();
            MainDispatchSetHandler(slots.window, [&] {
                if (!window)
                    window = SDL_CreateWindow("player", 0, 0, player.getVideoWidth(), player.getVideoHeight(),
                                              SDL_WINDOW_SHOWN);
            });
            MainDispatchSetHandler(slots.renderer, [&] {
                if (window) player.initRenderer(window);
            });
            MainDispatchSetHandler(slots.render, [&] {
                const double begin = nowMs();
                player.renderFrame("");
                render.push_back(nowMs() - begin);
            });
            while (!fed) {
                SDL_Event event;
                if (SDL_WaitEventTimeout(&event, 50) && MainDispatchIsEvent(event)) MainDispatchDrain();
            }
            feeder.join();
            player.deinit();
            plain.finish();
            for (const MainDispatchSlot slot : {slots.window, slots.renderer, slots.render})
                MainDispatchSetHandler(slot, nullptr);
            MainDispatchDrain();
            SDL_DestroyWindow(window);

            // Each picture shown goes to the unit that entered last before
            // it (the player stamps a unit just after `in` is taken).
            std::vector<double> hop;
            const std::vector<double>& ready = watch.pushed;
            for (const auto& picture : watch.shown) {
                const double unitIn = picture.first / 1000.0;
                const auto at = std::upper_bound(in.begin(), in.end(), unitIn);
                if (at == in.begin()) continue;
                const size_t i = static_cast<size_t>(at - in.begin()) - 1;
                shown[i] = picture.second;
            }
            // The first unit waits for the window: it is left out.
            std::vector<double> keyDecode;
            for (size_t i = 1; i < units.size() && i < plain.decodeTime.size(); ++i) {
                if (IsKeyUnit(units[i].data.get(), units[i].size)) keyDecode.push_back(plain.decodeTime[i]);
            }
            const std::vector<double> playerReady = since(in, ready, 1);
            const std::vector<double> plainReady = since(in, plain.ready, 1);
            report(state, "player_ready", playerReady);
            report(state, "player_shown", since(in, shown, 1));
            report(state, "plain_ready", plainReady);
            for (size_t i = 1; i < ready.size() && i < shown.size(); ++i)
                if (shown[i] >= 0) hop.push_back(std::max(0.0, shown[i] - ready[i]));
            report(state, "ready_to_shown", hop);
            report(state, "render", render);
            state.counters["p99_ratio"] = percentile(playerReady, 0.99) / std::max(percentile(plainReady, 0.99), 1e-3);
            state.counters["median_diff_ms"] = percentile(playerReady, 0.5) - percentile(plainReady, 0.5);
            state.counters["key_decode_median_ms"] = percentile(keyDecode, 0.5);
            state.counters["key_decode_max_ms"] = percentile(keyDecode, 1.0);
            state.counters["key_units"] = static_cast<double>(keyDecode.size());
            state.counters["decode_threads"] = VideoDecoder::softwareThreads(std::thread::hardware_concurrency());
            // Pictures decoded but never shown (dropped as too slow).
            state.counters["pictures_lost"] =
                static_cast<double>(std::count_if(shown.begin(), shown.end(), [](double t) { return t < 0; }));
            state.counters["pictures_ready"] = static_cast<double>(ready.size());
            state.counters["refused"] = static_cast<double>(refused);
            double bytes = 0;
            for (const auto& unit : units) bytes += static_cast<double>(unit.size);
            state.counters["mbit_per_s"] = bytes * 8 / 1e6 / (kFrames / 60.0);
            state.SetIterationTime(kFrames / 60.0);
        }
        SDL_Quit();
    }
}

// The hop alone: a thread pushes a user event every 1/60 s to a
// main thread that waits in SDL_WaitEvent with a window open, as the
// program's main loop does; push -> received.
void BM_EventHop(benchmark::State& state)
{
    fixtures::PrivateDisplay display;
    if (display.name().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    for (auto _ : state) {
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            state.SkipWithError("SDL_Init failed");
            return;
        }
        SDL_Window* window = SDL_CreateWindow("hop", 0, 0, 320, 240, SDL_WINDOW_SHOWN);
        constexpr int kEvents = 600;
        std::vector<double> pushed(kEvents, 0), hop;
        std::thread producer([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kEvents; ++i) {
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(static_cast<int64_t>(i * kIntervalMs * 1000)));
                SDL_Event event{};
                event.type = SDL_USEREVENT;
                event.user.code = kHopEventCode;
                event.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(i));
                pushed[i] = nowMs();
                SDL_PushEvent(&event);
            }
        });
        while (static_cast<int>(hop.size()) < kEvents) {
            SDL_Event event;
            if (!SDL_WaitEvent(&event)) break;
            if (event.type != SDL_USEREVENT) continue;
            const double now = nowMs();
            hop.push_back(now - pushed[reinterpret_cast<intptr_t>(event.user.data1)]);
        }
        producer.join();
        SDL_DestroyWindow(window);
        SDL_Quit();
        state.SetIterationTime(kEvents / 60.0);
        report(state, "event_hop", hop);
    }
}

}  // namespace

BENCHMARK(BM_EventHop)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayerLatency)
    ->DenseRange(0, 2)
    ->ArgName("clip")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
