// Media datagrams: the named sizes and codes (RTP_HEADER_SIZE,
// VIDEO_HEADER_SIZE, the 4112-byte datagram budget MEDIA_DATAGRAM_MAX, the
// packet kinds, video flags and message types, FEC_MAX_COUNT), the 12-byte
// big-endian header of every media datagram (RtpHeader), the 16-byte
// little-endian video header after it (VideoHeader), the command messages
// (MsgRtpActive, MsgRtpFinish, MsgRtpActiveResp, MsgRtpRequestPacket,
// MsgRtpQuality), the in-memory packet record (RtpPacket) with PacketBuffers,
// which keeps receive buffers and packet records for reuse (the most
// recently freed first), and the two signature functions (make_signature,
// make_key_sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "system/byte_array.h"

namespace LunaLight {

// Bytes before the payload of a video datagram: RtpHeader + VideoHeader.
constexpr int RTP_PACKET_OVERHEAD = 28;
constexpr int RTP_HEADER_SIZE = 12;
constexpr int VIDEO_HEADER_SIZE = 16;

// Largest media datagram: the size of the client's media receive buffer.
// Senders keep every datagram within it, which bounds the shard size of a
// video frame and the length of an audio payload.
constexpr int MEDIA_DATAGRAM_MAX = 4112;

// Byte 0 of every datagram.
constexpr uint8_t RTP_KIND_MEDIA = 2;
constexpr uint8_t RTP_KIND_COMMAND = 3;
// RtpHeader type.
constexpr uint8_t RTP_TYPE_VIDEO = 'p';
constexpr uint8_t RTP_TYPE_AUDIO = 'a';

// VideoHeader flags of a data packet.
constexpr uint8_t VIDEO_FLAG_DATA = 1;
constexpr uint8_t VIDEO_FLAG_LAST = 2;
constexpr uint8_t VIDEO_FLAG_FIRST = 4;

// Command message types.
constexpr uint16_t MSG_RTP_ACTIVE = 0x6601;
constexpr uint16_t MSG_RTP_ACTIVE_RESP = 0x6602;
constexpr uint16_t MSG_RTP_REQUEST_PACKET = 0x6603;
constexpr uint16_t MSG_RTP_FINISH = 0x6604;
constexpr uint16_t MSG_RTP_QUALITY = 0x6005;

// Most data packets of one frame: the 10 bits of count in the `fec` word.
constexpr int FEC_MAX_COUNT = 1023;

// The `fec` word: count << 22 | index << 12 | percent << 4.
inline uint32_t fec_word(uint32_t count, uint32_t index, uint32_t percent)
{
    return (count << 22) | ((index << 12) & 0x3FF000u) | ((percent << 4) & 0xFF0u);
}
inline int fec_count(uint32_t fec) { return (int)(fec >> 22); }
inline int fec_index(uint32_t fec) { return (int)((fec >> 12) & 0x3FF); }
inline int fec_percent(uint32_t fec) { return (int)((fec >> 4) & 0xFF); }
// Parity packets of a frame: never sent, both ends compute it.
inline int parity_count(int count, int percent) { return (count * percent + 99) / 100; }

class RtpHeader : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint8_t header = 0;
    uint8_t type = 0;
    uint16_t seq = 0;
    uint16_t bs = 0;
    uint16_t sn = 0;
    uint32_t ts = 0;
};

class VideoHeader : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint32_t sindex = 0;
    uint32_t frame = 0;
    uint8_t flags = 0;
    uint16_t contentSize = 0;
    uint8_t info = 0;
    uint32_t fec = 0;
};

// The two signed client messages: the sign of the session key, a password
// (always empty from this client) and the client's clock.
class MsgRtpSigned : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    std::string sign;
    std::string passwd;
    uint32_t ts = 0;

protected:
    MsgRtpSigned(uint16_t type, const char* name) : _type(type), _name(name) {}

private:
    uint16_t _type;
    const char* _name;
};

// Client to server: announce (and keep announcing) the client.
class MsgRtpActive : public MsgRtpSigned {
public:
    MsgRtpActive() : MsgRtpSigned(MSG_RTP_ACTIVE, "MsgRtpActive") {}
};

// Client to server: the client leaves.
class MsgRtpFinish : public MsgRtpSigned {
public:
    MsgRtpFinish() : MsgRtpSigned(MSG_RTP_FINISH, "MsgRtpFinish") {}
};

class MsgRtpActiveResp : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint32_t status = 0;
    uint32_t ts = 0;
};

class MsgRtpRequestPacket : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint16_t sn = 0;
};

