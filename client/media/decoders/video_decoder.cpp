#include "media/decoders/video_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "hwdecode/hw_decode.h"
#include "system/cxlog.h"

namespace {
constexpr int kIoBufferSize = 1024000;

bool isParameterSet(uint8_t nal) { return nal == 0x40 || nal == 0x67; }
}  // namespace

AVFramePtr MakeFramePtr(AVFrame* frame)
{
    return AVFramePtr(frame, [](AVFrame* f) { av_frame_free(&f); });
}

std::shared_ptr<uint8_t> AllocDecoderInput(size_t length)
{
    std::shared_ptr<uint8_t> input(new (std::nothrow) uint8_t[length + kDecoderInputPadding],
                                   std::default_delete<uint8_t[]>());
    if (input) std::memset(input.get() + length, 0, kDecoderInputPadding);
    return input;
}

// Nothing of FFmpeg's is made before the first probe: the client loads
// FFmpeg after its window is up, and the player is made before that.
VideoParser::VideoParser() = default;

VideoParser::~VideoParser()
{
    if (opened_) avformat_close_input(&format_);
    if (format_) avformat_free_context(format_);
    if (io_ || ioBuffer_) freeIo();
}

void VideoParser::freeIo()
{
    // libavformat may have swapped the I/O buffer: free the one it holds now.
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        ioBuffer_ = nullptr;
    } else {
        av_freep(&ioBuffer_);
    }
}

bool VideoParser::resetIo()
{
    freeIo();
    ioBuffer_ = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!ioBuffer_) {
        CXLogError("[Video Parser] av_malloc() failed.\n");
        return false;
    }
    io_ = avio_alloc_context(ioBuffer_, kIoBufferSize, 0, this, &VideoParser::readPacket, nullptr, nullptr);
    if (!io_) {
        CXLogError("avio_alloc_context() failed.\n");
        av_freep(&ioBuffer_);
        return false;
    }
    io_->seekable = 0;
    return true;
}

int VideoParser::readPacket(void* opaque, uint8_t* buffer, int capacity)
{
    auto* self = static_cast<VideoParser*>(opaque);
    if (!self->pending_ || !self->data_) return AVERROR_EOF;
    self->pending_ = false;
    const uint8_t* d = self->data_;
    if (self->size_ >= 5) {
        CXLogInfo("[Video Parser] parser video frame data: %x %x %x %x %x ... \n", d[0], d[1], d[2], d[3], d[4]);
    }
    const int n = static_cast<int>(std::min<size_t>(self->size_, static_cast<size_t>(capacity)));
    std::memcpy(buffer, d, n);
    return n;
}

int VideoParser::parse(const uint8_t* data, size_t size)
{
    if (!data || size < 4 || !(isParameterSet(data[3]) || (size > 4 && isParameterSet(data[4])))) {
        CXLogError("[Video Parser] data invalid.\n");
        return -1;
    }
    parsed_ = false;
    data_ = data;
    size_ = size;
    pending_ = true;
    if (opened_) {
        avformat_close_input(&format_);
        opened_ = false;
    }
    if (!format_) format_ = avformat_alloc_context();
    if (!format_) {
        CXLogError("[Video Parser] avformat_alloc_context() failed.\n");
        return -1;
    }
    // A reader that probed before keeps position and end-of-file state:
    // start each later probe from a fresh one (the first makes it).
    if ((ioUsed_ || !io_) && !resetIo()) return -1;
    ioUsed_ = true;
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&format_, nullptr, nullptr, nullptr) < 0) {
        // The failed open freed the context.
        format_ = nullptr;
        CXLogError("avformat_open_input() failed.");
        return -1;
    }
    opened_ = true;
    if (avformat_find_stream_info(format_, nullptr) < 0 || format_->nb_streams < 1) {
        CXLogError("avformat_find_stream_info() failed.");
        return -1;
    }
    av_dump_format(format_, 0, "video stream info", 0);
    parsed_ = true;
    return 0;
}

int VideoDecoder::softwareThreads(unsigned cores)
{
    // One thread per core, at most four; four when the count is unknown (0).
    // More threads than cores only add switching to every slice.
    return (cores >= 1 && cores <= 4) ? static_cast<int>(cores) : 4;
}

