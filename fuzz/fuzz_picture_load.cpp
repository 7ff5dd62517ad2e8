// Cursor files a host writes, through the check and the real decoder as the
// client loads them: PictureDecodeBounded over the bytes with the cursor's
// limits, SDL_image reached through the picture and text module. Checks: a
// refusal says why; a picture decoded passed the header check, is of a
// format a cursor takes, and no larger than its header said (so within the
// limit); the same bytes decode the same again.
#include <SDL.h>

#include <string>

#include "state/host_files/picture_header.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = SDL_Init(0) == 0;
    FUZZ_CHECK(ready);
    // As the event handler's: 512 pixels a side, what one cursor file holds.
    const PictureLimits limits = {512, 4u << 20, kCursorPictureFormats};
    std::string why;
    SDL_Surface* surface = PictureDecodeBounded(data, size, limits, &why);
    if (surface == nullptr) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    PictureHeader header;
    FUZZ_CHECK(PictureHeaderRead(data, size, &header, nullptr));
    FUZZ_CHECK((limits.formats & PictureFormatBit(header.format)) != 0);
    FUZZ_CHECK(surface->w >= 1 && surface->h >= 1);
    FUZZ_CHECK(surface->w <= header.width && surface->h <= header.height);
    const int w = surface->w, h = surface->h;
    SDL_FreeSurface(surface);
    surface = PictureDecodeBounded(data, size, limits, &why);
    FUZZ_CHECK(surface != nullptr && surface->w == w && surface->h == h);
    SDL_FreeSurface(surface);
    return 0;
}
