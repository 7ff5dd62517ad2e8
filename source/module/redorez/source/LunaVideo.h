// Broadcaster of video frames and audio payloads: the frame splitter feeding
// the RTP server. All calls are serialised by its own lock, so options that
// change the block size or parity never meet a frame being split.
#pragma once

#include <cstdint>
#include <mutex>

#include "system/critical_section.h"
#include <string>

#include "source/FramePush.h"
#include "source/RtpServer.h"

namespace LunaLight {

class LunaVideo {
public:
    // An audio datagram (12-byte header and payload) must fit the client's
    // media receive buffer, as a video datagram (bs + 12) does.
    static constexpr int kMaxAudioPayload = MEDIA_DATAGRAM_MAX - RTP_HEADER_SIZE;

    // option ids
    enum {
        OPTION_SERVER = 0x1000,          // bit of every RtpServer option id
        OPTION_PARITY_PERCENT = 0x2001,  // parity percentage of the splitter
        OPTION_SHARD_SIZE = 0x2002,      // shard size bs of the splitter
        OPTION_RESERVED = 0x2003,        // stored; nothing reads it
    };

    LunaVideo() = default;
    virtual ~LunaVideo();
    LunaVideo(const LunaVideo&) = delete;
    LunaVideo& operator=(const LunaVideo&) = delete;

    // port > 0 listens on every local address; otherwise adopts the given
    // descriptors. 0, or -1 when no socket could be opened.
    int start(int port, const int* fds, int count);
    void stop();
    int option(int id, int value);
    void set_key(const std::string& key);
    void set_password(const std::string& password);

    // 0; -1 without a start code; the splitter's negative code otherwise.
    int push_video(const void* frame, int size, int info, int extra);
    // 0; -1 when the payload is empty or larger than a client can receive.
    int push_audio(const void* data, int length);

    void poll();
    void update_time();
    uint32_t frame_index() const;
    int client_count() const;
    void get_stats(AsyncNet::SocketUdp::Stats& out) const;
    void quality_summary(QualitySummary& out) const;
    bool quality_updated();
    void set_quality_updated(bool value);
    static int check_frame(const void* data, int size);

    // The server, for callers that hold no other lock on it (tests).
    RtpServer& server() { return _server; }

private:
    mutable System::CriticalSection _lock;
    int _started = 0;
    FramePush _push;
    uint16_t _audio_seq = 0;
    uint32_t _frame_index = 0;
    int _reserved_option = 0;
    std::string _password;
    RtpServer _server;
};

}  // namespace LunaLight
