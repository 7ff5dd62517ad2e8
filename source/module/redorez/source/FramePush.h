// Sender's half of the frame protection: cuts one encoded video frame into
// data packets of a fixed shard size, adds Reed-Solomon parity packets for a
// parity percentage and queues the finished media datagrams. A frame that
// would need more shards than the coder serves (255 with parity) or than the
// fec word counts (FEC_MAX_COUNT, 1023) gets larger shards (up to
// FRAME_PUSH_MAX_BS, which fills a MEDIA_DATAGRAM_MAX datagram); one too
// large to protect even then goes in the largest shards without parity, up
// to 1023 of them, so frames up to FRAME_PUSH_MAX_FRAME bytes (4 177 932)
// are sent. `push` answers with the named Push results.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "source/ReedSolomon.h"
#include "source/RtpPacket.h"

namespace LunaLight {

// Largest shard size: a full datagram (bs + 12 bytes) must fit the client's
// media receive buffer.
constexpr int FRAME_PUSH_MAX_BS = MEDIA_DATAGRAM_MAX - RTP_HEADER_SIZE;
// Largest frame sent: FEC_MAX_COUNT shards of the largest size (4,177,932
// bytes); push refuses a larger one with PUSH_TOO_MANY.
constexpr int FRAME_PUSH_MAX_FRAME = FEC_MAX_COUNT * (FRAME_PUSH_MAX_BS - VIDEO_HEADER_SIZE);

class FramePush {
public:
    FramePush() = default;
    virtual ~FramePush() = default;
    FramePush(const FramePush&) = delete;
    FramePush& operator=(const FramePush&) = delete;

    // Results of push.
    enum Push {
        PUSH_OK = 0,
        PUSH_BAD_FRAME = -1,  // no start code
        PUSH_BAD_BS = -2,     // shard size too small
        PUSH_NO_DATA = -3,
        PUSH_TOO_MANY = -4,  // more than FEC_MAX_COUNT data packets of the largest shard
    };

    // Splits one Annex-B frame. A failure queues nothing and leaves the
    // counters alone.
    int push(const void* frame, int size, int info);
    // Start-code test: 0; -1 fewer than 4 bytes; -2 one of the first two
    // bytes is not 0; -3 neither 00 00 01 nor 00 00 00 01.
    static int check_frame(const void* frame, int size);

    // Oldest queued packet (the caller owns it), or null.
    std::unique_ptr<RtpPacket> pop();
    void clear();
    // clear, frame index 1, data counter 0, seq 0 (bs and percent stay).
    void reset();
    size_t queued() const { return _queue.size(); }

    // Shard size, at most FRAME_PUSH_MAX_BS (values of 16 or less are kept
    // and make push refuse the frame).
    void set_bs(int bs) { _bs = bs > FRAME_PUSH_MAX_BS ? FRAME_PUSH_MAX_BS : bs; }
    int bs() const { return _bs; }
    // Parity percentage, kept within 0..100: the wire carries 8 bits of it
    // and the receiver derives the parity count from what it reads.
    void set_percent(int percent) { _percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent); }
    int percent() const { return _percent; }

    uint32_t frame_index = 1;
    // Payload bytes per data packet of the last frame split.
    int unit_size = 0;

private:
    uint32_t _data_counter = 0;
    uint16_t _seq = 0;
    int _bs = 1024;
    int _percent = 20;
    int _ds = 0;
    int _ps = 0;
    int _total = 0;
    int _frame_size = 0;
    std::deque<std::unique_ptr<RtpPacket>> _queue;
    // The frame's packets while it is split; kept to reuse its storage.
    std::vector<std::unique_ptr<RtpPacket>> _work;
    ReedSolomon _coder;
};

}  // namespace LunaLight
