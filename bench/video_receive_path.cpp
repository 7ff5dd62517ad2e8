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
//
// Two more, each beside its reference from the same run:
//  - BM_DatagramCost: the media client's cost per datagram (poll, from the
//    socket to the sink) beside a bare recvmmsg loop on the same socket,
//    over the same bursts of video datagrams, taken in turns, each into as
//    many buffers of the same size as the client holds; the sink is
//    done with each datagram at once (hold:0), or keeps the burst (hold:1,
//    as a frame's packets are kept: more buffers in use, colder caches);
//  - BM_Lossless400: 400 Mbit/s of those frames paced from a sender thread
//    for a second through the whole receive path (client, demuxer, entry):
//    datagrams and frames that arrived beside those sent.

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/connection.h"
#include "session/control_stream.h"
#include "session/luna_client.h"
#include "media/decoders/video_decoder.h"
#include "session/video_demuxer.h"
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

// The video datagrams of one 100 KB frame, stamped from `sn` on.
std::vector<LunaLight::RtpPacket> frameDatagrams(LunaLight::FramePush& push, const std::string& frame, uint16_t& sn)
{
    std::vector<LunaLight::RtpPacket> out;
    push.push(frame.data(), static_cast<int>(frame.size()), 0);
    while (auto p = push.pop()) {
        p->rtp.sn = sn++;
        p->write_rtp();
        out.push_back(*p);
    }
    return out;
}

std::string randomFrame()
{
    std::mt19937 rng(1080);
    std::string frame(100000, '\0');
    for (auto& c : frame) c = static_cast<char>(rng());
    std::memcpy(&frame[0], "\0\0\0\1\x67", 5);
    return frame;
}

// A media client connected to a host socket on loopback.
struct Loopback {
    LunaLight::RtpSocket host;
    LunaLight::RtpClient client;
    iposix_addr to;
    bool ready = false;
    Loopback()
    {
        client.set_trace(&AsyncNet::Trace::Null);
        iposix_addr hostAddress;
        if (!host.open(0, "127.0.0.1")) return;
        host.local_address(hostAddress);
        if (!client.connect("127.0.0.1", static_cast<uint16_t>(iposix_addr_get_port(&hostAddress)), "bench-key"))
            return;
        client.socket().local_address(to);
        iposix_addr_set_ip_text(&to, "127.0.0.1");
        ready = true;
    }
};

std::vector<std::unique_ptr<RtpPacket>> g_held;

size_t g_taken = 0;

// A consumer that keeps what it takes until the burst is read (as a frame's
// packets are kept until the frame is whole).
void hold(void*, std::unique_ptr<RtpPacket> packet)
{
    g_held.push_back(std::move(packet));
    ++g_taken;
}

// A consumer done with each datagram as it takes it.
void release(void*, std::unique_ptr<RtpPacket>) { ++g_taken; }

// Reads `count` datagrams from the descriptor with recvmmsg, 64 at a time,
// into buffers like the media client's: each its own allocation of the size
// the client reads into, used again burst after burst. With `keep`, every
// datagram of the burst lands in a buffer of its own (as the client's kept
// packets each hold one); without, the 64 of one batch serve every batch.
void bareRecvmmsg(int fd, int count, bool keep)
{
    constexpr int kBatch = 64;
    constexpr size_t kSize = LunaLight::RtpClient::DATAGRAM_MAX;
    static std::vector<std::unique_ptr<unsigned char[]>> buffers;
    const size_t needed = keep ? static_cast<size_t>(count) : static_cast<size_t>(kBatch);
    while (buffers.size() < needed) buffers.emplace_back(new unsigned char[kSize]);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage from[kBatch];
    size_t next = 0;
    while (count > 0) {
        const int want = count < kBatch ? count : kBatch;
        for (int i = 0; i < want; i++) {
            vectors[i].iov_base = buffers[keep ? next + static_cast<size_t>(i) : static_cast<size_t>(i)].get();
            vectors[i].iov_len = kSize;
            headers[i].msg_hdr = msghdr{};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &from[i];
            headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        const int n = recvmmsg(fd, headers, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n > 0) {
            count -= n;
            next += static_cast<size_t>(n);
        }
    }
}

void BM_DatagramCost(benchmark::State& state)
{
    Loopback link;
    if (!link.ready) {
        state.SkipWithError("no loopback link");
        return;
    }
    const bool holding = state.range(0) == 1;
    link.client.set_sink(holding ? hold : release, nullptr);
    const std::string frame = randomFrame();
    LunaLight::FramePush push;
    push.set_percent(20);
    uint16_t sn = 1;
    // two frames per burst: both readers see the same datagrams
    constexpr int kFrames = 2;
    using Clock = std::chrono::steady_clock;
    double clientNs = 0, floorNs = 0;
    size_t datagrams = 0;
    for (auto _ : state) {
        std::vector<LunaLight::RtpPacket> burst;
        for (int f = 0; f < kFrames; f++)
            for (auto& p : frameDatagrams(push, frame, sn)) burst.push_back(std::move(p));
        const int count = static_cast<int>(burst.size());
        for (auto& p : burst) link.host.send(p.data, link.to);
        const size_t before = g_taken;
        const auto c0 = Clock::now();
        while (g_taken - before < static_cast<size_t>(count)) link.client.poll(0);
        const auto c1 = Clock::now();
        g_held.clear();
        // the same datagrams again (new numbers), for the bare loop
        for (auto& p : burst) {
            p.rtp.sn = sn++;
            p.write_rtp();
            link.host.send(p.data, link.to);
        }
        const auto f0 = Clock::now();
        bareRecvmmsg(link.client.socket().fd(), count, holding);
        const auto f1 = Clock::now();
        clientNs += std::chrono::duration<double, std::nano>(c1 - c0).count();
        floorNs += std::chrono::duration<double, std::nano>(f1 - f0).count();
        datagrams += static_cast<size_t>(count);
        state.SetIterationTime(std::chrono::duration<double>(c1 - c0).count());
    }
    state.counters["client_ns_per_datagram"] = clientNs / static_cast<double>(datagrams);
    state.counters["recvmmsg_ns_per_datagram"] = floorNs / static_cast<double>(datagrams);
    state.counters["client_over_recvmmsg"] = clientNs / floorNs;
}
BENCHMARK(BM_DatagramCost)->ArgName("hold")->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0);

