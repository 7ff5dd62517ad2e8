#include "state/host_files/picture_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/pictext/pictext_loader.h"

namespace {

// Every read is checked against the bytes there are.
struct Bytes {
    const uint8_t* data;
    size_t size;

    bool has(size_t at, size_t count) const { return at <= size && count <= size - at; }
    bool le16(size_t at, uint32_t* v) const
    {
        if (!has(at, 2)) return false;
        *v = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
        return true;
    }
    bool le32(size_t at, uint32_t* v) const
    {
        if (!has(at, 4)) return false;
        *v = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
             uint32_t(data[at + 3]) << 24;
        return true;
    }
    bool be16(size_t at, uint32_t* v) const
    {
        if (!has(at, 2)) return false;
        *v = uint32_t(data[at]) << 8 | uint32_t(data[at + 1]);
        return true;
    }
    bool be32(size_t at, uint32_t* v) const
    {
        if (!has(at, 4)) return false;
        *v = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
             uint32_t(data[at + 3]);
        return true;
    }
    bool starts(size_t at, const char* magic, size_t count) const
    {
        return has(at, count) && std::memcmp(data + at, magic, count) == 0;
    }
};

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

bool Fail(std::string* why, const char* text)
{
    if (why) *why = text;
    return false;
}

// Every chunk from `at` to the end chunk. The decoder reads what each
// chunk's length claims, and its reader does not stop at the end of the
// bytes: a chunk past the end, or a file without its end chunk, held it
// for ever.
bool WalkPngChunks(const Bytes& b, size_t at, std::string* why)
{
    for (;;) {
        uint32_t length = 0;
        if (!b.be32(at, &length) || !b.has(at + 4, 4)) return Fail(why, "the PNG has no end chunk");
        // length, type, data, checksum
        if (length > 0x7FFFFFFFu || !b.has(at + 8, size_t(length) + 4))
            return Fail(why, "a PNG chunk runs past the end of the file");
        const bool end = b.starts(at + 4, "IEND", 4);
        at += 12 + size_t(length);
        if (end) return true;
    }
}

// The IHDR chunk that must follow the signature at `at`, then the rest of
// the chunks.
bool ReadPng(const Bytes& b, size_t at, int64_t* width, int64_t* height, std::string* why)
{
    uint32_t length = 0, w = 0, h = 0;
    if (!b.be32(at + 8, &length) || !b.starts(at + 12, "IHDR", 4) || !b.be32(at + 16, &w) || !b.be32(at + 20, &h))
        return Fail(why, "the PNG header is cut short");
    if (length != 13) return Fail(why, "the PNG header chunk is malformed");
    if (!WalkPngChunks(b, at + 8, why)) return false;
    *width = w;
    *height = h;
    return true;
}

// A bitmap information header at `at` (a BMP file's, or an icon entry's,
// whose height counts the mask too).
bool ReadDib(const Bytes& b, size_t at, bool iconEntry, int64_t* width, int64_t* height, std::string* why)
{
    uint32_t headerSize = 0;
    if (!b.le32(at, &headerSize)) return Fail(why, "the bitmap header is cut short");
    int64_t w = 0, h = 0;
    if (headerSize == 12) {
        uint32_t w16 = 0, h16 = 0;
        if (!b.le16(at + 4, &w16) || !b.le16(at + 6, &h16)) return Fail(why, "the bitmap header is cut short");
        w = w16;
        h = h16;
    } else if (headerSize >= 40) {
        uint32_t w32 = 0, h32 = 0;
        if (!b.le32(at + 4, &w32) || !b.le32(at + 8, &h32)) return Fail(why, "the bitmap header is cut short");
        // Signed: a negative height is a top-down picture.
        w = int32_t(w32);
        h = int32_t(h32);
        if (h < 0) h = -h;
    } else {
        return Fail(why, "the bitmap header has an unknown size");
    }
    if (iconEntry) h /= 2;
    *width = w;
    *height = h;
    return true;
}

bool ReadIcon(const Bytes& b, PictureHeader* out, std::string* why)
{
    uint32_t count = 0;
    if (!b.le16(4, &count) || count == 0) return Fail(why, "the icon directory is empty or cut short");
    if (!b.has(6, size_t(count) * 16)) return Fail(why, "the icon directory is cut short");
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = 6 + size_t(i) * 16;
        // A side of 0 in the directory means 256.
        const int64_t listedWidth = b.data[entry] == 0 ? 256 : b.data[entry];
        const int64_t listedHeight = b.data[entry + 1] == 0 ? 256 : b.data[entry + 1];
        uint32_t length = 0, offset = 0;
        b.le32(entry + 8, &length);
        b.le32(entry + 12, &offset);
        if (!b.has(offset, length) || length == 0) return Fail(why, "an icon entry lies outside the file");
        // The picture itself says what is decoded, whatever the directory says.
        const Bytes picture{b.data + offset, length};
        int64_t w = 0, h = 0;
        bool read = picture.starts(0, kPngSignature, 8) ? ReadPng(picture, 0, &w, &h, why)
                                                        : ReadDib(picture, 0, true, &w, &h, why);
        if (!read) return false;
        // The decoder takes the picture's own sides, 0 or negative too.
        if (w <= 0 || h <= 0) return Fail(why, "an icon entry's picture gives no size");
        out->width = std::max({out->width, listedWidth, w});
        out->height = std::max({out->height, listedHeight, h});
    }
    return true;
}

