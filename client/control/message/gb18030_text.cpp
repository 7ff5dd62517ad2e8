/*
 * Converts GB 18030 bytes to UTF-8 through iconv with a fresh descriptor on each call, giving
 * nothing on null input, a missing converter or bytes that fail to convert.
 */
#include "control/message/gb18030_text.h"

#include <iconv.h>

std::optional<std::string> CrossGbkToUtf8(const char* gb18030, size_t length)
{
    if (gb18030 == nullptr) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes per input byte; running out makes iconv fail, so the result is nothing.
    std::string out(length * 4 + 4, '\0');
    char* in = const_cast<char*>(gb18030);
    size_t inLeft = length;
    char* dst = &out[0];
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}
