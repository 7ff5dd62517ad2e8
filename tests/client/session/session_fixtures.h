// Helpers for the session's media tests: a recorder of the control
// messages the session sends, H.264 frames cut into media packets by the
// project's own FramePush, and the connection and streams a media receive
// thread against the loopback host needs.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "session/audio_stream.h"
#include "session/base/core_platform.h"
#include "session/connection.h"
#include "session/control_stream.h"
#include "source/FramePush.h"
#include "source/RtpPacket.h"
#include "system/cxlog.h"

namespace coretest {

// Every control message handed to the send hook, whole.
struct SentMessages {
    static SentMessages& instance()
    {
        // Never destroyed: a control-stream thread a test left running may
        // still send while the process exits.
        static SentMessages* s = new SentMessages;
        return *s;
    }
    static int send(const void* message, int length)
    {
        SentMessages& s = instance();
        std::lock_guard<std::mutex> lock(s.mutex);
        const uint8_t* b = static_cast<const uint8_t*>(message);
        s.messages.emplace_back(b, b + length);
        return length;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }
    // Messages whose control-stream packet code is `code`.
    std::vector<std::vector<uint8_t>> withCode(uint16_t code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : messages)
            if (m.size() >= 6 && m[2] == 0xFD && (m[4] | (m[5] << 8)) == code) out.push_back(m);
        return out;
    }
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> messages;
};

// The packets of one frame as the receive thread hands them on: a copy of
// each datagram with both headers read.
inline std::vector<std::unique_ptr<LunaLight::RtpPacket>> cutFrame(LunaLight::FramePush& push, const uint8_t* bytes,
                                                                   size_t size)
{
    std::vector<std::unique_ptr<LunaLight::RtpPacket>> packets;
    if (push.push(bytes, static_cast<int>(size), 0) != 0) return packets;
    while (auto p = push.pop()) {
        auto copy = std::make_unique<LunaLight::RtpPacket>(p->data.size());
        std::memcpy(copy->data.data(), p->data.data(), static_cast<size_t>(p->data.size()));
        copy->parse();  // as the media client delivers it
        packets.push_back(std::move(copy));
    }
    return packets;
}

// Whether a packet is a data packet (not parity).
inline bool isData(const LunaLight::RtpPacket& p)
{
    return LunaLight::fec_index(p.video.fec) < LunaLight::fec_count(p.video.fec);
}

// The connection points at `port` with the user and password the loopback
// host is started with; frames and sound go to the callbacks the test sets.
inline void useLoopback(int port)
{
    CoreConnection& c = coreConnectionForTest();
    snprintf(c.host, sizeof c.host, "127.0.0.1");
    c.config = CoreStreamConfig();
    c.config.videoPort = static_cast<uint16_t>(port);
    snprintf(c.config.user, sizeof c.config.user, "player");
    snprintf(c.config.password, sizeof c.config.password, "secret");
    c.appVersionParts[0] = 7;
    c.video = VideoCallbacks();
    c.video.capabilities = CAPABILITY_DIRECT_SUBMIT;
    c.audio = AudioCallbacks();
    c.audio.playSample = [](const uint8_t*, int) {};
    c.audio.capabilities = CAPABILITY_DIRECT_SUBMIT;
}

// The control and audio streams the receive thread talks to, the control
// messages kept for the test; the session's lines and the registry's go to
// the main logger, which writes them to the console at once.
inline bool startStreams()
{
    SentMessages::instance().clear();
    setControlSendFunction(SentMessages::send);
    controlStreamInit();
    if (controlStreamStart(0, 0) != 0) return false;
    audioStreamInit();
    CXLogInit(nullptr, "tests", 0xff, 0);
    setCoreLogFunction(CXLogInfo);
    return true;
}

inline void stopStreams()
{
    CXLogShutdown();
    setCoreLogFunction(nullptr);
    controlStreamStop();
    controlStreamDestroy();
    setControlSendFunction(nullptr);
    audioStreamDestroy();
}

}  // namespace coretest
