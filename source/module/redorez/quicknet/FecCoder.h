// Forward error correction of one QuickNet session: data payloads are
// grouped k at a time, n - k parity payloads follow each group (Vandermonde
// code), and a receiver that got any k payloads of a group rebuilds the
// missing data. The two operations are zfec_pack (sender) and zfec_unpack
// (receiver); both emit through callbacks.
//
// Coded payload, little-endian:
//   u8 0xED (sums) / 0xEC (none), u32 sn, u32 source counter,
//   u8 (k << 4) | n, u8 index, [u16 byte sum of the shard], shard
// Data shard: u16 length L, [u16 byte sum of the L bytes], L bytes. Parity
// shards are as long as the group's longest data shard.
// Plain payload: 0x13, then the bytes.
//
// Owned by one session; no locks.
#ifndef REDOREZ_QUICKNET_FECCODER_H
#define REDOREZ_QUICKNET_FECCODER_H

#include <stdint.h>

#include <vector>

#include "module/fec.h"
#include "network/trace.h"

namespace QuickNet {

// Codes ordered by their key 1 - k/n (the parity share).
class FecCodeTable {
public:
    struct Entry {
        int k;
        int n;
        fec_code* code;
    };

    FecCodeTable() {}
    ~FecCodeTable();
    FecCodeTable(const FecCodeTable&) = delete;
    FecCodeTable& operator=(const FecCodeTable&) = delete;

    const Entry* find(int k, int n) const;
    // The first code whose key is at least loss; the largest key when none.
    const Entry* choose(double loss) const;
    // Creates the code; one with the same key is replaced. Null when the
    // code cannot be made.
    const Entry* add(int k, int n);
    const std::vector<Entry>& entries() const { return _entries; }

private:
    std::vector<Entry> _entries;
};

class FecCoder {
public:
    typedef void (*EmitFn)(const uint8_t* bytes, int size, void* user);

    enum { FLAG_PLAIN = 0x13, FLAG_CODED = 0xEC, FLAG_CODED_SUMS = 0xED };
    enum { HEADER_SIZE = 11, HEADER_SIZE_SUMS = 13 };
    enum { MAX_N = 15 };  // k and n travel in four bits each

    FecCoder(int maxbufsize, int window, int maxk);
    ~FecCoder();
    FecCoder(const FecCoder&) = delete;
    FecCoder& operator=(const FecCoder&) = delete;

    void zfec_pack(const uint8_t* payload, int size);
    void zfec_unpack(const uint8_t* payload, int size);

    // Makes (k, n) the current code: 0; -1 for a shape the wire cannot
    // carry (k outside 1..maxk, n outside k..15); -2 when the code is not
    // in the table (and not created).
    int select(int k, int n, bool create);
    FecCodeTable& table() { return _table; }
    int current_k() const { return _cur_k; }
    int current_n() const { return _cur_n; }
    int maxk() const { return _maxk; }

    bool enable = true;
    bool sorted = false;
    bool dynamic = false;
    double loss_rate = 0.2;
    uint32_t delivered = 0;
    uint32_t rebuilt = 0;

    EmitFn on_output = nullptr;
    EmitFn on_deliver = nullptr;
    void* user = nullptr;
    AsyncNet::Trace* trace;

private:
    struct Slot {
        uint32_t sn = 0;
        std::vector<uint8_t> data;  // the shard
        int length = 0;
        bool valid = false;
        bool parity = false;
        bool delivered = false;
        uint32_t counter = 0;
        int k = 0, n = 0, index = 0;
    };

    void emit_plain(const uint8_t* payload, int size);
    void emit_coded(int k, int n, int index, uint32_t counter, const uint8_t* shard, int length);
    void deliver(const uint8_t* bytes, int size);
    bool open_shard(const uint8_t* shard, int length, bool sums, bool quiet, const uint8_t** inner, int* inner_size);
    void shift(uint32_t d);
    Slot* slot_of(uint32_t sn);
    void flush_sorted(uint32_t upto);
    void decode_group(uint32_t base, int k, int n, bool sums, const std::vector<Slot*>& group);
    void trace_recv(int k, int n, int index);

    int _maxbufsize;
    int _window;
    int _maxk;
    FecCodeTable _table;
    int _cur_k = 0;
    int _cur_n = 0;

    uint32_t _send_sn = 0;
    uint32_t _counter = 0;
    uint32_t _group_base = 0;
    int _group_length = 0;
    std::vector<std::vector<uint8_t>> _send_shards;
    std::vector<int> _send_lengths;
    std::vector<uint8_t> _parity;
    std::vector<uint8_t> _out;

    uint32_t _highest_sn = 0;
    uint32_t _next_sn = 0;
    uint32_t _start = 0;
    std::vector<Slot> _slots;
    std::vector<std::vector<uint8_t>> _scratch;
};

}  // namespace QuickNet

#endif
