// The share of a live stream's frames the client shows after losses: the
// loopback host streams 3 s of 720p60 at 25 Mbit/s (a key frame every
// 2 s) and drops a share of its datagrams (10 % and 25 %, re-sent ones
// too); the media receive thread (media client, demuxer, its decode thread)
// runs in-process, each frame it hands on is decoded as the player does in
// software, and the control stream's key-frame requests reach the host over
// its TCP control port, which answers each with the clip's next key unit.
// shown_share is the pictures decoded over the frames reassembled; it was
// at least 0.8 for either codec on an idle machine. Parity and re-sent
// datagrams rebuild most losses; what is left costs the frames up to the
// next key frame. The tests check what holds at any speed (every whole
// frame handed on, in order).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "common/free_port.h"
#include "common/media_fixtures.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "media/decoders/video_decoder.h"
#include "session/connection.h"
#include "session/control_stream.h"
#include "session/media_recv.h"
#include "tools/host_process.h"
#include "client/session/host_control_link.h"

namespace {

// The decode thread's decoder: probes the first frame, then decodes each
// one; counts the pictures that come out.
struct LossDecoding {
    VideoParser parser;
    VideoDecoder decoder;
};
LossDecoding* g_decoding = nullptr;  // set while the media receive thread runs
std::atomic<uint32_t> g_submitted{0};
std::atomic<uint32_t> g_shown{0};

int decodeFrame(const uint8_t* payload, int length, int)
{
    LossDecoding& d = *g_decoding;
    int result = DR_OK;
    if (!d.decoder.opened() && (d.parser.parse(payload, static_cast<size_t>(length)) != 0 ||
                                d.decoder.init(d.parser.formatContext(), false) != 0)) {
        result = DR_NEED_IDR;
    } else {
        AVFramePtr picture;
        const int r = d.decoder.decode(payload, static_cast<size_t>(length), picture);
        if (r > 0) ++g_shown;
        if (r < 0) result = DR_NEED_IDR;
    }
    ++g_submitted;
    return result;
}

const char* const kCodecs[] = {"h264", "hevc"};

void BM_ShownAfterLoss(benchmark::State& state)
{
    const std::string codec = kCodecs[state.range(0)];
    const int loss = static_cast<int>(state.range(1));
    static const TempDir dir;
    fixtures::VideoClip clip = fixtures::fixedGopClip(codec, 60, 180, 120, "1280x720");
    clip.reorder = false;
    clip.tune = "zerolatency";
    clip.preset = codec == "h264" ? "veryfast" : "ultrafast";
    clip.bitrateKbps = 25000;
    const std::string path = fixtures::makeVideo(dir, "loss." + codec, clip);
    if (path.empty()) {
        state.SkipWithError("ffmpeg failed");
        return;
    }
    for (auto _ : state) {
        const int controlPort = free_loopback_port(SOCK_STREAM);
        HostProcess host;
        int fd = -1;
        if (controlPort <= 0 ||
            !host.start({"--video", path, "--user", "player", "--password", "secret", "--loss", std::to_string(loss),
                         "--control-port", std::to_string(controlPort), "--control-transport", "tcp"}) ||
            !wait_until([&] { return host.port() != 0; }) ||
            !wait_until([&] { return (fd = connectHostControl(controlPort)) >= 0; })) {
            state.SkipWithError("loopback host did not start");
            return;
        }
        setHostControlSocket(fd);
        CoreConnection& c = coreConnectionForTest();
        c = CoreConnection();
        std::snprintf(c.host, sizeof c.host, "127.0.0.1");
        c.config.videoPort = static_cast<uint16_t>(host.port());
        std::snprintf(c.config.user, sizeof c.config.user, "player");
        std::snprintf(c.config.password, sizeof c.config.password, "secret");
        c.video.submitFrame = decodeFrame;
        c.videoFormat = codec == "h264" ? VIDEO_FORMAT_H264 : VIDEO_FORMAT_H265;
        c.appVersionParts[0] = 7;
        setControlSendFunction(sendToHostControl);
        controlStreamInit();
        controlStreamStart(0, 0);
        const MediaSessionStats before = mediaSessionStats();
        LossDecoding decoding;
        g_decoding = &decoding;
        g_submitted = 0;
        g_shown = 0;
        startMediaRecv();
        host.await("done", 120000);
        wait_until([] { return g_submitted.load() >= mediaSessionStats().framesDelivered; });
        stopMediaRecv();
        controlStreamStop();
        controlStreamDestroy();
        setControlSendFunction(nullptr);
        setHostControlSocket(-1);
        g_decoding = nullptr;
        const MediaSessionStats after = mediaSessionStats();
        const double received = after.framesReceived - before.framesReceived;
        state.counters["frames_received"] = received;
        state.counters["frames_shown"] = g_shown.load();
        state.counters["shown_share"] = received > 0 ? g_shown.load() / received : 0;
        // (the received count runs on over sessions; these are the session's own)
        state.counters["frames_rebuilt"] = after.framesRebuilt;
        state.counters["frames_lost"] = after.framesLost;
    }
}
BENCHMARK(BM_ShownAfterLoss)
    ->ArgNames({"codec_hevc", "loss_percent"})
    ->ArgsProduct({{0, 1}, {10, 25}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
