/*
 * Forward error correction over a session's payloads. The sender side, zfec_pack, wraps each
 * payload in a data shard with its length and byte sum, sends it at once, and after the k-th data
 * shard of a group encodes and sends the n - k parity shards over the group padded with zeros. The
 * receiver side, zfec_unpack, checks each shard, delivers data at once or, in sorted mode, in sn
 * order, keeps shards in a window of slots indexed by sn - _start, and calls decode_group once k
 * shards of a group are present to rebuild missing data. FecCodeTable owns the codes both sides
 * look up by (k, n).
 */
#include "quicknet/FecCoder.h"

#include <stdio.h>
#include <string.h>

#include "quicknet/PacketBuffer.h"

namespace QuickNet {

enum { TRACE_DUMP = 1, TRACE_FLOW = 1024 };

static uint16_t byte_sum(const uint8_t* p, int n)
{
    // The 32-bit sum is cut to 16 bits, so it wraps modulo 65536.
    uint32_t s = 0;
    for (int i = 0; i < n; i++) s += p[i];
    return (uint16_t)s;
}

// Keys compare as the fractions (n - k) / n, exactly.
static int key_compare(int k1, int n1, int k2, int n2)
{
    // Cross-multiplying avoids rounding: (4, 6) and (2, 3) give (6 - 4) * 3 = (3 - 2) * 6 = 6, so
    // they count as one key.
    long long a = (long long)(n1 - k1) * n2, b = (long long)(n2 - k2) * n1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

static void grow(std::vector<uint8_t>& v, size_t size)
{
    if (v.size() < size) v.resize(size, 0);
}

FecCodeTable::~FecCodeTable()
{
    for (auto& e : _entries) fec_free(e.code);
}

const FecCodeTable::Entry* FecCodeTable::find(int k, int n) const
{
    for (auto& e : _entries)
        if (e.k == k && e.n == n) return &e;
    return nullptr;
}

const FecCodeTable::Entry* FecCodeTable::choose(double loss) const
{
    if (_entries.empty()) return nullptr;
    for (auto& e : _entries)
        if ((double)(e.n - e.k) / e.n >= loss) return &e;
    return &_entries.back();
}

const FecCodeTable::Entry* FecCodeTable::add(int k, int n)
{
    // The code is made before the table changes, so a failure leaves the table as it was.
    fec_code* code = fec_new(k, n);
    if (code == nullptr) return nullptr;
    size_t at = 0;
    while (at < _entries.size() && key_compare(_entries[at].k, _entries[at].n, k, n) < 0) at++;
    if (at < _entries.size() && key_compare(_entries[at].k, _entries[at].n, k, n) == 0) {
        fec_free(_entries[at].code);
        _entries[at] = Entry{k, n, code};
    } else {
        _entries.insert(_entries.begin() + (long)at, Entry{k, n, code});
    }
    // The pointer points into the vector, so a later add that inserts may leave it dangling.
    return &_entries[at];
}

FecCoder::FecCoder(int maxbufsize, int window, int maxk)
    : trace(&AsyncNet::Trace::Global),
      _maxbufsize(maxbufsize > 0 ? maxbufsize : 1),
      _window(window > 0 ? window : 1),
      _maxk(maxk > 0 ? maxk : 1)
{
    // Twenty bytes of room beyond the largest payload; grow enlarges a buffer later when a shard
    // needs more.
    size_t room = (size_t)_maxbufsize + 20;
    _send_shards.assign((size_t)_maxk, std::vector<uint8_t>(room, 0));
    _send_lengths.assign((size_t)_maxk, 0);
    _scratch.assign((size_t)_maxk, std::vector<uint8_t>(room, 0));
    _parity.assign(room, 0);
    _out.assign(room + HEADER_SIZE_SUMS, 0);
    _slots.resize((size_t)_window);
    for (auto& s : _slots) s.data.assign(room, 0);
}

FecCoder::~FecCoder() {}

int FecCoder::select(int k, int n, bool create)
{
    // k and n must fit four bits on the wire, and k must not exceed the shard buffers made for
    // maxk.
    if (k < 1 || k > _maxk || n < k || n > MAX_N) return -1;
    const FecCodeTable::Entry* e = _table.find(k, n);
    if (e == nullptr && create) e = _table.add(k, n);
    if (e == nullptr) return -2;
    if (k != _cur_k || n != _cur_n) {
        // a changed code starts a new group; the unfinished one goes
        // without parity
        _group_base = _send_sn;
        _group_length = 0;
    }
    _cur_k = k;
    _cur_n = n;
    return 0;
}

void FecCoder::emit_plain(const uint8_t* payload, int size)
{
    grow(_out, (size_t)size + 1);
    _out[0] = FLAG_PLAIN;
    if (size > 0) memcpy(&_out[1], payload, (size_t)size);
    if (trace->available(TRACE_FLOW)) trace->out(TRACE_FLOW, "[FEC] zfec_pack  output size=%d", size + 1);
    if (on_output) on_output(_out.data(), size + 1, user);
}

void FecCoder::emit_coded(int k, int n, int index, uint32_t counter, const uint8_t* shard, int length)
{
    grow(_out, (size_t)length + HEADER_SIZE_SUMS);
    uint8_t* p = _out.data();
    p[0] = FLAG_CODED_SUMS;
    // Data and parity shards both take their sn from _send_sn, so a group's sns are consecutive:
    // data first, parity after.
    write_u32le(p + 1, _send_sn);
    write_u32le(p + 5, counter);
    p[9] = (uint8_t)((k << 4) | n);
    p[10] = (uint8_t)index;
    // The outer sum covers the whole shard, so a receiver can drop a damaged datagram before
    // looking inside.
    write_u16le(p + 11, byte_sum(shard, length));
    if (length > 0) memcpy(p + HEADER_SIZE_SUMS, shard, (size_t)length);
    if (trace->available(TRACE_FLOW))
        trace->out(TRACE_FLOW, "[FEC] zfec_pack output size=%d, sn=%d", length + HEADER_SIZE_SUMS, (int)_send_sn);
    if (on_output) on_output(p, length + HEADER_SIZE_SUMS, user);
}

void FecCoder::zfec_pack(const uint8_t* payload, int size)
{
    if (trace->available(TRACE_FLOW)) trace->out(TRACE_FLOW, "[FEC] zfec_pack input size=%d", size);
    if (size < 0) return;
    // Before a successful select, _cur_k and _cur_n are 0, find fails and every payload goes
    // plain.
    const FecCodeTable::Entry* e = _table.find(_cur_k, _cur_n);
    // a payload too long for the u16 shard length goes plain
    if (!enable || e == nullptr || size > 0xFFFF) {
        emit_plain(payload, size);
        return;
    }
    int k = e->k, n = e->n;
    // Position in the current group. Example with k 4 and n 6 from sn 0: data takes sn 0..3 with
    // counters 0..3, parity takes sn 4 and 5 with counter 3, and the next group starts at sn 6.
    uint32_t index = (_send_sn - _group_base) % (uint32_t)n;
    if (index >= (uint32_t)k) {  // cannot happen while select starts new groups
        _group_base = _send_sn;
        index = 0;
    }
    // Four bytes more for the inner u16 length and u16 sum.
    int length = size + 4;
    std::vector<uint8_t>& shard = _send_shards[index];
    grow(shard, (size_t)length);
    write_u16le(&shard[0], (uint16_t)size);
    write_u16le(&shard[2], byte_sum(payload, size));
    if (size > 0) memcpy(&shard[4], payload, (size_t)size);
    _send_lengths[index] = length;
    // The group length restarts at the first shard and then tracks the longest data shard of the
    // group.
    _group_length = index == 0 ? length : (length > _group_length ? length : _group_length);
    emit_coded(k, n, (int)index, _counter, shard.data(), length);
    _send_sn++;
    _counter++;

    // Only the group's last data shard triggers the parity.
    if (index != (uint32_t)(k - 1)) return;
    int glen = _group_length < 1 ? _maxbufsize : _group_length;
    std::vector<const unsigned char*> data((size_t)k);
    for (int i = 0; i < k; i++) {
        // shorter shards count as zero-padded
        grow(_send_shards[i], (size_t)glen);
        if (_send_lengths[i] < glen)
            memset(&_send_shards[i][(size_t)_send_lengths[i]], 0, (size_t)(glen - _send_lengths[i]));
        data[i] = _send_shards[i].data();
    }
    grow(_parity, (size_t)glen);
    for (int i = k; i < n; i++) {
        fec_encode(e->code, data.data(), _parity.data(), i, glen);
        // Parity shards carry the counter of the group's last data shard, since _counter has
        // already moved past it.
        emit_coded(k, n, i, _counter - 1, _parity.data(), glen);
        _send_sn++;
    }
    // In dynamic mode the code for the next group is picked from loss_rate; no group restart is
    // needed, since the group ends here anyway.
    if (dynamic) {
        const FecCodeTable::Entry* c = _table.choose(loss_rate);
        if (c != nullptr) {
            _cur_k = c->k;
            _cur_n = c->n;
        }
    }
    _group_base = _send_sn;
}

void FecCoder::deliver(const uint8_t* bytes, int size)
{
    delivered++;
    if (trace->available(TRACE_FLOW)) trace->out(TRACE_FLOW, "[FEC] zfec_unpack output size=%d", size);
    if (on_deliver) on_deliver(bytes, size, user);
}

bool FecCoder::open_shard(const uint8_t* shard, int length, bool sums, bool quiet, const uint8_t** inner,
                          int* inner_size)
{
    // With sums the shard head holds length and sum, four bytes; without them only the two-byte
    // length.
    int head = sums ? 4 : 2;
    if (length < head) return false;
    int size = read_u16le(shard);
    // the inner length must lie within the shard actually received
    if (size > length - head) {
        if (!quiet) fprintf(stderr, "[FEC]  packet size erro!, size=%x\n", size);
        return false;
    }
    if (sums && read_u16le(shard + 2) != byte_sum(shard + 4, size)) {
        if (!quiet) fprintf(stderr, "[FEC] source packet checksum failed!, size=%d\n", size);
        return false;
    }
    *inner = shard + head;
    *inner_size = size;
    return true;
}

FecCoder::Slot* FecCoder::slot_of(uint32_t sn)
{
    // Unsigned difference: an sn before _start wraps to a large offset and gets no slot.
    uint32_t off = sn - _start;
    return off < (uint32_t)_window ? &_slots[off] : nullptr;
}

void FecCoder::shift(uint32_t d)
{
    uint32_t w = (uint32_t)_window;
    // Example with window 8 and d 3: slots 3..7 move to 0..4 by swapping, keeping their buffers,
    // and slots 5..7 are cleared; a d of 8 or more clears all.
    if (d < w) {
        for (uint32_t i = 0; i + d < w; i++) std::swap(_slots[i], _slots[i + d]);
    }
    for (uint32_t i = (d < w ? w - d : 0); i < w; i++) {
        _slots[i].valid = false;
        _slots[i].delivered = false;
        _slots[i].length = 0;
    }
    _start += d;
}

void FecCoder::flush_sorted(uint32_t upto)
{
    // only the window holds packets: a peer sn far ahead must not cost a
    // step for every sn in between
    uint32_t s = _next_sn;
    // Starts at _next_sn or the window start, whichever is later, and stops before upto or the
    // window end.
    if ((int32_t)(_start - s) > 0) s = _start;
    uint32_t end = _start + (uint32_t)_window;
    for (; (int32_t)(upto - s) > 0 && (int32_t)(end - s) > 0; s++) {
        Slot* slot = slot_of(s);
        if (slot == nullptr) continue;
        if (slot->valid && slot->sn == s && !slot->parity && !slot->delivered) {
            const uint8_t* inner;
            int size;
            // Slots do not record whether the shard carried a sum, so both forms are tried.
            if (open_shard(slot->data.data(), slot->length, true, true, &inner, &size) ||
                open_shard(slot->data.data(), slot->length, false, true, &inner, &size))
                deliver(inner, size);
        }
        // Every visited slot is cleared, delivered or not; callers set _next_sn afterwards.
        slot->valid = false;
        slot->delivered = false;
    }
}

void FecCoder::trace_recv(int k, int n, int index)
{
    trace->out(TRACE_DUMP, "[FEC] recv=%d, k=%d, n=%d, in=%d, isend=%d, isrc=%d,!", (int)_highest_sn, k, n, index,
               (int)_send_sn, (int)_counter);
}

void FecCoder::decode_group(uint32_t base, int k, int n, bool sums, const std::vector<Slot*>& group)
{
    // In sorted mode earlier data waiting before this group goes out first, keeping the sn order.
    if (sorted) flush_sorted(base);
    const FecCodeTable::Entry* e = _table.find(k, n);
    if (e == nullptr) return;

    int length = 0;
    // All k shards are padded to the longest one held, so the decoder sees equal lengths.
    for (Slot* s : group) length = s->length > length ? s->length : length;
    std::vector<unsigned char*> packets((size_t)k);
    std::vector<int> indices((size_t)k);
    for (int i = 0; i < k; i++) {
        // copies zero-padded to the longest, so stale bytes never enter
        std::vector<uint8_t>& buf = _scratch[(size_t)i];
        grow(buf, (size_t)length + 1);
        if (group[i]->length > 0) memcpy(buf.data(), group[i]->data.data(), (size_t)group[i]->length);
        memset(buf.data() + group[i]->length, 0, (size_t)(length - group[i]->length));
        packets[i] = buf.data();
        indices[i] = group[i]->index;
    }
    // A failing decode leaves the group undelivered; after it, packets[i] is read as data shard i
    // of the group.
    if (fec_decode(e->code, packets.data(), indices.data(), length) != 0) return;

    for (int i = 0; i < k; i++) {
        uint32_t sn = base + (uint32_t)i;
        const uint8_t* inner;
        int size;
        // Rebuilt data is checked again by its inner length and sum; the length passed is the
        // padded one, so only the inner size is bounded by it.
        if (!open_shard(packets[i], length, sums, true, &inner, &size)) {
            if (trace->available(TRACE_DUMP)) {
                trace->out(TRACE_DUMP, "[FEC] [Dropped] decoded packet checksum failed! size=%d, groupsize=%d,", length,
                           k);
                trace_recv(k, n, i);
                for (Slot* s : group) {
                    trace->out(TRACE_DUMP, "[FEC] decoded packet! k=%d, ipkt=%d, isrc=%d, size=%d,group=%d", k,
                               s->index, (int)s->counter, s->length, (int)base);
                    trace->binary(TRACE_DUMP, s->data.data(), s->length);
                }
                trace->out(TRACE_DUMP, "[FEC] -------------------packets in decoding---------------------");
                trace->binary(TRACE_DUMP, packets[i], length);
            }
            continue;
        }
        Slot* slot = slot_of(sn);
        // Data already delivered, whether received or rebuilt before, is not handed up again.
        bool done = slot != nullptr && slot->valid && slot->sn == sn && slot->delivered;
        if (done) continue;
        if (sorted) {
            if ((int32_t)(sn - _next_sn) < 0) continue;
            // After the group's last data shard, the next expected sn skips the parity: base + n.
            _next_sn = i == k - 1 ? base + (uint32_t)n : sn + 1;
        }
        deliver(inner, size);
        rebuilt++;
        // Storing the rebuilt shard with delivered set keeps a late copy of the same sn from being
        // delivered twice.
        if (slot != nullptr) {
            // the rebuilt packet now stands in its slot as received data
            grow(slot->data, (size_t)length);
            memcpy(slot->data.data(), packets[i], (size_t)length);
            slot->sn = sn;
            slot->length = length;
            slot->valid = true;
            slot->parity = false;
            slot->delivered = true;
            slot->k = k;
            slot->n = n;
            slot->index = i;
        }
    }
}

void FecCoder::zfec_unpack(const uint8_t* payload, int size)
{
    if (trace->available(TRACE_FLOW)) trace->out(TRACE_FLOW, "[FEC] zfec_unpack input size=%d", size);
    if (size < 1) return;
    // Anything of 10 bytes or less, or with a first byte other than the coded flags, is taken as
    // plain and loses only its first byte.
    if (size <= 10 || (payload[0] != FLAG_CODED && payload[0] != FLAG_CODED_SUMS)) {
        deliver(payload + 1, size - 1);
        return;
    }
    bool sums = payload[0] == FLAG_CODED_SUMS;
    int head = sums ? HEADER_SIZE_SUMS : HEADER_SIZE;
    // Sizes 11 and 12 pass the test above but leave no room for the 13-byte header with the sum.
    if (size < head) return;  // no room for the outer sum
    const uint8_t* shard = payload + head;
    int shard_size = size - head;
    if (sums) {
        uint16_t expected = read_u16le(payload + 11);
        uint16_t computed = byte_sum(shard, shard_size);
        if (expected != computed) {
            fprintf(stderr, "[FEC] rm_checksum failed! %d vs %d, size=%d\n", expected, computed, size);
            return;
        }
    }
    uint32_t sn = read_u32le(payload + 1);
    uint32_t counter = read_u32le(payload + 5);
    // Read from the layout emit_coded writes: sn at 1, counter at 5, k and n at 9, index at 10.
    int k = payload[9] >> 4, n = payload[9] & 15, index = payload[10];
    // shapes no sender makes would index past the group arrays
    if (k == 0 || k > _maxk || n < k || index >= n) return;

    if ((int32_t)(sn - _highest_sn) > 0) _highest_sn = sn;
    // Shards of one group have consecutive sns, so the group starts index sns back.
    uint32_t base = sn - (uint32_t)index;
    bool data = index < k;
    uint32_t end = _start + (uint32_t)_window;
    // The window moves forward until the whole group fits. Example with window 32, _start 0, base
    // 30 and n 6: end is 32, over is 4, and _start becomes 4.
    int32_t over = (int32_t)(base + (uint32_t)n - end);
    if (over > 0) shift((uint32_t)over);

    // An sn before the window start has no slot; its data can still be delivered below but is not
    // kept.
    Slot* slot = slot_of(sn);
    bool delivered_now = false;
    if (data) {
        const uint8_t* inner;
        int inner_size;
        if (!open_shard(shard, shard_size, sums, false, &inner, &inner_size)) {
            if (trace->available(TRACE_DUMP)) {
                trace->out(TRACE_DUMP, "[FEC] source packet checksum failed! the packet is dropped!");
                trace_recv(k, n, index);
                trace->binary(TRACE_DUMP, payload, size);
            }
            return;
        }
        // Without sorted mode each data shard is delivered on first arrival; with it only the
        // expected sn goes up, and others wait in their slots for flush_sorted or decode_group.
        bool seen = slot != nullptr && slot->valid && slot->sn == sn && slot->delivered;
        if (!sorted) {
            if (!seen) {
                deliver(inner, inner_size);
                delivered_now = true;
            }
        } else if (sn == _next_sn) {
            deliver(inner, inner_size);
            delivered_now = true;
            _next_sn = index == k - 1 ? base + (uint32_t)n : sn + 1;
        }
    }

    if (slot != nullptr) {
        // A slot refilled with the same sn keeps its delivered mark.
        bool was = slot->valid && slot->sn == sn && slot->delivered;
        grow(slot->data, (size_t)shard_size);
        if (shard_size > 0) memcpy(slot->data.data(), shard, (size_t)shard_size);
        slot->sn = sn;
        slot->length = shard_size;
        slot->valid = true;
        slot->parity = !data;
        slot->delivered = was || delivered_now;
        slot->counter = counter;
        slot->k = k;
        slot->n = n;
        slot->index = index;
    }

    std::vector<Slot*> group;
    bool beyond_first = false;
    // Gathers up to k shards of this group whose slot matches the sn, the shape and the position.
    for (int i = 0; i < n && (int)group.size() < k; i++) {
        uint32_t s = base + (uint32_t)i;
        Slot* g = slot_of(s);
        if (g == nullptr || !g->valid || g->sn != s || g->k != k || g->n != n || g->index != i) continue;
        group.push_back(g);
        if (s - _start >= (uint32_t)k) beyond_first = true;
    }
    if ((int)group.size() == k && beyond_first) {
        decode_group(base, k, n, sums, group);
    } else if (sorted && (int32_t)(sn - _next_sn) >= 2 * n) {
        // In sorted mode an sn 2n or more past _next_sn ends the wait for a lost shard, as with n
        // 6, _next_sn 10 and sn 22: waiting data before base goes out in order and delivery
        // resumes at base.
        flush_sorted(base);
        _next_sn = base;
    }
}

}  // namespace QuickNet
