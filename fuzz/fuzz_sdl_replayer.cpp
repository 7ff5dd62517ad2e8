// Input replayer's record reader: any bytes through sdl_replayer_callback
// with the recording input poster. A record shorter than its kind's fields
// posts nothing; a whole one posts at most one event; no read past the
// bytes received.
#include <cstring>
#include <memory>

#include "hostside/sdl_replayer.h"
#include "fuzz/fuzz_input.h"
#include "inputposter/input_poster_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool installed = [] {
        InputPosterFake::instance().install();
        const sdl_replayer_rect crop = {3, 4, 100, 100};
        sdl_replayer_init(&crop);
        return true;
    }();
    (void)installed;
    // An exact copy, so a read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) memcpy(exact.get(), data, size);
    sdl_replayer_callback(exact.get(), int(size));
    const auto posted = InputPosterFake::instance().take();
    FUZZ_CHECK(posted.size() <= 1);
    if (size < 4 || size < sdl_replayer_record_size(data[2])) FUZZ_CHECK(posted.empty());
    return 0;
}
