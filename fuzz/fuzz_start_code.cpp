// The connection's small readers: the application version text
// (parseAppVersion), start codes (findStartCode, isFourByteStartCode) and
// parameter-set classes (classifyParameterSet) of a video payload. The first
// byte picks the reader; the rest is its input, the payload readers getting
// a buffer of exactly the payload's size. Checks:
//  - a version is refused exactly when its first 127 characters hold fewer
//    than three dots; a parsed version, written back as four numbers,
//    parses to the same numbers;
//  - a start code found lies at the offset, within the buffer, and is
//    00 00 01 or 00 00 00 01; one that is there is found;
//  - a parameter set's class comes only after a 4-byte start code.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/connection.h"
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
