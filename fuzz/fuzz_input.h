// Reads a fuzzer's input as a sequence of small values and byte runs, so
// one input can drive a whole session of calls. Past the end every read
// gives zeros or an empty run: targets never index outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}

    bool empty() const { return _pos >= _size; }
    size_t left() const { return _size - _pos; }

    uint8_t u8() { return _pos < _size ? _data[_pos++] : 0; }
    // Little-endian; the reads are sequenced (the operands of | are not).
    uint16_t u16()
    {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32()
    {
        const uint32_t low = u16();
        return low | (static_cast<uint32_t>(u16()) << 16);
    }

    // The next n bytes (fewer at the end); the pointer stays valid while the
    // input does.
    const uint8_t* take(size_t n, size_t* got)
    {
        if (n > left()) n = left();
        const uint8_t* p = _data + _pos;
        _pos += n;
        *got = n;
        return p;
    }
    // A run whose length comes first (one or two bytes).
    std::string run8() { return run(u8()); }
    std::string run16() { return run(u16()); }
    std::string run(size_t n)
    {
        size_t got = 0;
        const uint8_t* p = take(n, &got);
        return std::string(reinterpret_cast<const char*>(p), got);
    }
    std::string rest() { return run(left()); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

// A broken property: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)
