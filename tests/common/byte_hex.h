// Bytes as lowercase hex text and back, for comparing them with what an
// independent program prints.
#pragma once

#include <stddef.h>

#include <string>

#include "system/system.h"

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so the text is always twice
// the byte count.
inline std::string hex(const unsigned char* bytes, size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < size; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline std::string hex(const std::string& bytes)
{
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string hex(const System::ByteArray& b) { return hex(b.data(), (size_t)b.size()); }

inline System::ByteArray from_hex(const std::string& h)
{
    // An odd trailing digit is dropped: "abc" gives one byte, 0xab.
    System::ByteArray b((int)h.size() / 2);
    // Each pair is parsed as base 16.
    for (size_t i = 0; i < h.size() / 2; i++) b.data()[i] = (unsigned char)std::stoi(h.substr(2 * i, 2), nullptr, 16);
    return b;
}
