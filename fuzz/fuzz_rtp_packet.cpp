// Media datagrams and command records as they come off the wire: the two
// datagram headers, the fec word, and every command record. Whatever a
// record reads, writing it back gives the bytes it read; parsing once gives
// what the readers give.
#include <cstring>
#include <exception>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "source/RtpPacket.h"

using namespace LunaLight;

namespace {

// Unmarshals `record` at `start`; when that succeeds, marshalling it again
// must reproduce exactly the bytes it consumed.
template <typename Record>
void round_trip(System::ByteArray& in, int start, Record& record)
{
    in.seek(start);
    try {
        record.unmarshal(in);
    } catch (const System::ByteError&) {
        return;
    }
    int used = in.cursor() - start;
    FUZZ_CHECK(used > 0 && in.cursor() <= in.size());
    System::ByteArray out;
    record.marshal(out);
    FUZZ_CHECK(out.size() == used);
    FUZZ_CHECK(std::memcmp(out.data(), in.data() + start, (size_t)used) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    System::ByteArray datagram((int)size);
    if (size) std::memcpy(datagram.data(), data, size);

    // As a media datagram.
    RtpHeader rtp;
    round_trip(datagram, 0, rtp);
    VideoHeader video;
    round_trip(datagram, RTP_HEADER_SIZE, video);
    RtpPacket packet((int)size);
    if (size) std::memcpy(packet.data.data(), data, size);
    try {
        packet.read_rtp();
        packet.read_video();
        packet.read_fec();
        FUZZ_CHECK(packet.index >= 0 && packet.index < 1024);
        FUZZ_CHECK(packet.count >= 0 && packet.count < 1024);
        FUZZ_CHECK(packet.percent >= 0 && packet.percent < 256);
        FUZZ_CHECK(fec_word((uint32_t)packet.count, (uint32_t)packet.index, (uint32_t)packet.percent) ==
                   (packet.video.fec & ~0xFu));
        // headers written back over the datagram leave it unchanged
        RtpPacket copy = packet;
        copy.write_rtp();
        copy.write_video();
        FUZZ_CHECK(copy.data.size() == (int)size);
        FUZZ_CHECK(std::memcmp(copy.data.data(), data, size) == 0);
    } catch (const System::ByteError&) {
        FUZZ_CHECK(size < (size_t)RTP_PACKET_OVERHEAD);
    }

    // Parsed once, as the media client does: the headers the datagram holds,
    // the same fields the readers give, and never a throw.
    RtpPacket parsed((int)size);
    if (size) std::memcpy(parsed.data.data(), data, size);
    FUZZ_CHECK(parsed.parse() == (size >= (size_t)RTP_HEADER_SIZE));
    FUZZ_CHECK(parsed.data.cursor() == 0);
    const bool is_video = size >= (size_t)RTP_PACKET_OVERHEAD && data[1] == RTP_TYPE_VIDEO;
    FUZZ_CHECK(parsed.parsed == (size < (size_t)RTP_HEADER_SIZE ? RtpPacket::PARSED_NONE
                                 : is_video                     ? RtpPacket::PARSED_VIDEO
                                                                : RtpPacket::PARSED_RTP));
    if (parsed.parsed != RtpPacket::PARSED_NONE)
        FUZZ_CHECK(parsed.rtp.seq == packet.rtp.seq && parsed.rtp.bs == packet.rtp.bs &&
                   parsed.rtp.sn == packet.rtp.sn && parsed.rtp.ts == packet.rtp.ts);
    if (parsed.parsed == RtpPacket::PARSED_VIDEO)
        FUZZ_CHECK(parsed.video.frame == packet.video.frame && parsed.video.fec == packet.video.fec &&
                   parsed.video.contentSize == packet.video.contentSize && parsed.index == packet.index &&
                   parsed.count == packet.count && parsed.percent == packet.percent);

    // As a command datagram: its type word picks the record.
    uint16_t type = 0;
    try {
        type = command_type(datagram);
    } catch (const System::ByteError&) {
        FUZZ_CHECK(size < 4);
        return 0;
    }
    MsgRtpActive active;
    MsgRtpFinish finish;
    MsgRtpActiveResp resp;
    MsgRtpRequestPacket request;
    MsgRtpQuality quality;
    switch (type) {
    case MSG_RTP_ACTIVE:
        round_trip(datagram, 2, active);
        break;
    case MSG_RTP_FINISH:
        round_trip(datagram, 2, finish);
        break;
    case MSG_RTP_ACTIVE_RESP:
        round_trip(datagram, 2, resp);
        break;
    case MSG_RTP_REQUEST_PACKET:
        round_trip(datagram, 2, request);
        break;
    case MSG_RTP_QUALITY:
        round_trip(datagram, 2, quality);
        break;
    default:
        break;
    }
    // A record of another type is refused, never misread.
    datagram.seek(2);
    try {
        quality.unmarshal(datagram);
        FUZZ_CHECK(type == MSG_RTP_QUALITY);
    } catch (const System::ByteError&) {
    }
    return 0;
}
