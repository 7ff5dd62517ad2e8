// The connection's small readers: the application version text
// (parseAppVersion), start codes (findStartCode, isFourByteStartCode),
// parameter-set classes (classifyParameterSet) and key units
// (startsKeyUnit) of a video payload. The first
// byte picks the reader; the rest is its input, the payload readers getting
// a buffer of exactly the payload's size. Checks:
//  - a version is refused exactly when its first 127 characters hold fewer
//    than three dots; a parsed version, written back as four numbers,
//    parses to the same numbers;
//  - a start code found lies at the offset, within the buffer, and is
//    00 00 01 or 00 00 00 01; one that is there is found;
//  - a parameter set's class comes only after a 4-byte start code;
//  - a key unit is one whose NAL header after the start code, read as
//    H.264 (one byte) and as HEVC (two), has a key type of either codec.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "session/connection.h"
#include "fuzz/fuzz_input.h"

namespace {

void version(fuzz::Input& in)
{
    const std::string text = in.rest();
    const std::string kept = text.substr(0, std::min(std::strlen(text.c_str()), static_cast<size_t>(127)));
    int parts[4] = {-7, -7, -7, -7};
    const int r = parseAppVersion(text.c_str(), parts);
    size_t dots = 0;
    for (char ch : kept) dots += ch == '.';
    FUZZ_CHECK(r == (dots >= 3 ? 0 : -1));
    if (r != 0) return;
    char again[64];
    std::snprintf(again, sizeof again, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    int back[4] = {};
    FUZZ_CHECK(parseAppVersion(again, back) == 0);
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(back[i] == parts[i]);
}

bool codeAt(const uint8_t* b, int left, int size)
{
    if (size == 3) return left >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1;
    return left >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// The key-unit rule in arithmetic of its own: the header's fields by
// division and remainder.
bool keyUnitModel(const uint8_t* b, int length)
{
    const int at = codeAt(b, length, 3) ? 3 : (codeAt(b, length, 4) ? 4 : -1);
    if (at < 0 || length <= at || b[at] >= 128) return false;
    const unsigned header = b[at];
    const unsigned avcType = header % 32, avcLevel = header / 32;
    if (avcLevel != 0 && (avcType == 5 || avcType == 7)) return true;
    if (length < at + 2) return false;
    const unsigned layer = (header % 2) * 32 + b[at + 1] / 8, temporalPlusOne = b[at + 1] % 8;
    const unsigned hevcType = header / 2;
    return layer == 0 && temporalPlusOne != 0 &&
           (hevcType == 32 || hevcType == 33 || (hevcType >= 16 && hevcType <= 21));
}

void payload(fuzz::Input& in)
{
    const uint16_t offsetSeed = in.u16();
    const std::string bytes = in.rest();
    const int length = static_cast<int>(bytes.size());
    // An allocation of exactly the payload: a read past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    const uint8_t* b = buffer.get();

    const int offset = offsetSeed % (length + 1);
    StartCode code;
    code.position = -1;
    code.size = -1;
    const bool found = findStartCode(b, offset, length, &code);
    const int left = length - offset;
    const bool three = codeAt(b + offset, left, 3), four = codeAt(b + offset, left, 4);
    FUZZ_CHECK(found == (three || four));
    if (found) {
        FUZZ_CHECK(code.position == offset);
        FUZZ_CHECK((code.size == 3 && three) || (code.size == 4 && four));
        FUZZ_CHECK(code.position + code.size <= length);
        FUZZ_CHECK(isFourByteStartCode(&code, b) == (code.size == 4));
    }

    const int cls = classifyParameterSet(b, length);
    FUZZ_CHECK(cls >= 0 && cls <= 3);
    if (cls != 0) FUZZ_CHECK(length >= 5 && codeAt(b, length, 4));

    FUZZ_CHECK(startsKeyUnit(b, bytes.size()) == keyUnitModel(b, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    if (in.u8() & 1) payload(in);
    else version(in);
    return 0;
}