enum AVPixelFormat VideoDecoder::getFormat(AVCodecContext*, const enum AVPixelFormat*) { return HwDecodePixelFormat(); }

int VideoDecoder::init(AVFormatContext* stream, bool hardware)
{
    if (opened_) return -1;
    if (!stream || stream->nb_streams < 1) {
        CXLogError("[Video Decoder] video format context is null.\n");
        return -1;
    }
    stream_ = stream;
    const AVCodecParameters* params = stream->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(params->codec_id);
    if (!codec) {
        CXLogError("[Video Decoder] video codec not found.");
        return -1;
    }
    AVHWDeviceType deviceType = AV_HWDEVICE_TYPE_NONE;
    int hwFormat = -1;
    if (hardware) {
        deviceType = av_hwdevice_find_type_by_name(HwDecodeDeviceName());
        if (deviceType == AV_HWDEVICE_TYPE_NONE) {
            CXLogError("[Video Decoder] Device type %s is not supported.", HwDecodeDeviceName());
            return -1;
        }
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) {
                CXLogError("[Video Decoder] Decoder %s does not support device type %s.\n", codec->name,
                           av_hwdevice_get_type_name(deviceType));
                return -1;
            }
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == deviceType) {
                hwFormat = config->pix_fmt;
                break;
            }
        }
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        CXLogError("[Video Decoder] avcodec_alloc_context3() failed.");
        return -1;
    }
    context->coded_width = params->width;
    context->coded_height = params->height;
    if (hardware) {
        avcodec_parameters_to_context(context, params);
        if (hwFormat == HwDecodePixelFormat()) {
            AVBufferRef* device = nullptr;
            if (av_hwdevice_ctx_create(&device, deviceType, nullptr, nullptr, 0) < 0) {
                CXLogError("Failed to create specified HW device.\n");
            } else {
                context->hw_device_ctx = av_buffer_ref(device);
                av_buffer_unref(&device);
            }
        }
        context->get_format = &VideoDecoder::getFormat;
        context->thread_count = 1;
    } else {
        context->width = params->width;
        context->height = params->height;
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = softwareThreads(std::thread::hardware_concurrency());
        hwFormat = -1;
    }
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    context->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        CXLogError("[Video Decoder] cannot open decoder.");
        avcodec_free_context(&context);
        return -1;
    }
    context_ = context;
    hwPixelFormat_ = hwFormat;
    CXLogInfo("[Video Decoder] video decoder support %s.", hardware ? av_hwdevice_get_type_name(deviceType) : "");
    opened_ = true;
    hardware_ = hardware;
    return 0;
}

int VideoDecoder::decode(const uint8_t* data, size_t size, AVFramePtr& out, int64_t pts)
{
    if (!opened_) return -1;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return AVERROR(ENOMEM);
    packet->data = const_cast<uint8_t*>(data);
    packet->size = static_cast<int>(size);
    packet->pts = pts;
    int ret = avcodec_send_packet(context_, packet);
    av_packet_free(&packet);
    char text[500];
    if (ret < 0) {
        av_strerror(ret, text, sizeof text);
        CXLogError("avcodec_send_packet failed, code:%d, info:%s", ret, text);
        out.reset();
        return ret;
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        out.reset();
        return AVERROR(ENOMEM);
    }
    ret = avcodec_receive_frame(context_, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
        av_frame_free(&frame);
        out.reset();
        return 0;
    }
    if (ret < 0) {
        av_frame_free(&frame);
        out.reset();
        av_strerror(ret, text, sizeof text);
        CXLogError("avcodec_receive_frame failed, code:%d, info:%s", ret, text);
        return ret;
    }
    if (hardware_) frame->format = HwDecodePixelFormat();
    const int packetSize = frame->pkt_size > 0 ? frame->pkt_size : 1;
    out = MakeFramePtr(frame);
    return packetSize;
}

void VideoDecoder::close()
{
    avcodec_free_context(&context_);
    opened_ = false;
}

int VideoDecoder::reset(bool hardware)
{
    close();
    return init(stream_, hardware);
}
