/*
 * Puts FFmpeg's stream probing and video decoding behind the codec module's record. VideoParser
 * makes its probe at the first parse and keeps it until destruction. The stream it exposes is what
 * VideoDecoder::init opens. VideoDecoder remembers that stream so that reset can reopen it with
 * another hardware choice. It hands out each picture in a shared pointer whose deleter returns the
 * picture to the module.
 */
#include "media/decoders/video_decoder.h"

#include <cstring>
#include <new>
#include <thread>

#include "modules/codec/codec_loader.h"
#include "hwdecode/hw_decode.h"
#include "system/cxlog.h"

AVFramePtr MakeFramePtr(AVFrame* frame)
{
    // A picture exists only once the codec module is loaded.
    return AVFramePtr(frame, [](AVFrame* f) {
        if (const CodecFunctions* codec = CodecFunctionsLoad()) codec->pictureFree(f);
    });
}

const char* VideoCodecName(int codecId)
{
    const CodecFunctions* codec = CodecFunctionsLoad();
    return codec ? codec->codecName(codecId) : "unknown";
}

std::shared_ptr<uint8_t> AllocDecoderInput(size_t length)
{
    // Only the padding is zeroed; the first length bytes are left for the caller to fill.
    std::shared_ptr<uint8_t> input(new (std::nothrow) uint8_t[length + kDecoderInputPadding],
                                   std::default_delete<uint8_t[]>());
    if (input) std::memset(input.get() + length, 0, kDecoderInputPadding);
    return input;
}

VideoParser::~VideoParser()
{
    // codec_ is set whenever probe_ is, since both are made at the first parse.
    if (probe_) codec_->probeDelete(probe_);
}

int VideoParser::parse(const uint8_t* data, size_t size)
{
    if (!probe_) {
        // The module's loader said why when it did not load.
        codec_ = CodecFunctionsLoad();
        if (!codec_) return -1;
        probe_ = codec_->probeNew();
        if (!probe_) return -1;
    }
    return codec_->probeParse(probe_, data, size);
}

AVFormatContext* VideoParser::formatContext() const { return probe_ ? codec_->probeStream(probe_) : nullptr; }

// For example, 2 cores give 2 threads and 8 cores give 4.
int VideoDecoder::softwareThreads(unsigned cores)
{
    // One thread per core, at most four; four when the count is unknown (0).
    // More threads than cores only add switching to every slice.
    return (cores >= 1 && cores <= 4) ? static_cast<int>(cores) : 4;
}

int VideoDecoder::init(AVFormatContext* stream, bool hardware)
{
    // An open decoder is never replaced here, which is why reset closes before it calls init.
    if (opened()) return -1;
    if (!stream || stream->nb_streams < 1) {
        CXLogError("[Video Decoder] video format context is null.\n");
        return -1;
    }
    // stream_ is kept even when opening fails below, so a later reset tries the same stream again.
    stream_ = stream;
    codec_ = CodecFunctionsLoad();
    if (!codec_) return -1;
    CodecVideoSettings settings;
    settings.hardware = hardware;
    settings.deviceName = HwDecodeDeviceName();
    settings.hardwarePixelFormat = HwDecodePixelFormat();
    settings.softwareThreads = softwareThreads(std::thread::hardware_concurrency());
    video_ = codec_->videoOpen(stream, &settings);
    if (!video_) return -1;
    hardware_ = hardware;
    return 0;
}

int VideoDecoder::decode(const uint8_t* data, size_t size, AVFramePtr& out, int64_t pts)
{
    // out is cleared first, so after an error or a call without a picture the caller holds no
    // picture from an earlier call.
    out.reset();
    if (!opened()) return -1;
    AVFrame* picture = nullptr;
    const int ret = codec_->videoDecode(video_, data, size, pts, &picture);
    if (picture) out = MakeFramePtr(picture);
    return ret;
}

void VideoDecoder::close()
{
    if (video_) codec_->videoClose(video_);
    video_ = nullptr;
}

int VideoDecoder::reset(bool hardware)
{
    close();
    // Reopens on the stream of the last init. Before any init, stream_ is null and init refuses
    // it.
    return init(stream_, hardware);
}
