#include "session/media_recv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "session/audio_stream.h"
#include "session/session_types.h"
#include "session/control_stream.h"
#include "session/base/core_platform.h"
#include "session/base/network_change.h"
#include "session/video_demuxer.h"
#include "network/trace.h"
#include "network/WakeSignal.h"
#include "source/MediaTrace.h"
#include "source/RtpClient.h"
#include "state/window_title.h"

namespace {

constexpr int kReceiveBufferSize = AUDIO_RECEIVE_BUFFER_SIZE;
// The longest wait for a datagram: the timers (keep-alive, report, the
// receive buffer's look) run at least this often. The stop ends the wait at
// once.
constexpr int kPollMs = 200;
constexpr uint64_t kBufferCheckMs = 1000;

// Written by the receive thread, read by anyone.
std::atomic<uint32_t> g_framesReceived{0};
std::atomic<uint32_t> g_framesDelivered{0};
std::atomic<uint32_t> g_framesLost{0};
std::atomic<uint32_t> g_framesRebuilt{0};
std::atomic<uint64_t> g_packetsRequested{0};
std::atomic<uint64_t> g_packetsRecovered{0};
std::atomic<uint64_t> g_datagramsDropped{0};
std::atomic<uint32_t> g_senderStartOvers{0};
std::atomic<uint64_t> g_strays{0};
std::atomic<uint32_t> g_videoRefusalStartOvers{0};
std::atomic<int> g_pollMs{kPollMs};

PltThread g_recvThread;
bool g_recvThreadStarted = false;  // start and stop run under the connection's lock
std::atomic<bool> g_reconnect{false};
// Raised by the stop, so that the receive thread's wait for datagrams ends
// at once. Made before the thread starts, gone
// after it was joined.
std::unique_ptr<AsyncNet::WakeSignal> g_recvWake;
std::atomic<TrafficCallback> g_traffic{nullptr};

// The media client's retransmission requests reach the log through this
// trace, and are counted for the summary.
void traceOutput(const char* text, void*)
{
    if (std::strstr(text, "request packet")) {
        uint64_t n = ++g_packetsRequested;
        // One line per 20 requests keeps the log readable at high loss.
        if (n % 20 == 1)
            coreLog("[rtp] re-requested %llu packets so far (%s)", static_cast<unsigned long long>(n), text);
    }
}

// What the media client's sink needs; the receive thread alone touches it.
struct RecvContext {
    AsyncNet::Trace trace;
    LunaLight::RtpClient* client = nullptr;
    streamCommon::VideoDemuxer* demuxer = nullptr;
    uint8_t* buffer = nullptr;  // the audio stream takes it over when it keeps a datagram
    uint32_t audioCount = 0;
    bool outOfMemory = false;
};

void publishDemuxerStats(const streamCommon::VideoDemuxer& demuxer)
{
    g_framesDelivered = demuxer.framesDelivered();
    g_framesLost = demuxer.framesLost();
    g_framesRebuilt = demuxer.manager().rebuilt();
}

// The media client's sink, on the receive thread inside its poll: each
// datagram is routed as the client parsed it, without a queue in between.
// Video moves on as the packet the client made; only audio is copied into
// the buffer the audio stream keeps.
void routeDatagram(void* opaque, std::unique_ptr<LunaLight::RtpPacket> packet)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    const int size = packet->data.size();
    if (size > kReceiveBufferSize) {
        // The next one is fine.
        ++g_datagramsDropped;
        coreLog("%s oversized media datagram dropped (buffer %d bytes)\n", "mediaRecvProc", kReceiveBufferSize);
        return;
    }
    if (packet->rtp.type == LunaLight::RTP_TYPE_AUDIO) {
        if (!context.buffer) {
            context.buffer = static_cast<uint8_t*>(malloc(kReceiveBufferSize));
            if (!context.buffer) {
                context.outOfMemory = true;
                return;
            }
        }
        std::memcpy(context.buffer, packet->data.data(), static_cast<size_t>(size));
        if (++context.audioCount % 100 == 0) coreLog("handleAudioPacketFromRtpClient\n");
        int r = handleAudioPacketFromRtpClient(context.buffer, size);
        if (r == 1) context.buffer = nullptr;
        else if (r != 0) coreLog("%s handleAudioPacketFromRtpClient return !0\n", "mediaRecvProc");
    } else if (packet->rtp.type == LunaLight::RTP_TYPE_VIDEO) {
        // too short for the video header
        if (packet->parsed != LunaLight::RtpPacket::PARSED_VIDEO) {
            ++g_datagramsDropped;
            return;
        }
        if (context.demuxer->AddPacket(std::move(packet)) == 1) ++g_framesReceived;
        publishDemuxerStats(*context.demuxer);
        if (TrafficCallback traffic = g_traffic.load()) traffic(size);
    } else {
        ++g_datagramsDropped;
        coreLog("%s should NOT enter\n", "mediaRecvProc");
    }
}

