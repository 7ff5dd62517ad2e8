// Decode throughput of the client's video path (parser, software decoder,
// conversion of each picture to the NV12 texture format) against the ffmpeg
// command-line tool decoding the same file with the same thread count.
// The 10 s 1080p60 H.264 file is made once by ffmpeg in a temp folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "pixelbuffer/pixel_buffer.h"
#include "system/cxlog.h"
#include "core/frame_converter.h"
#include "core/video_decoder.h"

namespace {

struct Clip {
    std::string dir;
    std::string file;
    std::vector<std::vector<uint8_t>> units;
};

const Clip& clip()
{
    static Clip c = [] {
        Clip made;
        char name[] = "/tmp/cg_bench_XXXXXX";
        if (!mkdtemp(name)) std::abort();
        made.dir = name;
        made.file = made.dir + "/clip.h264";
        const std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 10 -pix_fmt yuv420p "
            "-c:v libx264 -preset veryfast -bf 0 -g 120 -x264-params repeat-headers=1 -f h264 '" +
            made.file + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, made.file.c_str(), nullptr, nullptr) < 0) std::abort();
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            made.units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&format);
        return made;
    }();
    return c;
}

const int kThreads = VideoDecoder::softwareThreads(std::thread::hardware_concurrency());

void BM_ClientDecodePath(benchmark::State& state)
{
    const Clip& c = clip();
    for (auto _ : state) {
        VideoParser parser;
        if (parser.parse(c.units[0].data(), c.units[0].size()) != 0) {
            state.SkipWithError("parse failed");
            return;
        }
        VideoDecoder decoder;
        if (decoder.init(parser.formatContext(), false) != 0) {
            state.SkipWithError("decoder failed");
            return;
        }
        PixelBuffer* nv12 = PixelBufferCreateNV12(1920, 1080);
        int pictures = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (const auto& unit : c.units) {
            AVFramePtr picture;
            if (decoder.decode(unit.data(), unit.size(), picture) > 0) {
                SwsContext* converter = FrameConverterGet(picture->width, picture->height, picture->format,
                                                          picture->width, picture->height, AV_PIX_FMT_NV12);
                sws_scale(converter, picture->data, picture->linesize, 0, picture->height, nv12->planes,
                          nv12->pitches);
                ++pictures;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        PixelBufferRelease(nv12);
        state.SetIterationTime(seconds);
        state.counters["fps"] = pictures / seconds;
        state.counters["pictures"] = pictures;
        state.counters["threads"] = kThreads;
    }
}
BENCHMARK(BM_ClientDecodePath)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FfmpegCli(benchmark::State& state)
{
    const Clip& c = clip();
    const std::string cmd =
        "ffmpeg -nostdin -v error -threads " + std::to_string(kThreads) + " -i '" + c.file + "' -f null -";
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        state.counters["fps"] = c.units.size() / seconds;
        state.counters["threads"] = kThreads;
    }
}
BENCHMARK(BM_FfmpegCli)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    CXLogDisable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + clip().dir + "'").c_str());
    return 0;
}