// Skips a run of GIF sub-blocks from `*at`; false when the run is cut short.
bool SkipGifBlocks(const Bytes& b, size_t* at)
{
    for (;;) {
        if (!b.has(*at, 1)) return false;
        const size_t length = b.data[*at];
        *at += 1;
        if (length == 0) return true;
        if (!b.has(*at, length)) return false;
        *at += length;
    }
}

bool ReadGif(const Bytes& b, PictureHeader* out, std::string* why)
{
    uint32_t w = 0, h = 0;
    if (!b.le16(6, &w) || !b.le16(8, &h) || !b.has(10, 3)) return Fail(why, "the GIF header is cut short");
    out->width = w;
    out->height = h;
    const auto colourTable = [](uint8_t packed) { return (packed & 0x80) ? size_t(3) << ((packed & 7) + 1) : 0; };
    size_t at = 13 + colourTable(b.data[10]);
    bool frame = false;
    // Every frame: the decoder may size its picture by any of them. A file
    // cut short is bounded by the frames it holds. A byte that begins no
    // block ends the walk here, while a decoder may skip it and find a
    // frame after it: such a file is refused.
    while (b.has(at, 1) && b.data[at] != 0x3B) {
        if (b.data[at] == 0x21) {
            at += 2;
            if (!SkipGifBlocks(b, &at)) break;
        } else if (b.data[at] == 0x2C) {
            uint32_t left = 0, top = 0, fw = 0, fh = 0;
            if (!b.le16(at + 1, &left) || !b.le16(at + 3, &top) || !b.le16(at + 5, &fw) || !b.le16(at + 7, &fh) ||
                !b.has(at + 9, 1))
                break;
            frame = true;
            out->width = std::max<int64_t>(out->width, int64_t(left) + fw);
            out->height = std::max<int64_t>(out->height, int64_t(top) + fh);
            at += 10 + colourTable(b.data[at + 9]) + 1;  // the descriptor, its colours, the code size
            if (!SkipGifBlocks(b, &at)) break;
        } else {
            return Fail(why, "the GIF holds a block of an unknown kind");
        }
    }
    if (!frame) return Fail(why, "the GIF holds no frame");
    return true;
}

bool ReadJpeg(const Bytes& b, PictureHeader* out, std::string* why)
{
    size_t at = 2;
    for (;;) {
        if (!b.has(at, 2) || b.data[at] != 0xFF) return Fail(why, "the JPEG has no frame header");
        while (b.has(at + 1, 1) && b.data[at + 1] == 0xFF) ++at;  // fill bytes
        if (!b.has(at + 1, 1)) return Fail(why, "the JPEG has no frame header");
        const uint8_t marker = b.data[at + 1];
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return Fail(why, "the JPEG has no frame header");
        uint32_t length = 0;
        if (!b.be16(at, &length) || length < 2) return Fail(why, "the JPEG has no frame header");
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            uint32_t h = 0, w = 0;
            if (!b.be16(at + 3, &h) || !b.be16(at + 5, &w)) return Fail(why, "the JPEG frame header is cut short");
            out->width = w;
            out->height = h;
            return true;
        }
        at += length;
    }
}

// The format's own decoder, from memory.
SDL_Surface* Decode(PictureFormat format, SDL_RWops* source)
{
    switch (format) {
    case PictureFormat::kPng:
        return Pictext().loadPng(source);
    case PictureFormat::kBmp:
        return Pictext().loadBmp(source);
    case PictureFormat::kGif:
        return Pictext().loadGif(source);
    case PictureFormat::kJpeg:
        return Pictext().loadJpg(source);
    case PictureFormat::kIco:
        return Pictext().loadIco(source);
    case PictureFormat::kCur:
        return Pictext().loadCur(source);
    case PictureFormat::kUnknown:
        break;
    }
    return nullptr;
}

}  // namespace