class MsgRtpQuality : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint32_t interval = 0;
    uint32_t pkt_recv = 0;
    uint32_t pkt_lost = 0;
    uint32_t pkt_saved = 0;
    uint32_t recv_size = 0;
    uint32_t recv_data = 0;
    uint32_t rtt = 0;
    uint32_t lost_rate = 0;
    uint32_t save_rate = 0;
    uint32_t bandwidth = 0;
};

// Reads a record's type word (little-endian) and throws System::ByteError
// with `mismatch` when it is not `expected`.
void check_message_type(System::ByteArray& b, uint16_t expected, const char* mismatch);

// Empties the array and writes one command datagram: 3, 0, the message.
void write_command(System::ByteArray& out, const System::Marshallable& message);
// Type word of a command datagram (bytes 2-3, little-endian); throws
// System::ByteError when shorter than 4 bytes. The cursor is left at 2.
uint16_t command_type(System::ByteArray& datagram);

// Datagram buffers of the receive path, used again instead of allocated
// and cleared per datagram: the media client reads into them, and a packet
// holding one gives it back when it is destroyed, on whichever thread that
// is. Any thread; one lock guards the kept buffers.
class PacketBuffers {
public:
    // A buffer holds the largest datagram a host sends.
    static constexpr int BUFFER_SIZE = MEDIA_DATAGRAM_MAX;
    // Buffers kept for reuse at most (4 MiB): more than a receive burst
    // and the frames a demuxer holds; the ones past it are freed. Packet
    // records are kept up to the same count.
    static constexpr size_t KEEP_MAX = 1024;

    // A buffer of BUFFER_SIZE bytes (contents undefined), cursor 0.
    static System::ByteArray take();
    // Such buffers into the n arrays, under one lock.
    static void take(System::ByteArray* out, int n);
    // Keeps the array's storage when it is BUFFER_SIZE bytes and fewer than
    // KEEP_MAX are kept; the array is left empty either way.
    static void give(System::ByteArray& data);
    // Buffers kept now.
    static size_t kept();
};

// One media datagram with its two headers.
class RtpPacket {
public:
    RtpPacket() = default;
    // Zeroed headers and `bytes` zero bytes of data, cursor 0.
    explicit RtpPacket(int bytes) : data(bytes) {}
    RtpPacket(const RtpPacket&) = default;
    RtpPacket& operator=(const RtpPacket&) = default;
    RtpPacket(RtpPacket&&) = default;
    RtpPacket& operator=(RtpPacket&&) = default;
    // A receive buffer goes back to PacketBuffers.
    ~RtpPacket() { PacketBuffers::give(data); }

    // The records themselves are used again too (kept beside the buffers,
    // up to PacketBuffers::KEEP_MAX): a consumer that holds a burst of
    // packets would otherwise take each from the allocator's slow path.
    // The most recently freed one is handed out first, as it is the warmest.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);
    // n packets, each around a receive buffer of PacketBuffers::BUFFER_SIZE
    // bytes (contents undefined, cursor 0), records and buffers taken under
    // one lock.
    static void make_received(std::unique_ptr<RtpPacket>* out, int n);

    // How much of the header fields below holds what `data` says, so that
    // the readers after the one that parsed take the fields as they are.
    enum Parsed : uint8_t {
        PARSED_NONE = 0,
        PARSED_RTP = 1,    // rtp
        PARSED_VIDEO = 2,  // rtp, video, index, count and percent
    };

    // Reads the headers the datagram holds, once, for every reader after
    // it: the RTP header, and for a video datagram of at least
    // RTP_PACKET_OVERHEAD bytes the video header with the fec fields. False
    // (PARSED_NONE) for a datagram shorter than the RTP header. Never
    // throws; the cursor is left at 0.
    bool parse();

    // Read `rtp` from byte 0 / `video` from byte 12.
    void read_rtp();
    void read_video();
    // Read the fec word (bytes 24-27) into video.fec and fill index, count
    // and percent; the cursor is left at 28.
    void read_fec();
    // Write `rtp` into bytes 0-11 / `video` into bytes 12-27.
    void write_rtp();
    void write_video();

    RtpHeader rtp;
    VideoHeader video;
    int32_t index = 0;
    int32_t percent = 0;
    int32_t count = 0;
    Parsed parsed = PARSED_NONE;
    System::ByteArray data;
};

// Lower-case hex MD5 of a + b; empty when both are empty.
std::string make_signature(const std::string& a, const std::string& b);
// Sign of a session key as the host compares it: lower-case hex SHA-1 of
// the key bytes; empty for an empty key.
std::string make_key_sign(const std::string& key);

}  // namespace LunaLight