void BM_Lossless400(benchmark::State& state)
{
    constexpr double kBitsPerSecond = 400e6;
    constexpr double kSeconds = 1.0;
    const std::string frame = randomFrame();

    CoreConnection& c = coreConnectionForTest();
    c.video = VideoCallbacks();
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    c.video.submitPaddedFrame = keepingEntry;
    c.appVersionParts[0] = 7;
    controlStreamInit();
    double sentDatagrams = 0, sentFrames = 0, delivered = 0, lost = 0, frames = 0, buffer = 0;
    for (auto _ : state) {
        Loopback link;
        if (!link.ready) {
            state.SkipWithError("no loopback link");
            break;
        }
        std::atomic<int> stop{0};
        streamCommon::VideoDemuxer demuxer(2);
        demuxer.Start(&stop);
        link.client.set_sink(routeToDemuxer, &demuxer);
        g_frames = 0;

        // the frames' datagrams made beforehand: the sender only sends
        LunaLight::FramePush push;
        push.set_percent(20);
        uint16_t sn = 1;
        const size_t frameCount =
            static_cast<size_t>(kBitsPerSecond / 8 * kSeconds / static_cast<double>(frame.size()));
        std::vector<std::vector<LunaLight::RtpPacket>> frames_(frameCount);
        for (auto& f : frames_) f = frameDatagrams(push, frame, sn);

        std::atomic<bool> done{false};
        size_t sent = 0;
        std::thread sender([&] {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            double bytes = 0;
            for (auto& f : frames_) {
                for (auto& p : f) {
                    // paced: no faster than the rate since the start
                    while (bytes * 8 > kBitsPerSecond * std::chrono::duration<double>(Clock::now() - start).count())
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    link.host.send(p.data, link.to);
                    bytes += p.data.size() + 42;
                    ++sent;
                }
            }
            done = true;
        });
        const uint16_t last = static_cast<uint16_t>(sn - 1);
        while (!done || link.client.highest() != last) {
            const uint16_t before = link.client.highest();
            link.client.poll(done ? 20 : 1);
            // all sent, and nothing more came: the rest was lost
            if (done && link.client.highest() == before) break;
        }
        sender.join();
        stop = 1;
        const auto& st = link.client.stats();
        std::fprintf(
            stderr, "400 Mbit/s run: datagrams sent %zu, delivered %llu, lost %lld; frames sent %zu, to the entry %d\n",
            sent, static_cast<unsigned long long>(st.received + st.saved + 1),
            static_cast<long long>(st.lost) - static_cast<long long>(st.saved), frameCount, g_frames);
        sentDatagrams += static_cast<double>(sent);
        sentFrames += static_cast<double>(frameCount);
        delivered += static_cast<double>(st.received + st.saved + 1);  // the first counts nothing
        lost += static_cast<double>(st.lost) - static_cast<double>(st.saved);
        frames += g_frames;
        buffer = link.client.socket().recv_buffer();
        link.client.close();
    }
    controlStreamDestroy();
    g_kept.reset();
    state.counters["sent_datagrams"] = sentDatagrams;
    state.counters["delivered_datagrams"] = delivered;
    state.counters["lost_datagrams"] = lost;
    state.counters["sent_frames"] = sentFrames;
    state.counters["frames_to_entry"] = frames;
    state.counters["recv_buffer"] = buffer;
}
BENCHMARK(BM_Lossless400)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
