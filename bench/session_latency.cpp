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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/temp_dir.h"
#include "pixelbuffer/pixel_buffer.h"
#include "system/cxlog.h"
#include "core/connection.h"
#include "core/control_stream.h"
#include "core/frame_converter.h"
#include "core/video_decoder.h"
#include "core/video_demuxer.h"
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

void BM_SessionLatency(benchmark::State& state)
{
    const TempDir dir("cg_bench_session");
    if (dir.path().empty()) std::abort();
    const std::string clip = dir.file("clip.h264");
    const int frames = 600;  // 10 s at 60 fps
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " + std::to_string(frames) +
        " -pix_fmt yuv420p -c:v libx264 -preset veryfast -tune zerolatency -b:v 20M -maxrate 20M -bufsize 10M "
        "-bf 0 -g 60 -x264-params repeat-headers=1:aud=0:scenecut=0 -f h264 '" +
        clip + "'";
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    for (auto _ : state) {
        Run run;
        g_run = &run;
        const std::string host = std::string(CG_BINARY_DIR) + "/tools/loopback_host/loopback_host --video '" + clip +
                                 "' --user bench --password bench 2>&1";
        FILE* out = popen(host.c_str(), "r");
        char line[256] = {};
        int port = 0;
        if (!out || !fgets(line, sizeof line, out) || std::sscanf(line, "listening on 127.0.0.1:%d", &port) != 1) {
            state.SkipWithError("loopback host did not start");
            if (out) pclose(out);
            return;
        }
        CoreConnection& c = coreConnectionForTest();
        c.video = VideoCallbacks();
        c.video.submitFrame = submitFrame;
        c.appVersionParts[0] = 7;
        controlStreamInit();

        LunaLight::RtpClient client;
        client.set_trace(&AsyncNet::Trace::Null);
        if (!client.connect("127.0.0.1", static_cast<uint16_t>(port), LunaLight::make_signature("bench", "bench"))) {
            state.SkipWithError("media client did not connect");
            pclose(out);
            return;
        }
        std::atomic<int> stop{0};
        long receivedBytes = 0;
        double first = 0, last = 0;
        std::thread player(playFrames);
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
                    if (first == 0) {
                        first = t;
                        std::lock_guard<std::mutex> lock(run.lock);
                        run.firstArrival = t;
                    }
                    last = t;
                    receivedBytes += size;
                    auto packet = std::make_unique<LunaLight::RtpPacket>(size);
                    std::memcpy(packet->data.data(), buffer.data(), static_cast<size_t>(size));
                    packet->read_rtp();
                    packet->read_video();
                    packet->data.seek(0);
                    {
                        std::lock_guard<std::mutex> lock(run.lock);
                        run.arrival[packet->video.frame] = t;
                    }
                    demuxer.AddPacket(std::move(packet));
                }
                if (!any && first != 0 && nowMs() - last > 1500) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = 1;
        }
        {
            std::lock_guard<std::mutex> lock(run.lock);
            run.stop = true;  // after what is queued
        }
        run.wake.notify_one();
        player.join();
        client.close();
        pclose(out);
        controlStreamDestroy();
        const double seconds = (last - first) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["latency_median_ms"] = percentile(run.latency, 0.5);
        state.counters["latency_p99_ms"] = percentile(run.latency, 0.99);
        state.counters["first_picture_ms"] = run.firstPicture - run.firstArrival;
        state.counters["latency_p99_steady_ms"] = percentile(run.steadyLatency, 0.99);
        state.counters["decode_median_ms"] = percentile(run.decode, 0.5);
        state.counters["decode_p99_ms"] = percentile(run.decode, 0.99);
        state.counters["frames_sent"] = frames;
        state.counters["frames_dropped"] = frames - run.decoded;
        state.counters["mbit_per_s"] = receivedBytes * 8.0 / 1e6 / (seconds > 0 ? seconds : 1);
        state.counters["rss_mb"] = residentKb("VmRSS:") / 1024.0;
        state.counters["rss_peak_mb"] = residentKb("VmHWM:") / 1024.0;
        if (run.nv12) PixelBufferRelease(run.nv12);
        g_run = nullptr;
    }
}
BENCHMARK(BM_SessionLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    CXLogDisable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
