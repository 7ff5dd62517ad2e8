// The stream reader in line mode with a line limit (and in block and byte
// mode): fuzzed bytes fed in fuzzed pieces, read back item by item. A size
// query bounds what a read writes; a line never passes the limit and ends
// with its delimiter; no byte is made up.
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/itoolbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    fuzz::Input in(data, size);
    async_reader* reader = async_reader_new(nullptr);
    int mode = ISTREAM_READ_LINE;
    unsigned char delimiter = in.u8();
    ilong limit = 1 + in.u8() % 200;
    ilong block = 1 + in.u8() % 64;
    async_reader_mode(reader, mode, delimiter);
    async_reader_limit(reader, limit);
    ilong fed = 0, taken = 0;

    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xF0) {
            size_t got = 0;
            const uint8_t* piece = in.take(op % 97, &got);
            async_reader_feed(reader, piece, (ilong)got);
            fed += (ilong)got;
        } else if (op == 0xF0) {
            mode = ISTREAM_READ_BLOCK;
            async_reader_mode(reader, mode, block);
        } else if (op == 0xF1) {
            mode = ISTREAM_READ_BYTE;
            async_reader_mode(reader, mode, 0);
        } else if (op == 0xF2) {
            mode = ISTREAM_READ_LINE;
            async_reader_mode(reader, mode, delimiter);
        } else if (op == 0xF3) {
            limit = 1 + in.u8() % 200;
            async_reader_limit(reader, limit);
        }
        for (;;) {
            ilong need = async_reader_read(reader, nullptr, 0);
            if (need == -3) continue;  // an over-long line was dropped
            if (need < 0) break;
            FUZZ_CHECK(need > 0);
            // one byte short is refused and the item stays
            std::vector<unsigned char> item((size_t)need);
            if (need > 1) FUZZ_CHECK(async_reader_read(reader, item.data(), need - 1) == -2);
            FUZZ_CHECK(async_reader_read(reader, item.data(), need) == need);
            taken += need;
            if (mode == ISTREAM_READ_LINE) {
                FUZZ_CHECK(need <= limit);
                FUZZ_CHECK(item.back() == delimiter);
            } else if (mode == ISTREAM_READ_BLOCK) {
                FUZZ_CHECK(need == block);
            } else {
                FUZZ_CHECK(need == 1);
            }
        }
        FUZZ_CHECK(taken <= fed);
    }
    async_reader_delete(reader);
    return 0;
}
