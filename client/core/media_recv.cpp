/*
 * Receives the media stream on one background thread. The thread connects an RTP client to the
 * server's video port, polls it, and routes each datagram by type: audio is copied into a heap
 * buffer for the audio handler, and video packets go to a demuxer. A network change only sets a
 * flag, and the thread answers it by closing the client and reconnecting. Counters are atomics
 * written by the thread and read together by mediaSessionStats. startMediaRecv must come before
 * stopMediaRecv, and both run under the connection's lock.
 */
#include "core/media_recv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/audio_stream.h"
#include "core/connection.h"
#include "core/control_stream.h"
#include "core/core_platform.h"
#include "core/network_change.h"
#include "core/video_demuxer.h"
#include "network/trace.h"
#include "source/MediaTrace.h"
#include "source/RtpClient.h"

namespace {

constexpr int kReceiveBufferSize = AUDIO_RECEIVE_BUFFER_SIZE;
// The wait given to each poll, so the interrupt and reconnect flags are checked again at least
// this often.
constexpr int kPollMs = 200;

// Written by the receive thread, read by anyone.
std::atomic<uint32_t> g_framesReceived{0};
std::atomic<uint32_t> g_framesDelivered{0};
std::atomic<uint32_t> g_framesLost{0};
std::atomic<uint32_t> g_framesRebuilt{0};
std::atomic<uint64_t> g_packetsRequested{0};
std::atomic<uint64_t> g_packetsRecovered{0};
std::atomic<uint64_t> g_datagramsDropped{0};

PltThread g_thread;
bool g_threadStarted = false;  // start and stop run under the connection's lock
std::atomic<bool> g_reconnect{false};
std::atomic<TrafficCallback> g_traffic{nullptr};

// The media client's retransmission requests reach the log through this
// trace, and are counted for the summary.
void traceOutput(const char* text, void*)
{
    if (std::strstr(text, "request packet")) {
        // Logs on the 1st, 21st, 41st and later requests.
        uint64_t n = ++g_packetsRequested;
        // One line per 20 requests keeps the log readable at high loss.
        if (n % 20 == 1)
            coreLog("[rtp] re-requested %llu packets so far (%s)", static_cast<unsigned long long>(n), text);
    }
}

struct RecvContext {
    AsyncNet::Trace trace;
};

void publishDemuxerStats(const streamCommon::VideoDemuxer& demuxer)
{
    // Overwrites rather than adds, since the demuxer keeps running totals.
    g_framesDelivered = demuxer.framesDelivered();
    g_framesLost = demuxer.framesLost();
    g_framesRebuilt = demuxer.manager().rebuilt();
}

bool connectClient(LunaLight::RtpClient& client, const CoreConnection& c, const std::string& key)
{
    return client.connect(c.host, c.config.videoPort, key);
}

void mediaRecvProc(void*)
{
    const CoreConnection& c = coreConnection();
    // The key is password-equivalent: it is passed on, never logged.
    std::string key;
    // With no user name configured, the key stays empty.
    if (c.config.user[0] != '\0') key = LunaLight::make_signature(c.config.password, c.config.user);

    auto client = std::make_unique<LunaLight::RtpClient>();
    coreLog("%s server addr=%s, videoPort=%d\n", "mediaRecvProc", c.host, c.config.videoPort);
    RecvContext context;
    context.trace.set_output(traceOutput, nullptr);
    context.trace.set_mask(LunaLight::TRACE_CLIENT_REQUEST);
    client->set_trace(&context.trace);
    // A failed first connection ends the thread without retrying. g_threadStarted stays true, so
    // stopMediaRecv still joins the thread.
    if (!connectClient(*client, c, key)) {
        coreLog("%s client can't listen on %d !!\n", "mediaRecvProc", c.config.videoPort);
        return;
    }
    controlStreamResetFrameSeen();
    auto demuxer = std::make_unique<streamCommon::VideoDemuxer>(2);
    demuxer->Start(&g_thread.interrupted);

    // Allocated lazily. When the audio handler returns 1 it has taken the buffer, so a fresh one
    // is allocated for the next datagram; otherwise the same buffer is reused.
    uint8_t* buffer = nullptr;
    uint32_t audioCount = 0;
    while (!PltThreadIsInterrupted(&g_thread)) {
        // Retries every second until it connects or the thread is interrupted. If interrupted
        // during the retries, the flag stays set and the outer loop ends.
        if (g_reconnect.load()) {
            coreLog("mediaStream on net change");
            client->close();
            PltSleepMillis(100);
            NetworkChangeProcessCallback(NETWORK_CHANGE_MEDIA_STREAM, NETWORK_CHANGE_STAGE_CLOSED,
                                         NETWORK_CHANGE_RESULT_OK);
            while (!PltThreadIsInterrupted(&g_thread)) {
                if (connectClient(*client, c, key)) {
                    g_reconnect = false;
                    // The frame numbers may start over on the new session.
                    controlStreamResetFrameSeen();
                    NetworkChangeProcessCallback(NETWORK_CHANGE_MEDIA_STREAM, NETWORK_CHANGE_STAGE_RECONNECTED,
                                                 NETWORK_CHANGE_RESULT_OK);
                    requestIdrOnDemandStrict();
                    break;
                }
                coreLog("%s client can't listen on %d !!\n", "mediaRecvProc", c.config.videoPort);
                PltSleepMillis(1000);
            }
            continue;
        }
        client->poll(kPollMs);
        for (;;) {
            if (!buffer) {
                buffer = static_cast<uint8_t*>(malloc(kReceiveBufferSize));
                if (!buffer) {
                    coreLog("%s malloc recv buffer failed\n", "mediaRecvProc");
                    // Ends the whole connection with -1. buffer is null here, so there is nothing
                    // to free.
                    connectionTerminate(-1);
                    demuxer.reset();
                    client.reset();
                    return;
                }
            }
            // Video datagrams move on as the packets the media client made
            // for them; only audio is copied into the buffer it keeps.
            std::unique_ptr<LunaLight::RtpPacket> packet = client->receive_packet();
            if (!packet) break;
            const int size = packet->data.size();
            const uint8_t* datagram = packet->data.data();
            // The size check applies to video too, although only audio is copied into the buffer.
            if (size > kReceiveBufferSize) {
                // The media client took it off its queue; the next one is fine.
                ++g_datagramsDropped;
                coreLog("%s oversized media datagram dropped (buffer %d bytes)\n", "mediaRecvProc", kReceiveBufferSize);
                continue;
            }
            // Byte 1 of the datagram selects audio or video. Any other value is counted as
            // dropped.
            if (size >= 2 && datagram[1] == LunaLight::RTP_TYPE_AUDIO) {
                std::memcpy(buffer, datagram, static_cast<size_t>(size));
                if (++audioCount % 100 == 0) coreLog("handleAudioPacketFromRtpClient\n");
                int r = handleAudioPacketFromRtpClient(buffer, size);
                if (r == 1) buffer = nullptr;
                else if (r != 0) coreLog("%s handleAudioPacketFromRtpClient return !0\n", "mediaRecvProc");
            } else if (size >= 2 && datagram[1] == LunaLight::RTP_TYPE_VIDEO) {
                if (size < LunaLight::RTP_PACKET_OVERHEAD) {
                    ++g_datagramsDropped;
                } else {
                    packet->read_rtp();
                    packet->read_video();
                    // Rewinds the data after its RTP and video headers are read, so the demuxer
                    // reads the packet from its first byte.
                    packet->data.seek(0);
                    if (demuxer->AddPacket(std::move(packet)) == 1) ++g_framesReceived;
                    publishDemuxerStats(*demuxer);
                    if (TrafficCallback traffic = g_traffic.load()) traffic(size);
                }
            } else {
                ++g_datagramsDropped;
                coreLog("%s should NOT enter\n", "mediaRecvProc");
            }
            // The client's totals are refreshed after every datagram, audio included.
            const LunaLight::RtpClient::Stats& stats = client->stats();
            setReceivedTotal(stats.received);
            setLostTotal(stats.lost);
            g_packetsRecovered = stats.saved;
        }
    }
    // The client is closed first, the final counts are published while the demuxer exists, and the
    // demuxer is destroyed before the client.
    client->close();
    coreLog("%s exited\n", "mediaRecvProc");
    publishDemuxerStats(*demuxer);
    demuxer.reset();
    client.reset();
    free(buffer);
}

}  // namespace

