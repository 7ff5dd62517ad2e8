// The streaming core's small readers: the start-code search
// (qx_find_startcode) over a payload and qx_atoi over a text. The first
// byte picks the reader. Checks: a start code found lies within the bytes,
// begins before the last four and is 00 00 01 or 00 00 00 01 as its size
// says, and no earlier one was missed; qx_atoi reads no more than 63 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "qxcore/qx_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] & 1) {
        const std::string text(bytes.begin(), bytes.end());
        const long whole = qx_atoi(text.c_str());
        const long cut = qx_atoi(text.substr(0, 63).c_str());
        FUZZ_CHECK(whole == cut);
        return 0;
    }
    const uint8_t* begin = bytes.data();
    const uint8_t* end = begin + bytes.size();
    int codeSize = 0;
    const uint8_t* p = qx_find_startcode(begin, end, &codeSize);
    const size_t limit = bytes.size() >= 5 ? bytes.size() - 4 : 0;
    size_t first = limit;
    for (size_t i = 0; i < limit; ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && (bytes[i + 2] == 1 || (bytes[i + 2] == 0 && bytes[i + 3] == 1))) {
            first = i;
            break;
        }
    if (p == nullptr) {
        FUZZ_CHECK(first == limit);
        return 0;
    }
    const size_t at = static_cast<size_t>(p - begin);
    FUZZ_CHECK(at == first);
    static const uint8_t four[] = {0, 0, 0, 1}, three[] = {0, 0, 1};
    FUZZ_CHECK(codeSize == 4 ? std::memcmp(p, four, 4) == 0 : codeSize == 3 && std::memcmp(p, three, 3) == 0);
    return 0;
}
