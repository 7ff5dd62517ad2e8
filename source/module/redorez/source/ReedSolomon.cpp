#include "source/ReedSolomon.h"

#include <cstdio>
#include <mutex>

namespace LunaLight {

namespace {

// The process's coders by shape, most recently used last. Every thread that
// makes or reads wrappers (the media receive thread, the server's loop)
// calls shared_coder; `lock` guards `coders`. A coder in use stays alive
// through its wrapper's reference after it leaves the list.
struct CoderCache {
    struct Entry {
        int data_shards;
        int parity_shards;
        std::shared_ptr<const reed_solomon> rs;
    };
    std::mutex lock;
    std::vector<Entry> coders;
};

CoderCache& coder_cache()
{
    static CoderCache cache;
    return cache;
}

// The shared coder of a shape, made when absent; null with the coder's
// error when it cannot be made.
std::shared_ptr<const reed_solomon> shared_coder(int data_shards, int parity_shards, int& error)
{
    CoderCache& cache = coder_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    auto& list = cache.coders;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].data_shards == data_shards && list[i].parity_shards == parity_shards) {
            CoderCache::Entry hit = std::move(list[i]);
            list.erase(list.begin() + (long)i);
            list.push_back(std::move(hit));
            return list.back().rs;
        }
    }
    // the coder's last-error value is process-wide: read it under the lock
    reed_solomon* made = reed_solomon_new(data_shards, parity_shards);
    if (made == nullptr) {
        error = reed_solomon_last_error();
        return nullptr;
    }
    std::shared_ptr<const reed_solomon> rs(
        made, [](const reed_solomon* p) { reed_solomon_free(const_cast<reed_solomon*>(p)); });
    if (list.size() >= ReedSolomon::kSharedCoders) list.erase(list.begin());
    list.push_back({data_shards, parity_shards, rs});
    return rs;
}

}  // namespace

ReedSolomon::ReedSolomon()
{
    // the field tables are process-wide and built once, whatever the thread
    reed_solomon_tables_once();
}

int ReedSolomon::init(int data_shards, int parity_shards)
{
    bool same = _rs != nullptr && data_shards == _data_shards && parity_shards == _parity_shards;
    if (!same) {
        _rs.reset();
        _data_shards = data_shards;
        _parity_shards = parity_shards;
        _total_shards = data_shards + parity_shards;
        if (parity_shards > 0) {
            int error = 0;
            _rs = shared_coder(data_shards, parity_shards, error);
            if (_rs == nullptr) {
                fprintf(stderr, "[ReedSolomon] rs error=%d ds=%d ps=%d\n", error, data_shards, parity_shards);
                fflush(stderr);
                _data_shards = _parity_shards = _total_shards = 0;
                _shards.clear();
                _marks.clear();
                return -1;
            }
        }
    }
    _shards.assign(_total_shards > 0 ? _total_shards : 0, nullptr);
    _marks.assign(_shards.size(), 0);
    return 0;
}

int ReedSolomon::encode(int block_size)
{
    if (_total_shards <= 0) return -1000;
    if (_parity_shards == 0) return 0;
    if (_rs == nullptr) return -1000;
    for (unsigned char* p : _shards) {
        if (p == nullptr) return -2000;
    }
    // the coder is only read while encoding and decoding
    reed_solomon_encode(const_cast<reed_solomon*>(_rs.get()), _shards.data(), _total_shards, block_size);
    return 0;
}

int ReedSolomon::decode(int block_size)
{
    if (_rs == nullptr) return -1000;
    return reed_solomon_decode(const_cast<reed_solomon*>(_rs.get()), _shards.data(), _marks.data(), _total_shards,
                               block_size) == 0
               ? 0
               : -1;
}

}  // namespace LunaLight
