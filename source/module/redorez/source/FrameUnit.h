// The packets of one video frame: data packets followed by Reed-Solomon
// parity packets. Lost data packets are rebuilt, headers included, as soon
// as enough packets are in; then the frame's payload can be read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "source/ReedSolomon.h"
#include "source/RtpPacket.h"

namespace LunaLight {

// Largest shard a UDP datagram can carry: bs + 12 bytes <= 65507.
constexpr int FRAME_MAX_BLOCK_SIZE = 65507 - RTP_HEADER_SIZE;

class FrameUnit {
public:
    enum State { EMPTY = 0, COLLECTING = 1, COMPLETE = 2, FAILED = 3 };

    // Results of input_packet.
    enum Input {
        INPUT_ACCEPTED = 0,  // kept, or the frame just completed
        INPUT_CLOSED = 1,    // unit already complete or failed
        INPUT_DUPLICATE = 2,
        INPUT_NO_DATA = -1,          // no data packets announced (unit fails)
        INPUT_OUTSIDE_FRAME = -3,    // position outside the frame
        INPUT_WRONG_INDEX = -4,      // position differs from the packet's index
        INPUT_WRONG_BS = -5,         // bs differs from the frame's, or no shard
        INPUT_RECOVERY_FAILED = -6,  // unit fails
        INPUT_TOO_SHORT = -7,        // packet too short for its headers
    };

    FrameUnit() = default;
    virtual ~FrameUnit() = default;
    FrameUnit(const FrameUnit&) = delete;
    FrameUnit& operator=(const FrameUnit&) = delete;

    // Takes one video packet; one of Input. A first packet whose bs cannot
    // be a shard (<= 16 or beyond a datagram) fails the unit with
    // INPUT_WRONG_BS. The header fields of a packet parsed as
    // RtpPacket::PARSED_VIDEO are taken as they are; any other packet's are
    // read from its bytes. Never throws; a packet that is not kept is freed
    // at once.
    int input_packet(std::unique_ptr<RtpPacket> packet);
    // Wraps one datagram in a packet and calls input_packet.
    int input_data(const void* bytes, int length);

    int status() const { return _state; }

    // Needs a complete frame (else -1). index -1: the payloads of all data
    // packets joined; 0 .. count-1: that data packet's whole datagram; any
    // other index -2. A null buffer asks for the length only.
    int read(int index, void* buffer) const;
    int read_bytes(int index, System::ByteArray& out) const;

    // Frees every packet; state empty.
    void reset();

    uint32_t frame() const { return _frame; }
    uint16_t base() const { return _base; }
    int count() const { return _count; }
    int parity() const { return _parity; }
    int total() const { return _total; }
    int received() const { return _received; }
    int percent() const { return _percent; }
    int bs() const { return _bs; }
    // Packet at position i (data, then parity), null when not held.
    const RtpPacket* packet(int i) const;

private:
    int accept(std::unique_ptr<RtpPacket>& packet);
    int decode();

    uint32_t _frame = 0;
    uint16_t _base = 0;
    int _count = 0;
    int _parity = 0;
    int _total = 0;
    int _received = 0;
    int _percent = 0;
    int _bs = 0;
    int _datagram_size = 0;
    int _state = EMPTY;
    std::vector<std::unique_ptr<RtpPacket>> _slots;
    ReedSolomon _coder;
};

}  // namespace LunaLight
