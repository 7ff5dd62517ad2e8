/*
 * Collects the packets of one video frame into slots ordered by their sequence offset from the
 * frame's first sequence number, and makes the frame readable once enough are in. The first
 * accepted packet fixes the frame's geometry (data and parity counts, shard size, base sequence),
 * and each later packet must agree with it. When the received count reaches the data count, decode
 * either only trims the data packets or first rebuilds the missing ones from parity. State runs
 * from empty to collecting and then to complete or failed; read needs complete, and reset brings
 * the unit back to empty.
 */
#include "source/FrameUnit.h"

#include <cstring>
#include <exception>

namespace LunaLight {

int FrameUnit::input_packet(std::unique_ptr<RtpPacket> packet)
{
    if (!packet) return INPUT_TOO_SHORT;
    try {
        // accept takes the pointer by reference and moves it into a slot only when the packet is
        // kept; any other outcome leaves it here, to be freed on return.
        return accept(packet);
    } catch (const std::exception&) {
        // a bad frame must never take the receive thread down with it
        _state = FAILED;
        return INPUT_RECOVERY_FAILED;
    }
}

int FrameUnit::input_data(const void* bytes, int length)
{
    if (bytes == nullptr || length < 0) return INPUT_TOO_SHORT;
    auto packet = std::make_unique<RtpPacket>(length);
    // The copy is skipped for an empty datagram, so a zero length still yields an empty packet for
    // the header reader.
    if (length > 0) memcpy(packet->data.data(), bytes, (size_t)length);
    return input_packet(std::move(packet));
}

int FrameUnit::accept(std::unique_ptr<RtpPacket>& packet)
{
    // A finished unit takes nothing more, so parity packets that arrive after completion are
    // refused without being parsed.
    if (_state == COMPLETE || _state == FAILED) return INPUT_CLOSED;

    // The receiving side parsed the headers already; anything else is read
    // here, whatever its type byte says.
    if (packet->parsed != RtpPacket::PARSED_VIDEO) {
        try {
            packet->read_rtp();
            packet->read_video();
            packet->read_fec();
        } catch (const System::ByteError&) {
            return INPUT_TOO_SHORT;
        }
        packet->parsed = RtpPacket::PARSED_VIDEO;
    }

    if (_state == EMPTY) {
        _frame = packet->video.frame;
        _count = packet->count;
        _percent = packet->percent;
        _parity = parity_count(_count, _percent);
        _total = _count + _parity;
        // The base is this packet's sequence minus its index, in 16-bit arithmetic: seq 1005 with
        // index 5 gives 1000, and seq 3 with index 5 wraps to 65534.
        _base = (uint16_t)(packet->rtp.seq - packet->index);
        _bs = packet->rtp.bs;
        _datagram_size = _bs + RTP_HEADER_SIZE;
        _received = 0;
        if (_count == 0) {
            _state = FAILED;
            return INPUT_NO_DATA;
        }
        // a shard must hold the video header and still fit in a datagram
        if (_bs <= VIDEO_HEADER_SIZE || _bs > FRAME_MAX_BLOCK_SIZE) {
            _state = FAILED;
            return INPUT_WRONG_BS;
        }
        _slots.clear();
        _slots.resize((size_t)_total);
        _state = COLLECTING;
    }

    // The 16-bit difference read as signed puts packets just before the base at negative
    // positions. With base 65534, seq 1 gives 3, while seq 65530 gives -4 and is outside.
    int pos = (int16_t)(uint16_t)(packet->rtp.seq - _base);
    if (pos < 0 || pos >= _total) return INPUT_OUTSIDE_FRAME;
    // A packet must sit at the position its own index names; otherwise its sequence number and its
    // header disagree.
    if (pos != packet->index) return INPUT_WRONG_INDEX;
    if (packet->rtp.bs != _bs) return INPUT_WRONG_BS;
    if (_slots[(size_t)pos]) return INPUT_DUPLICATE;

    _slots[(size_t)pos] = std::move(packet);
    _received++;
    // Decoding starts as soon as any count packets are in, data or parity. With 4 data and 2
    // parity, any 4 of the 6 will do.
    if (_received < _count) return INPUT_ACCEPTED;

    if (decode() == 0) {
        _state = COMPLETE;
        return INPUT_ACCEPTED;
    }
    _state = FAILED;
    return INPUT_RECOVERY_FAILED;
}

int FrameUnit::decode()
{
    // Runs one pass: it needs every data slot present, or enough packets for the coder to fill the
    // gaps. Nonzero results leave the unit to be failed by accept.
    if (_state != COLLECTING) return -1;
    int present = 0;
    for (int i = 0; i < _count; i++) {
        if (_slots[(size_t)i]) present++;
    }

    if (present < _count) {
        if (_parity < 1) return -2;
        if (_received < _count) return -3;
        if (_coder.init(_count, _parity) != 0) return -4;
        for (int i = 0; i < _total; i++) {
            auto& slot = _slots[(size_t)i];
            if (!slot) {
                // A missing slot becomes a zeroed datagram-sized buffer and is marked, so the
                // coder knows to rebuild it.
                slot = std::make_unique<RtpPacket>(_datagram_size);
                _coder.set_mark(i, 1);
            } else if (slot->data.size() < _datagram_size) {
                // zero padding: a reused receive buffer holds an earlier
                // datagram's bytes past this one's end
                const int had = slot->data.size();
                slot->data.resize(_datagram_size);
                memset(slot->data.data() + had, 0, (size_t)(_datagram_size - had));
            }
            // Shards start after the RTP header and are bs bytes long, so every slot must hold at
            // least bs + RTP_HEADER_SIZE bytes.
            _coder.set_shard(i, slot->data.data() + RTP_HEADER_SIZE);
        }
        if (_coder.decode(_bs) != 0) return -5;

        // Every rebuilt slot, parity ones included, receives a fresh RTP header and a rewritten
        // video header.
        for (int i = 0; i < _total; i++) {
            if (!_coder.mark(i)) continue;
            RtpPacket& p = *_slots[(size_t)i];
            p.rtp = RtpHeader();
            p.rtp.header = RTP_KIND_MEDIA;
            p.rtp.type = RTP_TYPE_VIDEO;
            p.rtp.seq = (uint16_t)(_base + i);
            p.write_rtp();
            // read_video parses the rebuilt video header, which supplies contentSize and flags
            // from the recovered bytes.
            p.read_video();
            // the sender rewrites frame and fec after computing the parity,
            // so those rebuilt bytes are not the real ones
            p.index = i;
            p.count = _count;
            p.percent = _percent;
            p.video.frame = _frame;
            p.video.fec = fec_word((uint32_t)_count, (uint32_t)i, (uint32_t)_percent);
            p.write_video();
            p.parsed = RtpPacket::PARSED_VIDEO;
            if (p.video.contentSize > _bs - VIDEO_HEADER_SIZE) return -6;
        }
    }

    // Every data slot is filled here, either because all of them arrived or because the branch
    // above filled the gaps.
    for (int i = 0; i < _count; i++) {
        RtpPacket& p = *_slots[(size_t)i];
        // the payload of a datagram of bs + 12 bytes is at most bs - 16 bytes
        if (p.video.contentSize > _bs - VIDEO_HEADER_SIZE) return -7;
        if (p.video.flags > 15) return -8;
        // Trimming drops the shard padding, so a datagram read by index ends at its payload.
        p.data.resize(RTP_PACKET_OVERHEAD + p.video.contentSize);
    }
    return 0;
}

// For index -1 the payloads are joined in data order and their lengths summed: 1200, 1200 and 300
// bytes give 2700.
int FrameUnit::read(int index, void* buffer) const
{
    if (_state != COMPLETE) return -1;
    unsigned char* out = (unsigned char*)buffer;
    if (index == -1) {
        int length = 0;
        for (int i = 0; i < _count; i++) {
            const RtpPacket& p = *_slots[(size_t)i];
            if (out) memcpy(out + length, p.data.data() + RTP_PACKET_OVERHEAD, p.video.contentSize);
            length += p.video.contentSize;
        }
        return length;
    }
    if (index < 0 || index >= _count) return -2;
    const RtpPacket& p = *_slots[(size_t)index];
    if (out) memcpy(out, p.data.data(), (size_t)p.data.size());
    return p.data.size();
}

int FrameUnit::read_bytes(int index, System::ByteArray& out) const
{
    // The first call only measures the result, so the array can be sized before the second call
    // fills it.
    int length = read(index, nullptr);
    if (length < 0) return length;
    out.clear();
    out.resize(length);
    return read(index, out.data());
}

void FrameUnit::reset()
{
    // Only the slots, the received count and the state are cleared. The geometry fields keep the
    // old frame's values until the next first packet overwrites them.
    _slots.clear();
    _received = 0;
    _state = EMPTY;
}

const RtpPacket* FrameUnit::packet(int i) const
{
    // The result is null for a position out of range, for a slot not yet filled, and for any
    // position after reset.
    if (i < 0 || (size_t)i >= _slots.size()) return nullptr;
    return _slots[(size_t)i].get();
}

}  // namespace LunaLight
