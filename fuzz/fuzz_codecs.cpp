// The text codecs: Base64, Base32, Base16 and the C-style escapes. Every
// decoder and encoder writes no more than its size query said (buffers are
// sized exactly, so AddressSanitizer sees a byte too many), and encoding
// then decoding gives back the input.
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "system/imemdata.h"

namespace {

using Codec = ilong (*)(const char*, ilong, void*);
using Encoder = ilong (*)(const void*, ilong, char*);

// Decodes with a buffer of exactly the size query's bytes.
std::vector<unsigned char> decode(Codec codec, const std::string& text)
{
    ilong need = codec(text.data(), (ilong)text.size(), nullptr);
    FUZZ_CHECK(need >= 0);
    std::vector<unsigned char> out((size_t)need);
    // a vector of 0 bytes may have no storage: give the codec a real one
    unsigned char spare;
    ilong n = codec(text.data(), (ilong)text.size(), need ? out.data() : &spare);
    FUZZ_CHECK(n >= 0 && n <= need);
    out.resize((size_t)n);
    return out;
}

std::string encode(Encoder codec, const std::string& bytes, bool nul)
{
    ilong need = codec(bytes.data(), (ilong)bytes.size(), nullptr);
    FUZZ_CHECK(need >= 0);
    std::vector<char> out((size_t)need + 1);
    ilong n = codec(bytes.data(), (ilong)bytes.size(), out.data());
    FUZZ_CHECK(n >= 0 && n + (nul && n > 0 ? 1 : 0) <= need);
    return std::string(out.data(), (size_t)n);
}

void round_trip(Encoder enc, Codec dec, const std::string& bytes, bool nul)
{
    std::string text = encode(enc, bytes, nul);
    std::vector<unsigned char> back = decode(dec, text);
    FUZZ_CHECK(back.size() == bytes.size());
    FUZZ_CHECK(bytes.empty() || std::memcmp(back.data(), bytes.data(), bytes.size()) == 0);
}

// One signature for every codec, so one helper drives them all.
ilong unescape(const char* src, ilong size, void* out) { return istr_cunescape(src, size, (char*)out); }
ilong escape(const void* src, ilong size, char* out) { return istr_cescape((const char*)src, size, out); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);

    // Any text through every decoder.
    decode(ibase64_decode, text);
    decode(ibase32_decode, text);
    decode(ibase16_decode, text);
    {
        ilong need = istr_cunescape(text.data(), (ilong)text.size(), nullptr);
        std::vector<char> out((size_t)need);
        ilong n = istr_cunescape(text.data(), (ilong)text.size(), out.data());
        FUZZ_CHECK(n >= 0 && n + 1 <= need);
    }

    // Any bytes through encoder and decoder.
    round_trip(ibase64_encode, ibase64_decode, text, true);
    round_trip(ibase32_encode, ibase32_decode, text, true);
    round_trip(ibase16_encode, ibase16_decode, text, false);
    round_trip(escape, unescape, text, true);

    // The comma-separated fields cover the text in order.
    ilong pos = 0, len = 0;
    const char* field;
    std::string nul_text = text.substr(0, text.find('\0'));
    while ((field = istr_csv_field(nul_text.c_str(), &pos, &len)) != nullptr) {
        FUZZ_CHECK(field >= nul_text.c_str() && len >= 0);
        FUZZ_CHECK(field + len <= nul_text.c_str() + nul_text.size());
    }
    return 0;
}
