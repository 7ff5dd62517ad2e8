#include "session/media_recv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "session/audio_stream.h"
#include "session/session_types.h"
#include "session/media_recv_state.h"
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
constexpr uint64_t kBufferCheckMs = 1000;

}  // namespace

namespace session {

namespace {

// The media client's retransmission requests reach the log through this
// trace, and are counted for the summary (user: the receiver).
void traceOutput(const char* text, void* user)
{
    if (std::strstr(text, "request packet")) {
        uint64_t n = ++static_cast<MediaReceiver*>(user)->packetsRequested;
        // One line per 20 requests keeps the log readable at high loss.
        if (n % 20 == 1)
            coreLog("[rtp] re-requested %llu packets so far (%s)", static_cast<unsigned long long>(n), text);
    }
}

// What the media client's sink needs; the receive thread alone touches it.
struct RecvContext {
    MediaReceiver* receiver = nullptr;
    AsyncNet::Trace trace;
    LunaLight::RtpClient* client = nullptr;
    streamCommon::VideoDemuxer* demuxer = nullptr;
    uint8_t* buffer = nullptr;  // the audio stream takes it over when it keeps a datagram
    uint32_t audioCount = 0;
    bool outOfMemory = false;
};

}  // namespace

void MediaReceiver::publishDemuxerStats(const streamCommon::VideoDemuxer& demuxer)
{
    framesDelivered = demuxer.framesDelivered();
    framesLost = demuxer.framesLost();
    framesRebuilt = demuxer.manager().rebuilt();
}

namespace {

// The media client's sink, on the receive thread inside its poll: each
// datagram is routed as the client parsed it, without a queue in between.
// Video moves on as the packet the client made; only audio is copied into
// the buffer the audio stream keeps.
void routeDatagram(void* opaque, std::unique_ptr<LunaLight::RtpPacket> packet)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    MediaReceiver& receiver = *context.receiver;
    const int size = packet->data.size();
    if (size > kReceiveBufferSize) {
        // The next one is fine.
        ++receiver.datagramsDropped;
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
            ++receiver.datagramsDropped;
            return;
        }
        if (context.demuxer->AddPacket(std::move(packet)) == 1) ++receiver.framesReceived;
        receiver.publishDemuxerStats(*context.demuxer);
        if (TrafficCallback traffic = receiver.traffic.load()) traffic(size);
    } else {
        ++receiver.datagramsDropped;
        coreLog("%s should NOT enter\n", "mediaRecvProc");
    }
}

// The media client confirmed a new sender, whose first datagram it delivers
// next: the video and the sound start over from it, each told once.
void senderStartedOver(void* opaque)
{
    RecvContext& context = *static_cast<RecvContext*>(opaque);
    ++context.receiver->senderStartOvers;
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

// Adds to `total` what a count kept by another object grew by since it was
// last seen; a count that started afresh (below the one seen) adds nothing.
template <typename T, typename U>
void addGrowth(std::atomic<T>& total, U now, U& seen)
{
    if (now > seen) total += now - seen;
    seen = now;
}

}  // namespace

// "mediaRecv": self is the receiver that started it.
void MediaReceiver::threadBody(void* self) { static_cast<MediaReceiver*>(self)->run(); }

