// Host messages of the file bridge as a game host sends them, built at the
// offsets of the wire layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fbmsg {

using Bytes = std::vector<uint8_t>;

inline void PutText(Bytes* m, size_t offset, const std::string& text)
{
    std::memcpy(m->data() + offset, text.data(), text.size());
}

// Host message 20: state, declared data length, file name (7), account
// (103), folder flags (200, big-endian), data (231). `declared` < 0 uses
// the data's own length.
inline Bytes Export(uint8_t state, const std::string& name, const std::string& account, uint32_t flags,
                    const std::string& data = "", int declared = -1)
{
    Bytes m(231 + data.size(), 0);
    uint16_t size = uint16_t(m.size());
    m[0] = uint8_t(size >> 8);
    m[1] = uint8_t(size);
    m[2] = 20;
    m[4] = state;
    uint16_t length = uint16_t(declared < 0 ? int(data.size()) : declared);
    m[5] = uint8_t(length);
    m[6] = uint8_t(length >> 8);
    PutText(&m, 7, name.substr(0, 95));
    PutText(&m, 103, account.substr(0, 96));
    m[200] = uint8_t(flags >> 24);
    m[201] = uint8_t(flags >> 16);
    m[202] = uint8_t(flags >> 8);
    m[203] = uint8_t(flags);
    PutText(&m, 231, data);
    return m;
}

// Host messages 30 and 34 (721 bytes): port text (7), remote path (19),
// folder text (209, GB 18030).
inline Bytes Picture(uint8_t type, const std::string& port, const std::string& remote, const std::string& folder)
{
    Bytes m(721, 0);
    m[0] = uint8_t(721 >> 8);
    m[1] = uint8_t(721 & 0xFF);
    m[2] = type;
    PutText(&m, 7, port.substr(0, 11));
    PutText(&m, 19, remote.substr(0, 189));
    PutText(&m, 209, folder.substr(0, 511));
    return m;
}

// Standard Base64 (with '/'), for the type-34 remote path.
inline std::string StandardBase64(const std::string& bytes)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < bytes.size() ? k[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
    }
    return out;
}

inline std::string Hex(const Bytes& b)
{
    static const char* k = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += k[c >> 4];
        s += k[c & 15];
    }
    return s;
}

}  // namespace fbmsg