bool PictureHeaderRead(const uint8_t* data, size_t size, PictureHeader* header, std::string* why)
{
    PictureHeader out;
    const Bytes b{data, data != nullptr ? size : 0};
    bool read = false;
    if (b.starts(0, kPngSignature, 8)) {
        out.format = PictureFormat::kPng;
        read = ReadPng(b, 0, &out.width, &out.height, why);
    } else if (b.starts(0, "BM", 2)) {
        out.format = PictureFormat::kBmp;
        read = ReadDib(b, 14, false, &out.width, &out.height, why);
    } else if (b.starts(0, "GIF87a", 6) || b.starts(0, "GIF89a", 6)) {
        out.format = PictureFormat::kGif;
        read = ReadGif(b, &out, why);
    } else if (b.starts(0, "\xFF\xD8\xFF", 3)) {
        out.format = PictureFormat::kJpeg;
        read = ReadJpeg(b, &out, why);
    } else if (b.starts(0, "\0\0\1\0", 4) || b.starts(0, "\0\0\2\0", 4)) {
        out.format = b.data[2] == 1 ? PictureFormat::kIco : PictureFormat::kCur;
        read = ReadIcon(b, &out, why);
    } else {
        return Fail(why, "not a PNG, BMP, GIF, JPEG, icon or cursor file");
    }
    if (!read) return false;
    if (out.width <= 0 || out.height <= 0) return Fail(why, "the header gives no size");
    if (header) *header = out;
    return true;
}

const char* PictureFormatName(PictureFormat format)
{
    switch (format) {
    case PictureFormat::kPng:
        return "PNG";
    case PictureFormat::kBmp:
        return "BMP";
    case PictureFormat::kGif:
        return "GIF";
    case PictureFormat::kJpeg:
        return "JPEG";
    case PictureFormat::kIco:
        return "icon";
    case PictureFormat::kCur:
        return "cursor";
    case PictureFormat::kUnknown:
        break;
    }
    return "unknown";
}

SDL_Surface* PictureDecodeBounded(const uint8_t* data, size_t size, const PictureLimits& limits, std::string* why)
{
    if (size > limits.maxFileBytes) {
        if (why) *why = "the file is larger than " + std::to_string(limits.maxFileBytes) + " bytes";
        return nullptr;
    }
    PictureHeader header;
    if (!PictureHeaderRead(data, size, &header, why)) return nullptr;
    if ((limits.formats & PictureFormatBit(header.format)) == 0) {
        if (why) *why = std::string("a ") + PictureFormatName(header.format) + " file is not taken here";
        return nullptr;
    }
    if (header.width > limits.maxSide || header.height > limits.maxSide) {
        if (why)
            *why = std::to_string(header.width) + "x" + std::to_string(header.height) + " is larger than " +
                   std::to_string(limits.maxSide) + " pixels a side";
        return nullptr;
    }
    SDL_RWops* source = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (source == nullptr) {
        Fail(why, "no memory reader");
        return nullptr;
    }
    SDL_Surface* surface = Decode(header.format, source);
    SDL_RWclose(source);
    if (surface == nullptr && why) *why = std::string("it does not decode: ") + SDL_GetError();
    return surface;
}

SDL_Surface* PictureLoadBounded(const std::string& path, const PictureLimits& limits, std::string* why)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        if (why) why->clear();
        return nullptr;
    }
    // Read in pieces up to one byte past the limit, which tells a file past
    // it: a buffer of the limit's size for every small picture would cost
    // more than the picture.
    constexpr size_t kPiece = 64u << 10;
    std::vector<uint8_t> bytes;
    for (;;) {
        const size_t at = bytes.size();
        const size_t want = std::min(kPiece, limits.maxFileBytes + 1 - at);
        bytes.resize(at + want);
        const size_t got = std::fread(bytes.data() + at, 1, want, file.get());
        bytes.resize(at + got);
        if (bytes.size() > limits.maxFileBytes) {
            if (why) *why = "the file is larger than " + std::to_string(limits.maxFileBytes) + " bytes";
            return nullptr;
        }
        if (got < want) break;
    }
    return PictureDecodeBounded(bytes.data(), bytes.size(), limits, why);
}