void startMediaRecv()
{
    // A failed thread creation is only logged, and both network-change callbacks are registered
    // anyway.
    int err = PltCreateThread("mediaRecv", mediaRecvProc, nullptr, &g_thread);
    if (err != 0) coreLog("%s PltCreateThread failed %d\n", "startMediaRecv", err);
    else g_threadStarted = true;
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, mediaStreamOnNetChange);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_STREAM, controlStreamOnNetChange);
}

void stopMediaRecv()
{
    if (!g_threadStarted) return;
    PltThreadInterrupt(&g_thread);
    PltThreadJoin(&g_thread);
    PltThreadRelease(&g_thread);
    g_threadStarted = false;
}

void mediaStreamOnNetChange()
{
    // exchange makes repeated notifications, before the thread handles the first, log only once.
    if (!g_reconnect.exchange(true)) coreLog("%s", "mediaStreamOnNetChange");
}

void setTrafficCallback(TrafficCallback callback) { g_traffic = callback; }

MediaSessionStats mediaSessionStats()
{
    // Each counter is read on its own, so the values can come from slightly different moments.
    MediaSessionStats s;
    s.framesReceived = g_framesReceived;
    s.framesDelivered = g_framesDelivered;
    s.framesLost = g_framesLost;
    s.framesRebuilt = g_framesRebuilt;
    s.packetsRequested = g_packetsRequested;
    s.packetsRecovered = g_packetsRecovered;
    s.datagramsDropped = g_datagramsDropped;
    return s;
}
