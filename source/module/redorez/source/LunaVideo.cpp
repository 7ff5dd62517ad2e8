/*
 * Broadcasts video frames and audio payloads to the RtpServer's clients. push_video checks a
 * frame, has FramePush split it into RTP packets, then hands each packet to the server. push_audio
 * builds its single packet here. start and stop reset both the splitter and the server. Every
 * public call except check_frame takes _lock, so option changes, start and stop never run while a
 * frame is being split or sent.
 */
#include "source/LunaVideo.h"

#include <cstring>

namespace LunaLight {

using Guard = std::lock_guard<System::CriticalSection>;

LunaVideo::~LunaVideo() { stop(); }

int LunaVideo::start(int port, const int* fds, int count)
{
    Guard g(_lock);
    // Closing and resetting before opening means a restart never keeps the previous sockets or a
    // half-split frame.
    _server.close();
    _push.reset();
    _started = 0;
    bool ok = port > 0 ? _server.listen(port) : _server.assign(fds, count);
    // On failure _started stays 0 and the splitter stays reset.
    if (!ok) return -1;
    _started = 1;
    // After the reset, frame_index() reports the splitter's counter rather than the last pushed
    // frame.
    _frame_index = _push.frame_index;
    return 0;
}

void LunaVideo::stop()
{
    Guard g(_lock);
    _server.close();
    _push.reset();
    _started = 0;
}

int LunaVideo::option(int id, int value)
{
    Guard g(_lock);
    // Server ids carry bit 0x1000; the splitter ids do not (0x2001 & 0x1000 is 0), so they fall
    // through to the switch.
    if (id & OPTION_SERVER) return _server.option(id, value);
    switch (id) {
    case OPTION_PARITY_PERCENT:
        _push.set_percent(value);
        break;
    case OPTION_SHARD_SIZE:
        _push.set_bs(value);
        break;
    case OPTION_RESERVED:
        _reserved_option = value;
        break;
    default:
        break;
    }
    return -1;
}

void LunaVideo::set_key(const std::string& key)
{
    Guard g(_lock);
    _server.set_key(key);
}

void LunaVideo::set_password(const std::string& password)
{
    Guard g(_lock);
    _password = password;
    _server.set_password(password);
}

int LunaVideo::check_frame(const void* data, int size) { return FramePush::check_frame(data, size); }

int LunaVideo::push_video(const void* frame, int size, int info, int extra)
{
    (void)extra;
    // A frame without a start code is refused before the lock is taken; the check reads only the
    // caller's bytes.
    if (check_frame(frame, size) < 0) return -1;
    Guard g(_lock);
    _push.clear();
    int rc = _push.push(frame, size, info);
    // The index is copied even when the push fails, so it follows the splitter either way.
    _frame_index = _push.frame_index;
    if (rc != 0) return rc;
    // Client addresses are refreshed once per frame, before any of its packets go out.
    _server.refresh_addresses();
    while (std::unique_ptr<RtpPacket> p = _push.pop()) _server.broadcast(std::move(p));
    return 0;
}

int LunaVideo::push_audio(const void* data, int length)
{
    // A larger datagram would be cut by the client's receive buffer; the
    // bs field is 16 bits wide as well.
    if (!data || length <= 0 || length > kMaxAudioPayload) return -1;
    Guard g(_lock);
    // The buffer holds the 12-byte header plus the payload; write_rtp fills the header, and the
    // payload is copied after it.
    std::unique_ptr<RtpPacket> packet(new RtpPacket(length + RTP_HEADER_SIZE));
    packet->rtp.header = RTP_KIND_MEDIA;
    packet->rtp.type = RTP_TYPE_AUDIO;
    // seq and sn both carry the audio counter, a uint16_t that wraps from 65535 to 0.
    packet->rtp.seq = _audio_seq;
    packet->rtp.bs = static_cast<uint16_t>(length);
    packet->rtp.sn = _audio_seq;
    packet->rtp.ts = 0;
    packet->write_rtp();
    std::memcpy(packet->data.data() + RTP_HEADER_SIZE, data, static_cast<size_t>(length));
    ++_audio_seq;
    _server.broadcast(std::move(packet));
    return 0;
}

void LunaVideo::poll()
{
    Guard g(_lock);
    _server.poll();
}

void LunaVideo::update_time()
{
    Guard g(_lock);
    _server.update_time();
}

uint32_t LunaVideo::frame_index() const
{
    Guard g(_lock);
    return _frame_index;
}

int LunaVideo::client_count() const
{
    Guard g(_lock);
    return _server.client_count();
}

void LunaVideo::get_stats(AsyncNet::SocketUdp::Stats& out) const
{
    Guard g(_lock);
    _server.get_stats(out);
}

void LunaVideo::quality_summary(QualitySummary& out) const
{
    Guard g(_lock);
    _server.quality_summary(out);
}

bool LunaVideo::quality_updated()
{
    Guard g(_lock);
    return _server.quality_updated;
}

void LunaVideo::set_quality_updated(bool value)
{
    Guard g(_lock);
    _server.quality_updated = value;
}

}  // namespace LunaLight
