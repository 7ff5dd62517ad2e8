// The platform layer's ByteCursor over a buffer of fuzzed size and offset,
// either byte order, with a script of gets, puts and advances of every
// width. The cursor's memory is an allocation of exactly offset + length
// bytes, so a read or write past its end is caught. Checks: an operation
// succeeds exactly when enough bytes remain, moves the position by its
// width and nothing else does; a failed put writes nothing; a get reads
// what a model of the memory holds in the cursor's byte order; a cursor of
// negative length does nothing.
#include <cstring>
#include <memory>
#include <vector>

#include "session/base/core_platform.h"
#include "fuzz/fuzz_input.h"

namespace {

uint64_t readModel(const std::vector<uint8_t>& m, size_t at, int width, bool big)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        const uint8_t byte = m[at + static_cast<size_t>(i)];
        v |= static_cast<uint64_t>(byte) << (8 * (big ? width - 1 - i : i));
    }
    return v;
}

void writeModel(std::vector<uint8_t>& m, size_t at, int width, bool big, uint64_t v)
{
    for (int i = 0; i < width; ++i)
        m[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (big ? width - 1 - i : i)));
}

int get(ByteCursor* c, int width, uint64_t* value)
{
    int r = 0;
    switch (width) {
    case 1: {
        uint8_t v = 0;
        r = ByteCursorGet8(c, &v);
        *value = v;
        break;
    }
    case 2: {
        uint16_t v = 0;
        r = ByteCursorGet16(c, &v);
        *value = v;
        break;
    }
    case 4: {
        uint32_t v = 0;
        r = ByteCursorGet32(c, &v);
        *value = v;
        break;
    }
    default: {
        uint64_t v = 0;
        r = ByteCursorGet64(c, &v);
        *value = v;
        break;
    }
    }
    return r;
}

int put(ByteCursor* c, int width, uint64_t value)
{
    switch (width) {
    case 1:
        return ByteCursorPut8(c, static_cast<uint8_t>(value));
    case 2:
        return ByteCursorPut16(c, static_cast<uint16_t>(value));
    case 4:
        return ByteCursorPut32(c, static_cast<uint32_t>(value));
    default:
        return ByteCursorPut64(c, value);
    }
}

}  // namespace

// Input: offset (u8), length (u16 % 600; bit 15 makes the cursor's length
// negative), byte order (u8: odd big-endian), initial bytes fill the
// memory, then ops: bits 0-1 width 1/2/4/8, bits 2-3 get / put (a value of
// that width follows) / advance by a u16 taken as signed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    const int offset = in.u8() % 32;
    const uint16_t lengthWord = in.u16();
    const int length = lengthWord % 600;
    const bool negative = (lengthWord & 0x8000) != 0;
    const bool big = (in.u8() & 1) != 0;

    const size_t total = static_cast<size_t>(offset + length);
    std::unique_ptr<uint8_t[]> memory(new uint8_t[total + (total == 0 ? 1 : 0)]);
    std::vector<uint8_t> model(total);
    for (size_t i = 0; i < total; ++i) model[i] = memory[i] = in.u8();

    ByteCursor cursor;
    const int cursorLength = negative ? -1 - length : length;
    ByteCursorInit(&cursor, memory.get(), offset, cursorLength, big ? BYTE_ORDER_BIG : BYTE_ORDER_LITTLE);
    FUZZ_CHECK(cursor.buffer == memory.get() + offset && cursor.length == cursorLength && cursor.position == 0);

    while (!in.empty()) {
        const uint8_t op = in.u8();
        const int width = 1 << (op & 3);
        const int kind = (op >> 2) % 3;
        const int position = cursor.position;
        const int left = cursorLength - position;
        if (kind == 0) {
            uint64_t value = 0;
            const int r = get(&cursor, width, &value);
            FUZZ_CHECK(r == (left >= width ? 1 : 0));
            if (r) FUZZ_CHECK(value == readModel(model, static_cast<size_t>(offset + position), width, big));
            FUZZ_CHECK(cursor.position == position + (r ? width : 0));
        } else if (kind == 1) {
            uint64_t value = 0;
            for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(in.u8()) << (8 * i);
            const int r = put(&cursor, width, value);
            FUZZ_CHECK(r == (left >= width ? 1 : 0));
            if (r) writeModel(model, static_cast<size_t>(offset + position), width, big, value);
            FUZZ_CHECK(cursor.position == position + (r ? width : 0));
            FUZZ_CHECK(total == 0 || std::memcmp(memory.get(), model.data(), total) == 0);
        } else {
            const int n = static_cast<int16_t>(in.u16());
            const int r = ByteCursorAdvance(&cursor, n);
            FUZZ_CHECK(r == (n >= 0 && left >= n ? 1 : 0));
            FUZZ_CHECK(cursor.position == position + (r ? n : 0));
        }
        FUZZ_CHECK(cursor.position >= 0 && (negative ? cursor.position == 0 : cursor.position <= length));
    }
    return 0;
}
