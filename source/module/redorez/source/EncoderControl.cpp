/*
 * Writes the three encoder control records as a 16-bit type code followed by their fields in
 * declaration order. It also reads a received control packet back into an EncoderControl according
 * to its type. Each marshal switches the array to little-endian before writing, while each
 * unmarshal keeps the byte order it finds.
 */
#include "source/EncoderControl.h"

#include <ostream>

#include "source/RtpPacket.h"

namespace LunaLight {

void MsgENetLossStats::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(ENC_LOSS_STATS);
    b.push_uint32(loss);
    b.push_uint32(interval);
    b.push_uint32(scale);
    // good_frame is the only 8-byte field: 2 + 3*4 + 8 + 3*4 = 34 bytes in all.
    b.push_uint64(good_frame);
    b.push_uint32(received);
    b.push_uint32(reserved1);
    b.push_uint32(reserved2);
}

void MsgENetLossStats::unmarshal(System::ByteArray& b)
{
    // Reads in the array's current byte order. read_encoder_control sets little-endian first; a
    // direct caller must do the same.
    check_message_type(b, ENC_LOSS_STATS, "MsgENetLossStats: message type mismatch");
    loss = b.pop_uint32();
    interval = b.pop_uint32();
    scale = b.pop_uint32();
    good_frame = b.pop_uint64();
    received = b.pop_uint32();
    reserved1 = b.pop_uint32();
    reserved2 = b.pop_uint32();
}

std::ostream& MsgENetLossStats::print(std::ostream& os) const
{
    // Prints only loss, interval and good_frame; scale, received and the reserved fields are left
    // out.
    return os << "MsgENetLossStats(loss=" << loss << ", interval=" << interval << ", good_frame=" << good_frame << ")";
}

void MsgENetInvalidFrame::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(ENC_INVALID_FRAME);
    b.push_uint64(start);
    b.push_uint64(end);
    b.push_uint64(padding);
}

void MsgENetInvalidFrame::unmarshal(System::ByteArray& b)
{
    check_message_type(b, ENC_INVALID_FRAME, "MsgENetInvalidFrame: message type mismatch");
    start = b.pop_uint64();
    end = b.pop_uint64();
    padding = b.pop_uint64();
}

std::ostream& MsgENetInvalidFrame::print(std::ostream& os) const
{
    return os << "MsgENetInvalidFrame(start=" << start << ", end=" << end << ", padding=" << padding << ")";
}

void MsgSetEncodeBitrate::marshal(System::ByteArray& b) const
{
    b.set_big_endian(false);
    b.push_uint16(ENC_SET_BITRATE);
    b.push_uint32(bitrateKbps);
}

void MsgSetEncodeBitrate::unmarshal(System::ByteArray& b)
{
    check_message_type(b, ENC_SET_BITRATE, "MsgSetEncodeBitrate: message type mismatch");
    bitrateKbps = b.pop_uint32();
}

std::ostream& MsgSetEncodeBitrate::print(std::ostream& os) const
{
    return os << "MsgSetEncodeBitrate(bitrateKbps=" << bitrateKbps << ")";
}

int read_encoder_control(System::ByteArray& packet, EncoderControl& out)
{
    int start = packet.cursor();
    packet.set_big_endian(false);
    uint16_t type = packet.pop_uint16();
    // Rewound so the chosen record's unmarshal reads the type again through check_message_type.
    // Example: bytes 09 03 read little-endian give 0x0309, the bitrate record.
    packet.seek(start);
    out.type = type;
    switch (type) {
    case ENC_LOSS_STATS:
        out.loss.unmarshal(packet);
        return 1;
    case ENC_INVALID_FRAME:
        out.invalid.unmarshal(packet);
        return 1;
    case ENC_SET_BITRATE:
        out.bitrate.unmarshal(packet);
        return 1;
    // The IDR request has no body, so the cursor stays at the type code, as it does for unknown
    // types.
    case ENC_REQUEST_IDR:
        return 1;
    default:
        return 0;
    }
}

}  // namespace LunaLight
