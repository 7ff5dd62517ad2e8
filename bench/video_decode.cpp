// Decode throughput of the client's video path (parser, software decoder,
// conversion of each picture to the NV12 texture format) against the ffmpeg
// command-line tool decoding the same file with the same thread count.
// The 10 s 1080p60 H.264 file is made once by ffmpeg in a temp folder, with
// the tests' media kit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "pixelbuffer/pixel_buffer.h"
#include "media/frame_converter.h"
#include "media/decoders/video_decoder.h"
#include "common/media_fixtures.h"

namespace {

struct Clip {
    TempDir dir{"cg_bench"};  // removed at exit
    std::string file;
    std::vector<fixtures::Unit> units;
};

// Builds the clip on the first call and keeps it in a static, so both benchmarks share one encode
// and one packet read. An empty file or packet list aborts the run, because the decode loop reads
// units[0] without checking.
const Clip& clip()
{
    static Clip c;
    if (c.units.empty()) {
        fixtures::VideoClip video = fixtures::inOrderClip("h264", 1920, 1080, 600);
        video.fps = 60;
        // At 60 fps a group of 120 puts a keyframe every 2 s.
        video.gop = 120;
        video.preset = "veryfast";
        c.file = fixtures::makeVideo(c.dir, "clip.h264", video);
        if (c.file.empty()) std::abort();
        c.units = fixtures::readPackets(c.file);
        if (c.units.empty()) std::abort();
    }
    return c;
}

// Both benchmarks report and use this one count, so the client and the tool decode with the same
// threads.
const int kThreads = VideoDecoder::softwareThreads(std::thread::hardware_concurrency());

void BM_ClientDecodePath(benchmark::State& state)
{
    const Clip& c = clip();
    for (auto _ : state) {
        // A new parser and decoder each iteration make every run start cold; the first unit's
        // parse gives the format context the decoder is opened with.
        VideoParser parser;
        if (parser.parse(c.units[0].data.get(), c.units[0].size) != 0) {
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
        // The clock starts after setup and the NV12 buffer allocation, so only decoding and
        // conversion are timed.
        const auto begin = std::chrono::steady_clock::now();
        for (const auto& unit : c.units) {
            AVFramePtr picture;
            // Only a positive return brings a picture; units that yield none are neither converted
            // nor counted.
            if (decoder.decode(unit.data.get(), unit.size, picture) > 0) {
                // Source and target sizes match, so the converter changes only the pixel format.
                SwsContext* converter = FrameConverterGet(picture->width, picture->height, picture->format,
                                                          picture->width, picture->height, AV_PIX_FMT_NV12);
                sws_scale(converter, picture->data, picture->linesize, 0, picture->height, nv12->planes, nv12->pitches);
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
    // The null muxer discards the output, so the tool decodes without writing anything.
    const std::string cmd =
        "ffmpeg -nostdin -v error -threads " + std::to_string(kThreads) + " -i '" + c.file + "' -f null -";
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        // This span also includes starting the process.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        // Here fps divides the packet count, not pictures the tool counted.
        state.counters["fps"] = c.units.size() / seconds;
        state.counters["threads"] = kThreads;
    }
}
BENCHMARK(BM_FfmpegCli)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
