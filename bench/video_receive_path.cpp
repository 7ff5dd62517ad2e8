// The receive thread's work per video frame, from the datagrams waiting in
// the socket to the frame handed to the player's entry: the media client
// reads them from a loopback host socket, the demuxer rebuilds the frame
// (submitting on the same thread) and the entry takes the payload. Two
// routes in one run:
//  - queue: the media client queues each datagram, the reader takes it at
//    once, reads both headers again, the frame unit reads them a third time,
//    and the entry copies the payload into a padded buffer;
//  - sink: the media client hands each datagram, parsed once, to the
//    reader as it takes it, and the entry keeps the padded payload the
//    demuxer read the frame into.
// 100 KB frames (a large predicted 1080p frame) in 1024-byte shards with
// 20 % parity; time per frame, and the process CPU time beside it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/cxlog.h"
#include "core/connection.h"
#include "core/control_stream.h"
#include "core/luna_client.h"
#include "core/video_decoder.h"
#include "core/video_demuxer.h"
#include "source/FramePush.h"
#include "source/RtpClient.h"

namespace {

using LunaLight::RtpPacket;

// The last payload each entry took, so that the work is not optimised away.
int g_frames = 0;
std::shared_ptr<const uint8_t> g_kept;

int copyingEntry(const uint8_t* payload, int length, int)
{
    g_kept = lunaPaddedCopy(payload, length);
    ++g_frames;
    return DR_OK;
}

int keepingEntry(std::shared_ptr<const uint8_t> payload, int, int)
{
    g_kept = std::move(payload);
    ++g_frames;
    return DR_OK;
}

void routeToDemuxer(void* demuxer, std::unique_ptr<RtpPacket> packet)
{
    if (packet->parsed == RtpPacket::PARSED_VIDEO)
        static_cast<streamCommon::VideoDemuxer*>(demuxer)->AddPacket(std::move(packet));
}

void BM_VideoReceivePath(benchmark::State& state)
{
    const bool sink = state.range(0) == 1;
    std::mt19937 rng(1080);
    std::string frame(100000, '\0');
    for (auto& c : frame) c = static_cast<char>(rng());
    std::memcpy(&frame[0], "\0\0\0\1\x67", 5);  // every frame may start the stream

    CoreConnection& c = coreConnectionForTest();
    c.video = VideoCallbacks();
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;  // the receive thread submits
    if (sink) c.video.submitPaddedFrame = keepingEntry;
    else c.video.submitFrame = copyingEntry;
    c.appVersionParts[0] = 7;
    controlStreamInit();

    LunaLight::RtpSocket host;
    LunaLight::RtpClient client;
    client.set_trace(&AsyncNet::Trace::Null);
    iposix_addr hostAddress, to;
    if (!host.open(0, "127.0.0.1")) {
        state.SkipWithError("no host socket");
        controlStreamDestroy();
        return;
    }
    host.local_address(hostAddress);
    if (!client.connect("127.0.0.1", static_cast<uint16_t>(iposix_addr_get_port(&hostAddress)), "bench-key")) {
        state.SkipWithError("media client did not connect");
        controlStreamDestroy();
        return;
    }
    // the client listens on every address; the host sends to loopback
    client.socket().local_address(to);
    iposix_addr_set_ip_text(&to, "127.0.0.1");
    std::atomic<int> stop{0};
    streamCommon::VideoDemuxer demuxer(2);
    demuxer.Start(&stop);
    if (sink) client.set_sink(routeToDemuxer, &demuxer);

    LunaLight::FramePush push;
    push.set_percent(20);
    uint16_t sn = 1;
    size_t datagrams = 0;
    g_frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        push.push(frame.data(), static_cast<int>(frame.size()), 0);
        while (auto p = push.pop()) {
            p->rtp.sn = sn++;  // the server stamps the transport number
            p->write_rtp();
            host.send(p->data, to);
            ++datagrams;
        }
        const int want = g_frames + 1;
        state.ResumeTiming();
        while (g_frames < want) {
            client.poll(1);
            if (sink) continue;
            while (auto p = client.receive_packet()) {
                if (p->data.size() < LunaLight::RTP_PACKET_OVERHEAD) continue;
                p->read_rtp();
                p->read_video();
                p->data.seek(0);
                p->parsed = RtpPacket::PARSED_NONE;  // the frame unit reads them again
                demuxer.AddPacket(std::move(p));
            }
        }
    }
    stop = 1;
    client.close();
    controlStreamDestroy();
    g_kept.reset();
    state.SetItemsProcessed(state.iterations());
    state.counters["datagrams_per_frame"] = static_cast<double>(datagrams) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VideoReceivePath)->ArgName("sink")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    CXLogDisable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
