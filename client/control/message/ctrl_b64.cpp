/*
 * Encodes bytes as Base64 text whose 63rd digit is '-', and decodes such text back to bytes.
 * Encoding packs each three bytes into a 24-bit value and emits four six-bit digits from
 * kAlphabet. Decoding maps each character back through value_of, unpacks every four digits into
 * three bytes and stops at the first character value_of rejects.
 */
#include "control/message/ctrl_b64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

// The inverse of kAlphabet: a digit's index, or -1 for '=', '/' and anything else, which ends
// decoding.
int value_of(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '-') return 63;
    return -1;
}

}  // namespace

std::string b64_encode(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    // Four characters for every started group of three bytes, e.g. 4 bytes reserve (6 / 3) * 4 =
    // 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (length - i == 1) {
        // One byte left: its 8 bits plus four zero bits fill two digits, e.g. 0xFF gives digits 63
        // and 48, so "-w==".
        uint32_t v = uint32_t(p[i]) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (length - i == 2) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string b64_decode(const char* text)
{
    std::string out;
    if (text == nullptr) return out;
    uint32_t group = 0;
    int count = 0;
    for (const char* c = text; *c != '\0'; c++) {
        int v = value_of(*c);
        if (v < 0) break;  // '=' or a character outside the alphabet
        group = group << 6 | uint32_t(v);
        if (++count == 4) {
            out += char(group >> 16);
            out += char(group >> 8);
            out += char(group);
            group = 0;
            count = 0;
        }
    }
    // Leftover digits carry 12 or 18 bits, of which the top 8 or 16 are data, e.g. "-w" gives
    // group 0xFF0 and 0xFF0 >> 4 = 0xFF; a single leftover digit holds under 8 bits and is
    // dropped.
    if (count == 2) {
        out += char(group >> 4);
    } else if (count == 3) {
        out += char(group >> 10);
        out += char(group >> 2);
    }
    return out;
}
