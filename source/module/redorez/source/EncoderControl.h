// Control packets that steer the remote video encoder from the receiving
// side: a 16-bit type code and fixed little-endian fields, no padding.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "system/byte_array.h"

namespace LunaLight {

constexpr uint16_t ENC_LOSS_STATS = 0x0201;
constexpr uint16_t ENC_INVALID_FRAME = 0x0301;
constexpr uint16_t ENC_REQUEST_IDR = 0x0305;
constexpr uint16_t ENC_SET_BITRATE = 0x0309;

// Loss report, 34 bytes.
class MsgENetLossStats : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint32_t loss = 0;
    uint32_t interval = 0;
    uint32_t scale = 0;
    uint64_t good_frame = 0;
    uint32_t received = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 20;
};

// Reference-frame invalidation of frames start..end (inclusive), 26 bytes.
class MsgENetInvalidFrame : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t padding = 0;
};

// Bitrate change, 6 bytes.
class MsgSetEncodeBitrate : public System::Marshallable {
public:
    void marshal(System::ByteArray& b) const override;
    void unmarshal(System::ByteArray& b) override;
    std::ostream& print(std::ostream& os) const override;

    uint32_t bitrateKbps = 0;
};

// One control packet as the encoder's side reads it.
struct EncoderControl {
    uint16_t type = 0;
    MsgENetLossStats loss;
    MsgENetInvalidFrame invalid;
    MsgSetEncodeBitrate bitrate;
};

// Peeks the type at the cursor (System::ByteError when fewer than 2 bytes),
// then reads the record it names into `out`: 1 for a known type (the IDR
// request has no fields), 0 for any other type, which is ignored. Short or
// mismatched records throw System::ByteError.
int read_encoder_control(System::ByteArray& packet, EncoderControl& out);

}  // namespace LunaLight
