#include "source/ReedSolomon.h"

#include <cstdio>

#include "system/inetbase.h"

namespace LunaLight {

namespace {
int tables_once = ITHREAD_ONCE_INIT;
}

ReedSolomon::ReedSolomon() {
    // the field tables are process-wide and built once, whatever the thread
    ithread_once(&tables_once, reed_solomon_init_tables);
}

ReedSolomon::~ReedSolomon() {
    reed_solomon_free(_rs);
}

int ReedSolomon::init(int data_shards, int parity_shards) {
    bool same = _rs != nullptr && data_shards == _data_shards && parity_shards == _parity_shards;
    if (!same) {
        reed_solomon_free(_rs);
        _rs = nullptr;
        _data_shards = data_shards;
        _parity_shards = parity_shards;
        _total_shards = data_shards + parity_shards;
        if (parity_shards > 0) {
            _rs = reed_solomon_new(data_shards, parity_shards);
            if (_rs == nullptr) {
                fprintf(stderr, "[ReedSolomon] rs error=%d ds=%d ps=%d\n",
                        reed_solomon_last_error(), data_shards, parity_shards);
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

int ReedSolomon::encode(int block_size) {
    if (_total_shards <= 0) return -1000;
    if (_parity_shards == 0) return 0;
    if (_rs == nullptr) return -1000;
    for (unsigned char* p : _shards) {
        if (p == nullptr) return -2000;
    }
    reed_solomon_encode(_rs, _shards.data(), _total_shards, block_size);
    return 0;
}

int ReedSolomon::decode(int block_size) {
    if (_rs == nullptr) return -1000;
    return reed_solomon_decode(_rs, _shards.data(), _marks.data(), _total_shards, block_size) == 0 ? 0 : -1;
}

}  // namespace LunaLight
