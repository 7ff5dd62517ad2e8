#include "source/FramePush.h"
#include "source/MediaTrace.h"

#include <cassert>
#include <cstring>

#include "network/trace.h"

namespace LunaLight {

int FramePush::check_frame(const void* frame, int size)
{
    const unsigned char* p = (const unsigned char*)frame;
    if (p == nullptr || size < 4) return -1;
    if (p[0] != 0 || p[1] != 0) return -2;
    if (p[2] == 1) return 0;
    if (p[2] == 0 && p[3] == 1) return 0;
    return -3;
}

namespace {

// Most data packets whose parity at `percent` the coder still serves.
int protectable_count(int percent)
{
    int ds = REED_SOLOMON_MAX_SHARDS - 1;
    while (ds > 0 && ds + parity_count(ds, percent) > REED_SOLOMON_MAX_SHARDS) ds--;
    return ds;
}

int data_count(int size, int bs) { return (int)(((int64_t)size + bs - 17) / (bs - VIDEO_HEADER_SIZE)); }

}  // namespace

int FramePush::push(const void* frame, int size, int info)
{
    int code = check_frame(frame, size);
    if (code < 0) {
        trace_out(TRACE_SERVER_ERROR, "[error] FramePush: bad frame bits, code %d", code);
        return PUSH_BAD_FRAME;
    }
    unit_size = _bs - VIDEO_HEADER_SIZE;
    if (_bs <= VIDEO_HEADER_SIZE) {
        trace_out(TRACE_SERVER_ERROR, "[error] FramePush: invalid unit_size %d", unit_size);
        return PUSH_BAD_BS;
    }
    int bs = _bs;
    int percent = _percent;
    int ds = data_count(size, bs);
    if (ds <= 0) {
        trace_out(TRACE_SERVER_ERROR, "[error] FramePush: no data");
        return PUSH_NO_DATA;
    }

    // A frame whose shards outnumber what the coder serves, or what the fec
    // word counts, is cut into larger shards, as large as the client's
    // receive buffer allows; the block size travels in every packet, so
    // receivers follow on their own. The count is checked only then: a 4K
    // key frame of megabytes needs the larger shards, not a refusal.
    const bool beyondCoder = percent > 0 && ds + parity_count(ds, percent) > REED_SOLOMON_MAX_SHARDS;
    if (beyondCoder || ds > FEC_MAX_COUNT) {
        bs = FRAME_PUSH_MAX_BS;
        if (percent > 0) {
            const int most = protectable_count(percent);
            const int64_t unit = ((int64_t)size + most - 1) / most;
            if (unit + VIDEO_HEADER_SIZE <= FRAME_PUSH_MAX_BS) {
                bs = (int)unit + VIDEO_HEADER_SIZE;
            } else {
                // Too large to protect even so: it goes in the largest
                // shards without parity, and its fec word says so.
                trace_out(TRACE_SERVER_FRAME, "[frame] push: index=%u size=%d too large for parity, sent without",
                          frame_index, size);
                percent = 0;
            }
        }
        ds = data_count(size, bs);
        unit_size = bs - VIDEO_HEADER_SIZE;
    }
    if (ds > FEC_MAX_COUNT) {
        trace_out(TRACE_SERVER_ERROR, "[error] FramePush: too many data");
        return PUSH_TOO_MANY;
    }
    int ps = parity_count(ds, percent);
    if (ps > 0 && _coder.init(ds, ps) != 0) {
        // no coder: parity of zeros would rebuild garbage on the client
        percent = 0;
        ps = 0;
    }
    _ds = ds;
    _ps = ps;
    _total = _ds + _ps;
    _frame_size = size;

    _work.clear();
    _work.reserve((size_t)_total);
    for (int i = 0; i < _total; i++) {
        auto p = std::make_unique<RtpPacket>(bs + RTP_HEADER_SIZE);
        p->rtp.header = RTP_KIND_MEDIA;
        p->rtp.type = RTP_TYPE_VIDEO;
        p->rtp.seq = _seq++;
        p->rtp.bs = (uint16_t)bs;
        p->video.frame = frame_index;
        if (i < _ds) {
            p->video.sindex = _data_counter++ << 8;
            p->video.flags = VIDEO_FLAG_DATA;
            if (i == 0) p->video.flags |= VIDEO_FLAG_FIRST;
            if (i == _ds - 1) p->video.flags |= VIDEO_FLAG_LAST;
        }
        p->video.fec = fec_word((uint32_t)_ds, (uint32_t)i, (uint32_t)percent);
        p->index = i;
        p->count = _ds;
        p->percent = percent;
        p->write_rtp();
        p->write_video();
        _work.push_back(std::move(p));
    }

    const unsigned char* src = (const unsigned char*)frame;
    int left = size;
    for (int i = 0; i < _ds; i++) {
        RtpPacket& p = *_work[(size_t)i];
        int content = left < unit_size ? left : unit_size;
        assert(p.data.size() >= content + RTP_PACKET_OVERHEAD);
        memcpy(p.data.data() + RTP_PACKET_OVERHEAD, src, (size_t)content);
        src += content;
        left -= content;
        p.video.contentSize = (uint16_t)content;
        if (info != 0) p.video.info = (uint8_t)info;
        p.write_video();
    }

    if (_ps > 0) {
        // the parity covers the video header too, so a receiver rebuilds a
        // lost packet's header along with its payload
        for (int i = 0; i < _total; i++) {
            _coder.set_shard(i, _work[(size_t)i]->data.data() + RTP_HEADER_SIZE);
        }
        _coder.encode(bs);
        for (auto& p : _work) {
            p->data.set_big_endian(false);
            p->data.seek(16);
            p->data.push_uint32(p->video.frame);
            p->data.seek(24);
            p->data.push_uint32(p->video.fec);
        }
    }

    for (int i = 0; i < _total; i++) {
        auto& p = _work[(size_t)i];
        if (i < _ds) {
            p->data.resize(RTP_PACKET_OVERHEAD + p->video.contentSize);
            if (i == _ds - 1) {
                assert(p->data.size() == RTP_PACKET_OVERHEAD + p->video.contentSize);
            } else {
                assert(p->video.contentSize == unit_size);
                assert(p->data.size() == RTP_PACKET_OVERHEAD + unit_size);
            }
        }
        p->data.seek(0);
        _queue.push_back(std::move(p));
    }
    _work.clear();
    trace_out(TRACE_SERVER_FRAME, "[frame] push: index=%u size=%d npackets=%d fec=%d%%", frame_index, size, _total,
              percent);
    frame_index++;
    return PUSH_OK;
}

std::unique_ptr<RtpPacket> FramePush::pop()
{
    if (_queue.empty()) return nullptr;
    std::unique_ptr<RtpPacket> p = std::move(_queue.front());
    _queue.pop_front();
    return p;
}

void FramePush::clear() { _queue.clear(); }

void FramePush::reset()
{
    clear();
    frame_index = 1;
    _data_counter = 0;
    _seq = 0;
}

}  // namespace LunaLight