// The media client confirmed a new sender, whose first datagram it delivers
// next: the video and the sound start over from it, each told once.
void senderStartedOver(void* opaque)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    ++g_senderStartOvers;
    context.demuxer->SenderStartedOver("the media client confirmed a new sender");
    audioStreamSenderStartedOver();
}

// A consumer keeps refusing what the media client hands on: the media
// client, which decides who sends, says whether it may start over on the
// stream as it is now (the demuxer on its next key frame, which it asks
// for; the sound on the packet in hand).
bool videoRefused(void* opaque)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    return context.client->stream_refused(LunaLight::SenderWatch::KIND_VIDEO);
}

bool soundRefused(void* opaque)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    return context.client->stream_refused(LunaLight::SenderWatch::KIND_AUDIO);
}

// Frames lost to a receive buffer the system capped: the log and the
// window title say once what the player can do about it.
void checkReceiveBuffer(ReceiveBufferWatch& watch, const LunaLight::RtpSocket& socket, uint32_t framesLost)
{
    const uint32_t drops = socket.overflow_drops();
    if (!watch.update(socket.recv_buffer_short(), drops, framesLost)) return;
    const std::string setting = LunaLight::RtpSocket::recv_buffer_setting();
    coreLog(
        "%s frames lost: the system dropped %u datagrams for want of receive buffer (%d bytes granted, %d "
        "asked); set %s (as root: sysctl -w %s) for the whole buffer\n",
        "mediaRecvProc", drops, socket.recv_buffer(), LunaLight::RtpSocket::RECV_SYSTEM_BUFFER, setting.c_str(),
        setting.c_str());
    WindowTitleShowReceiveBufferNotice(setting);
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
    if (c.config.user[0] != '\0') key = LunaLight::make_signature(c.config.password, c.config.user);

    auto client = std::make_unique<LunaLight::RtpClient>();
    coreLog("%s server addr=%s, videoPort=%d\n", "mediaRecvProc", c.host, c.config.videoPort);
    RecvContext context;
    context.trace.set_output(traceOutput, nullptr);
    context.trace.set_mask(LunaLight::TRACE_CLIENT_REQUEST);
    client->set_trace(&context.trace);
    if (!connectClient(*client, c, key)) {
        coreLog("%s client can't listen on %d !!\n", "mediaRecvProc", c.config.videoPort);
        return;
    }
    controlStreamResetFrameSeen();
    auto demuxer = std::make_unique<streamCommon::VideoDemuxer>(streamCommon::VideoDemuxer::kFramesInReassembly);
    demuxer->Start(&g_recvThread.interrupted);
    context.demuxer = demuxer.get();
    context.client = client.get();
    demuxer->SetRefusalHook(videoRefused, &context);
    audioStreamSetRefusalHook(soundRefused, &context);
    client->set_sink(routeDatagram, &context);
    client->set_start_over(senderStartedOver, &context);
    client->set_wake(g_recvWake.get());
    // the client's count of datagrams too long for any buffer, as far as
    // g_datagramsDropped has it (the client counts afresh at each connect)
    uint64_t oversizedCounted = 0;
    uint64_t straysCounted = 0;    // the same for the datagrams held and dropped
    uint32_t refusalsCounted = 0;  // and for the demuxer's start-overs on refusals
    ReceiveBufferWatch bufferWatch;
    uint64_t bufferCheckAt = PltNowMillis() + kBufferCheckMs;

    while (!PltThreadIsInterrupted(&g_recvThread)) {
        if (g_reconnect.load()) {
            coreLog("mediaStream on net change");
            client->close();
            PltSleepMillisInterruptible(&g_recvThread, 100);
            NetworkChangeProcessCallback(NETWORK_CHANGE_MEDIA_STREAM, NETWORK_CHANGE_STAGE_CLOSED,
                                         NETWORK_CHANGE_RESULT_OK);
            while (!PltThreadIsInterrupted(&g_recvThread)) {
                if (connectClient(*client, c, key)) {
                    g_reconnect = false;
                    NetworkChangeProcessCallback(NETWORK_CHANGE_MEDIA_STREAM, NETWORK_CHANGE_STAGE_RECONNECTED,
                                                 NETWORK_CHANGE_RESULT_OK);
                    // The frame and sound numbers may start over on the new
                    // session: the demuxer follows it from its first key
                    // frame, which it asks for; the sound from its next packet.
                    demuxer->SessionStartedOver("a new media session");
                    audioStreamSenderStartedOver();
                    break;
                }
                coreLog("%s client can't listen on %d !!\n", "mediaRecvProc", c.config.videoPort);
                PltSleepMillisInterruptible(&g_recvThread, 1000);
            }
            continue;
        }
        client->poll(g_pollMs.load());
        demuxer->TakeWaitingFrames();
        if (context.outOfMemory) {
            coreLog("%s malloc recv buffer failed\n", "mediaRecvProc");
            audioStreamSetRefusalHook(nullptr, nullptr);
            connectionTerminate(-1);
            demuxer.reset();
            client.reset();
            return;
        }
        const uint64_t oversized = client->oversized();
        if (oversized > oversizedCounted) g_datagramsDropped += oversized - oversizedCounted;
        oversizedCounted = oversized;
        const LunaLight::RtpClient::Stats& stats = client->stats();
        setReceivedTotal(stats.received);
        setLostTotal(stats.lost);
        g_packetsRecovered = stats.saved;
        // The client's count starts over with a new connection.
        const uint64_t strays = client->strays();
        if (strays > straysCounted) g_strays += strays - straysCounted;
        straysCounted = strays;
        const uint32_t refusals = demuxer->refusalStartOvers();
        g_videoRefusalStartOvers += refusals - refusalsCounted;
        refusalsCounted = refusals;
        if (PltNowMillis() >= bufferCheckAt) {
            bufferCheckAt = PltNowMillis() + kBufferCheckMs;
            checkReceiveBuffer(bufferWatch, client->socket(), demuxer->framesLost());
        }
    }
    client->close();
    audioStreamSetRefusalHook(nullptr, nullptr);
    coreLog("%s exited\n", "mediaRecvProc");
    publishDemuxerStats(*demuxer);
    demuxer.reset();
    client.reset();
    free(context.buffer);
}

}  // namespace

