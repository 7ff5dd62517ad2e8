// Pictures the client decodes with SDL_image (cursor files, some of them
// written by the host, and the overlay's pictures) are checked before they
// are decoded: the decoder allocates what the header says, so one small
// file that claims 40000 pixels a side costs gigabytes, and a cursor that
// wide breaks the window system's cursor calls. The header is read here
// for the formats the client decodes (PNG with every chunk up to its end
// chunk, BMP, GIF with every block and frame, JPEG, icon and cursor files
// with every entry); the file is then decoded with that format's own
// decoder only (SDL_image's, through the picture and text module,
// modules/pictext/), so a file cannot pass as one format and be decoded as
// another. A file past its caller's limits (side, file size, the formats
// it takes) is refused in one line.
//
// Plain functions over the caller's bytes; any thread (the decoding itself
// is SDL's, which the callers run on the main thread).
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum class PictureFormat { kUnknown, kPng, kBmp, kGif, kJpeg, kIco, kCur };

struct PictureHeader {
    PictureFormat format = PictureFormat::kUnknown;
    // The largest picture the file can decode to: for icon and cursor files
    // the largest of their entries, for GIF the screen and every frame.
    int64_t width = 0;
    int64_t height = 0;
};

// Reads the format and size from a whole file's bytes. False, with `why`
// saying so, for a format not read here and for a header that is cut short
// or malformed (no size, a size of 0, an entry outside the file).
bool PictureHeaderRead(const uint8_t* data, size_t size, PictureHeader* header, std::string* why);

constexpr unsigned PictureFormatBit(PictureFormat format) { return 1u << static_cast<unsigned>(format); }
constexpr unsigned kPictureFormatsAll = ~0u;
// The formats a cursor needs, whose decoders read no more than the check
// walks (every PNG chunk, the bitmap headers, every icon entry). GIF and
// JPEG are not among them: SDL_image's GIF decoder skips bytes the check
// cannot know and crashed on a small file that passes it; a cursor file
// the host writes is never handed to them.
constexpr unsigned kCursorPictureFormats =
    PictureFormatBit(PictureFormat::kPng) | PictureFormatBit(PictureFormat::kBmp) |
    PictureFormatBit(PictureFormat::kIco) | PictureFormatBit(PictureFormat::kCur);

// "PNG", "BMP", "GIF", "JPEG", "icon", "cursor" or "unknown".
const char* PictureFormatName(PictureFormat format);

struct PictureLimits {
    int64_t maxSide;                        // pixels, each of width and height
    size_t maxFileBytes;                    // the whole file
    unsigned formats = kPictureFormatsAll;  // PictureFormatBit of each format taken
};

// Reads the file at `path`, checks its size and its header against
// `limits` and decodes it with its format's decoder. Null when the file
// does not open (`why` empty: a missing picture is no refusal), or is past
// a limit, not a format read here or taken by `limits`, or does not decode
// (`why` says which, in one line).
SDL_Surface* PictureLoadBounded(const std::string& path, const PictureLimits& limits, std::string* why);
// The same over a whole file's bytes already read.
SDL_Surface* PictureDecodeBounded(const uint8_t* data, size_t size, const PictureLimits& limits, std::string* why);