void MediaReceiver::run()
{
    const CoreConnection& c = coreConnection();
    // The key is password-equivalent: it is passed on, never logged.
    std::string key;
    if (c.config.user[0] != '\0') key = LunaLight::make_signature(c.config.password, c.config.user);

    auto client = std::make_unique<LunaLight::RtpClient>();
    coreLog("%s server addr=%s, videoPort=%d\n", "mediaRecvProc", c.host, c.config.videoPort);
    RecvContext context;
    context.receiver = this;
    context.trace.set_output(traceOutput, this);
    context.trace.set_mask(LunaLight::TRACE_CLIENT_REQUEST);
    client->set_trace(&context.trace);
    if (!connectClient(*client, c, key)) {
        coreLog("%s client can't listen on %d !!\n", "mediaRecvProc", c.config.videoPort);
        return;
    }
    controlStreamResetFrameSeen();
    auto demuxer = std::make_unique<streamCommon::VideoDemuxer>(streamCommon::VideoDemuxer::kFramesInReassembly);
    demuxer->Start(&recvThread.interrupted);
    context.demuxer = demuxer.get();
    context.client = client.get();
    demuxer->SetRefusalHook(videoRefused, &context);
    audioStreamSetRefusalHook(soundRefused, &context);
    client->set_sink(routeDatagram, &context);
    client->set_start_over(senderStartedOver, &context);
    client->set_wake(recvWake.get());
    // the client's count of datagrams too long for any buffer, as far as
    // datagramsDropped has it (the client counts afresh at each connect)
    uint64_t oversizedCounted = 0;
    uint64_t straysCounted = 0;    // the same for the datagrams held and dropped
    uint32_t refusalsCounted = 0;  // and for the demuxer's start-overs on refusals
    ReceiveBufferWatch bufferWatch;
    uint64_t bufferCheckAt = PltNowMillis() + kBufferCheckMs;

    while (!PltThreadIsInterrupted(&recvThread)) {
        if (reconnect.load()) {
            coreLog("mediaStream on net change");
            client->close();
            PltSleepMillisInterruptible(&recvThread, 100);
            NetworkChangeProcessCallback(NETWORK_CHANGE_MEDIA_STREAM, NETWORK_CHANGE_STAGE_CLOSED,
                                         NETWORK_CHANGE_RESULT_OK);
            while (!PltThreadIsInterrupted(&recvThread)) {
                if (connectClient(*client, c, key)) {
                    reconnect = false;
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
                PltSleepMillisInterruptible(&recvThread, 1000);
            }
            continue;
        }
        client->poll(pollMs.load());
        demuxer->TakeWaitingFrames();
        if (context.outOfMemory) {
            coreLog("%s malloc recv buffer failed\n", "mediaRecvProc");
            audioStreamSetRefusalHook(nullptr, nullptr);
            connectionTerminate(-1);
            demuxer.reset();
            client.reset();
            return;
        }
        addGrowth(datagramsDropped, client->oversized(), oversizedCounted);
        const LunaLight::RtpClient::Stats& stats = client->stats();
        setReceivedTotal(stats.received);
        setLostTotal(stats.lost);
        packetsRecovered = stats.saved;
        addGrowth(strays, client->strays(), straysCounted);
        addGrowth(videoRefusalStartOvers, demuxer->refusalStartOvers(), refusalsCounted);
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

int MediaReceiver::start()
{
    // A request left by an earlier thread (or made while none ran) is not
    // this stream's: the new thread starts on a fresh socket anyway.
    reconnect = false;
    recvWake = std::make_unique<AsyncNet::WakeSignal>();
    int err = PltCreateThread("mediaRecv", threadBody, this, &recvThread);
    if (err != 0) {
        coreLog("%s PltCreateThread failed %d\n", "startMediaRecv", err);
        recvWake.reset();
        return err;
    }
    recvThreadStarted = true;
    RegisterNetworkChangeCallback(NETWORK_CHANGE_MEDIA_STREAM, mediaStreamOnNetChange);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_STREAM, controlStreamOnNetChange);
    return 0;
}

void MediaReceiver::stop()
{
    if (!recvThreadStarted) return;
    PltThreadInterrupt(&recvThread);
    // after the flag: the thread that wakes sees it
    recvWake->Signal();
    PltThreadJoin(&recvThread);
    PltThreadRelease(&recvThread);
    recvThreadStarted = false;
    recvWake.reset();
}

void MediaReceiver::onNetChange()
{
    if (!reconnect.exchange(true)) coreLog("%s", "mediaStreamOnNetChange");
}

MediaSessionStats MediaReceiver::sessionStats() const
{
    MediaSessionStats s;
    s.framesReceived = framesReceived;
    s.framesDelivered = framesDelivered;
    s.framesLost = framesLost;
    s.framesRebuilt = framesRebuilt;
    s.packetsRequested = packetsRequested;
    s.packetsRecovered = packetsRecovered;
    s.datagramsDropped = datagramsDropped;
    s.senderStartOvers = senderStartOvers;
    s.strays = strays;
    s.videoRefusalStartOvers = videoRefusalStartOvers;
    s.soundRefusalStartOvers = audioStreamRefusalStartOvers();
    return s;
}

}  // namespace session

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

int startMediaRecv() { return sessionMediaReceiver().start(); }
void stopMediaRecv() { sessionMediaReceiver().stop(); }
void mediaStreamOnNetChange() { sessionMediaReceiver().onNetChange(); }
void setTrafficCallback(TrafficCallback callback) { sessionMediaReceiver().traffic = callback; }
MediaSessionStats mediaSessionStats() { return sessionMediaReceiver().sessionStats(); }
void mediaRecvSetPollMs(int ms) { sessionMediaReceiver().pollMs = ms > 0 ? ms : session::MediaReceiver::kPollMs; }
