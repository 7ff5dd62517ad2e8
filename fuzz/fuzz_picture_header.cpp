// Picture headers (PictureHeaderRead) of any bytes, in a heap block of
// exactly their size. Checks: a header read gives a format whose signature
// starts the bytes and a size of at least one pixel a side; a PNG's size is
// the one its header chunk holds, and its chunks end with an end chunk within
// the bytes; the same bytes read the same again.
#include <cstring>
#include <string>

#include "state/host_files/picture_header.h"
#include "fuzz/fuzz_input.h"

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool Starts(const uint8_t* data, size_t size, const char* magic, size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// Whether a PNG's chunks, walked from the signature on, reach an end chunk
// that lies whole within the bytes.
bool PngChunksEnd(const uint8_t* data, size_t size)
{
    for (size_t at = 8; size >= at + 12;) {
        const uint64_t length = Be32(data + at);
        if (length > 0x7FFFFFFF || size - at - 12 < length) return false;
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PictureHeader header;
    std::string why;
    const bool read = PictureHeaderRead(data, size, &header, &why);
    if (!read) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(header.width >= 1 && header.height >= 1);
    switch (header.format) {
    case PictureFormat::kPng:
        FUZZ_CHECK(Starts(data, size, "\x89PNG\r\n\x1a\n", 8) && size >= 24);
        FUZZ_CHECK(header.width == Be32(data + 16) && header.height == Be32(data + 20));
        FUZZ_CHECK(PngChunksEnd(data, size));
        break;
    case PictureFormat::kBmp:
        FUZZ_CHECK(Starts(data, size, "BM", 2));
        break;
    case PictureFormat::kGif:
        FUZZ_CHECK(Starts(data, size, "GIF87a", 6) || Starts(data, size, "GIF89a", 6));
        break;
    case PictureFormat::kJpeg:
        FUZZ_CHECK(Starts(data, size, "\xFF\xD8\xFF", 3));
        break;
    case PictureFormat::kIco:
        FUZZ_CHECK(Starts(data, size, "\0\0\1\0", 4));
        break;
    case PictureFormat::kCur:
        FUZZ_CHECK(Starts(data, size, "\0\0\2\0", 4));
        break;
    case PictureFormat::kUnknown:
        FUZZ_CHECK(false);
        break;
    }
    PictureHeader again;
    FUZZ_CHECK(PictureHeaderRead(data, size, &again, nullptr) && again.format == header.format &&
               again.width == header.width && again.height == header.height);
    return 0;
}
