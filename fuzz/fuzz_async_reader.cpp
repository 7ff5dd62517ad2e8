// AsyncNet::AsyncReader over arbitrary bytes fed in fuzzed pieces, with
// mode changes, read item by item into a growing ByteBuffer, a string and
// a caller's buffer. Items come out whole and in order: their bytes joined
// are a prefix of the bytes fed; the buffer holds exactly what was read
// into it since its last reset, within its block.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "network/AsyncKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    fuzz::Input in(data, size);
    AsyncNet::AsyncReader reader;
    AsyncNet::ByteBuffer buffer;
    unsigned char delimiter = in.u8();
    long block = 1 + in.u8() % 64;
    int mode = ISTREAM_READ_LINE;
    reader.mode(mode, delimiter);
    std::string fed, taken, in_buffer;

    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xF0) {
            std::string piece = in.run(op % 97);
            reader.feed(piece.data(), (long)piece.size());
            fed += piece;
        } else if (op == 0xF0) {
            mode = ISTREAM_READ_BLOCK;
            reader.mode(mode, block);
        } else if (op == 0xF1) {
            mode = ISTREAM_READ_BYTE;
            reader.mode(mode, 0);
        } else if (op == 0xF2) {
            mode = ISTREAM_READ_LINE;
            reader.mode(mode, delimiter);
        }
        for (int form = op % 3;; form = (form + 1) % 3) {
            std::string item;
            long n;
            if (form == 0) {
                bool reset = (op & 8) != 0;
                if (reset) in_buffer.clear();
                size_t before = buffer.tail_offset();
                n = reader.read(buffer, reset);
                if (n < 0) break;
                FUZZ_CHECK(buffer.tail_offset() == (reset ? 0 : before) + (size_t)n);
                FUZZ_CHECK(buffer.tail_offset() <= buffer.capacity());
                item.assign(reinterpret_cast<const char*>(buffer.tail()) - n, (size_t)n);
                in_buffer += item;
                FUZZ_CHECK(std::string(reinterpret_cast<const char*>(buffer.head()), buffer.size()) == in_buffer);
            } else if (form == 1) {
                n = reader.read(item);
                if (n < 0) break;
                FUZZ_CHECK(item.size() == (size_t)n);
            } else {
                long need = reader.read(nullptr, 0);
                if (need < 0) break;
                std::vector<char> small((size_t)need + 1);
                if (need > 1) FUZZ_CHECK(reader.read(small.data(), need - 1) == -2);
                n = reader.read(small.data(), need);
                FUZZ_CHECK(n == need);
                item.assign(small.data(), (size_t)n);
            }
            FUZZ_CHECK(n > 0);
            if (mode == ISTREAM_READ_LINE) FUZZ_CHECK((unsigned char)item.back() == delimiter);
            else if (mode == ISTREAM_READ_BLOCK) FUZZ_CHECK(n == block);
            else FUZZ_CHECK(n == 1);
            taken += item;
            FUZZ_CHECK(fed.compare(0, taken.size(), taken) == 0);
        }
    }
    return 0;
}