bool ReceiveBufferWatch::update(bool bufferShort, uint64_t overflowDrops, uint32_t framesLost)
{
    if (said_) return false;
    if (bufferShort && overflowDrops > drops_ && !dropped_) {
        // Frames lost before the last look were lost to something else.
        dropped_ = true;
        lostBefore_ = lost_;
    }
    drops_ = overflowDrops;
    lost_ = framesLost;
    said_ = dropped_ && framesLost > lostBefore_;
    return said_;
}

int startMediaRecv()
{
    // A request left by an earlier thread (or made while none ran) is not
    // this stream's: the new thread starts on a fresh socket anyway.
    g_reconnect = false;
    g_recvWake = std::make_unique<AsyncNet::WakeSignal>();
    int err = PltCreateThread("mediaRecv", mediaRecvProc, nullptr, &g_recvThread);
    if (err != 0) {
        coreLog("%s PltCreateThread failed %d\n", "startMediaRecv", err);
        g_recvWake.reset();
        return err;
    }
    g_recvThreadStarted = true;
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, mediaStreamOnNetChange);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_STREAM, controlStreamOnNetChange);
    return 0;
}

void stopMediaRecv()
{
    if (!g_recvThreadStarted) return;
    PltThreadInterrupt(&g_recvThread);
    // after the flag: the thread that wakes sees it
    g_recvWake->Signal();
    PltThreadJoin(&g_recvThread);
    PltThreadRelease(&g_recvThread);
    g_recvThreadStarted = false;
    g_recvWake.reset();
}

void mediaStreamOnNetChange()
{
    if (!g_reconnect.exchange(true)) coreLog("%s", "mediaStreamOnNetChange");
}

void setTrafficCallback(TrafficCallback callback) { g_traffic = callback; }

MediaSessionStats mediaSessionStats()
{
    MediaSessionStats s;
    s.framesReceived = g_framesReceived;
    s.framesDelivered = g_framesDelivered;
    s.framesLost = g_framesLost;
    s.framesRebuilt = g_framesRebuilt;
    s.packetsRequested = g_packetsRequested;
    s.packetsRecovered = g_packetsRecovered;
    s.datagramsDropped = g_datagramsDropped;
    s.senderStartOvers = g_senderStartOvers;
    s.strays = g_strays;
    s.videoRefusalStartOvers = g_videoRefusalStartOvers;
    s.soundRefusalStartOvers = audioStreamRefusalStartOvers();
    return s;
}

void mediaRecvSetPollMs(int ms) { g_pollMs = ms > 0 ? ms : kPollMs; }
