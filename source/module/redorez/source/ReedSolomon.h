// The media stream's wrapper of the Reed-Solomon coder: a shard table that
// points into the caller's packets and one loss mark per shard. Coders are
// read-only once made, so one per (data, parity) shape is shared by every
// wrapper in the process: a frame unit made per frame reuses the coder of
// an earlier frame of the same shape instead of building its own.
#pragma once

#include <memory>
#include <vector>

#include "module/rs.h"

namespace LunaLight {

// Most shards, data and parity together, that one coder serves.
constexpr int REED_SOLOMON_MAX_SHARDS = RS_MAX_SHARDS;

// One object belongs to one thread (a frame unit or a frame push). The
// coders behind it are shared across threads by (data, parity) shape: a
// process-wide cache under its own mutex hands them out, and a coder is
// only read while encoding and decoding.
class ReedSolomon {
public:
    ReedSolomon();
    virtual ~ReedSolomon() = default;
    ReedSolomon(const ReedSolomon&) = delete;
    ReedSolomon& operator=(const ReedSolomon&) = delete;

    // Keeps the coder when both counts are unchanged, otherwise takes the
    // shared one of that shape, made when no recent frame had it (none for 0
    // parity shards); sizes and clears the shard table and the marks. 0, or
    // -1 when the coder cannot be made.
    int init(int data_shards, int parity_shards);

    void set_shard(int i, unsigned char* block) { _shards[i] = block; }
    unsigned char* shard(int i) const { return _shards[i]; }
    unsigned char* get_shard(int i) const { return _shards[i]; }
    // Non-zero marks shard i as lost.
    void set_mark(int i, int lost) { _marks[i] = lost ? 1 : 0; }
    int mark(int i) const { return _marks[i]; }

    // Writes the parity shards: 0; -1000 without shards or coder; -2000
    // when a shard is missing. 0 at once for 0 parity shards.
    int encode(int block_size);
    // Rebuilds the data shards marked lost: 0; -1 too few survivors; -1000
    // without a coder.
    int decode(int block_size);

    int data_shards() const { return _data_shards; }
    int parity_shards() const { return _parity_shards; }
    int total_shards() const { return _total_shards; }

    // Shapes whose coders the process keeps for reuse; the least recently
    // used goes first.
    static constexpr size_t kSharedCoders = 64;

private:
    std::shared_ptr<const reed_solomon> _rs;
    int _data_shards = 0;
    int _parity_shards = 0;
    int _total_shards = 0;
    std::vector<unsigned char*> _shards;
    std::vector<unsigned char> _marks;
};

}  // namespace LunaLight
