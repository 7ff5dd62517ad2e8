// The stream's first unit as the media player takes it: probed by the real
// FFmpeg through the codec module (VideoParser), its claimed frame rate
// read (FrameRateOf) and turned into the take policy's backlog marks
// (TakePolicy::limitsFor), then decoded by a software decoder opened for
// the probed stream, as the video thread does. Checks:
//  - the rate taken is unknown (0) or one a display shows
//    (1..kMaxStreamFps), whatever the stream claims;
//  - the marks shed a backlog within the video ring: behind at 2 units at
//    least, shed at twice that at least and within the ring;
//  - a decoded picture comes exactly with a positive answer and has a size.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "media/decoders/video_decoder.h"
#include "media/frame_rate.h"
#include "media/media_player.h"
#include "media/take_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VideoParser parser;
    if (parser.parse(data, size) != 0) return 0;
    AVFormatContext* stream = parser.formatContext();
    FUZZ_CHECK(stream != nullptr && stream->nb_streams >= 1);

    const int fps = FrameRateOf(stream->streams[0]->r_frame_rate);
    FUZZ_CHECK(fps >= 0 && fps <= kMaxStreamFps);
    const TakeLimits limits = TakePolicy::limitsFor(fps);
    FUZZ_CHECK(limits.behindUnits >= 2);
    FUZZ_CHECK(limits.backlogLimitUnits >= 2 * limits.behindUnits);
    FUZZ_CHECK(limits.backlogLimitUnits < MediaPlayer::kVideoRingSize);

    VideoDecoder decoder;
    if (decoder.init(stream, false) != 0) return 0;
    std::shared_ptr<uint8_t> unit = AllocDecoderInput(size);
    FUZZ_CHECK(unit != nullptr);
    if (size > 0) std::memcpy(unit.get(), data, size);
    AVFramePtr picture;
    const int ret = decoder.decode(unit.get(), size, picture);
    FUZZ_CHECK((ret > 0) == (picture != nullptr));
    if (picture) FUZZ_CHECK(picture->width > 0 && picture->height > 0);
    return 0;
}
