// Probing of the first encoded video unit (codec, size, frame rate) and the
// libavcodec decoder, hardware or software.
#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include "modules/codec/codec_parts.h"

namespace {
// Size of the reader's buffer (about 1 MB) that libavformat reads through during a probe.
constexpr int kIoBufferSize = 1024000;

// Decides whether codec_probe_parse accepts a unit; it checks the header byte at offset 3 or 4.
bool isParameterSet(uint8_t nal) { return nal == 0x40 || nal == 0x67; }

// The picture format the hardware decoder is asked for: the platform's,
// the same for every decoder of the process (the callback has no room of
// its own; the context's opaque belongs to the renderer).
std::atomic<int> g_hardwarePixelFormat{AV_PIX_FMT_NONE};

// Ignores the list of formats the decoder offers and always answers the process-wide format that
// codec_video_open stored last.
enum AVPixelFormat hardwareFormat(AVCodecContext*, const enum AVPixelFormat*)
{
    return static_cast<AVPixelFormat>(g_hardwarePixelFormat.load());
}
}  // namespace

// data and size are borrowed from the caller of codec_probe_parse. pending allows exactly one read
// of them. opened means format holds an open input, ioUsed means io was already given to a probe,
// and parsed means the last parse reached stream info.
struct CodecProbe {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool pending = false;
    bool opened = false;
    bool ioUsed = false;
    bool parsed = false;
    uint8_t* ioBuffer = nullptr;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
};

struct CodecVideo {
    AVCodecContext* context = nullptr;
    bool hardware = false;
};

namespace {
void freeIo(CodecProbe* probe)
{
    // libavformat may have swapped the I/O buffer: free the one it holds now.
    if (probe->io) {
        av_freep(&probe->io->buffer);
        avio_context_free(&probe->io);
        probe->ioBuffer = nullptr;
    } else {
        av_freep(&probe->ioBuffer);
    }
}

int readPacket(void* opaque, uint8_t* buffer, int capacity)
{
    auto* probe = static_cast<CodecProbe*>(opaque);
    // Each parse hands its bytes out once; every later read reports end of file, so probing sees
    // only that unit.
    if (!probe->pending || !probe->data) return AVERROR_EOF;
    probe->pending = false;
    const uint8_t* d = probe->data;
    if (probe->size >= 5) {
        codec_log(CODEC_LOG_INFO, "[Video Parser] parser video frame data: %x %x %x %x %x ... \n", d[0], d[1], d[2],
                  d[3], d[4]);
    }
    // A unit larger than the capacity libavformat asks for is cut to that capacity.
    const int n = static_cast<int>(std::min<size_t>(probe->size, static_cast<size_t>(capacity)));
    std::memcpy(buffer, d, n);
    return n;
}

bool resetIo(CodecProbe* probe)
{
    freeIo(probe);
    probe->ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!probe->ioBuffer) {
        codec_log(CODEC_LOG_ERROR, "[Video Parser] av_malloc() failed.\n");
        return false;
    }
    // The buffer becomes io's, so freeIo later frees it through io. The reader is read-only (write
    // flag 0) with no write or seek callback, and gets the probe as its opaque.
    probe->io = avio_alloc_context(probe->ioBuffer, kIoBufferSize, 0, probe, &readPacket, nullptr, nullptr);
    if (!probe->io) {
        codec_log(CODEC_LOG_ERROR, "avio_alloc_context() failed.\n");
        av_freep(&probe->ioBuffer);
        return false;
    }
    probe->io->seekable = 0;
    return true;
}
}  // namespace

// Nothing of FFmpeg's is made before the first parse.
CodecProbe* codec_probe_new() { return new CodecProbe; }

void codec_probe_delete(CodecProbe* probe)
{
    if (!probe) return;
    // Closing the input frees format and sets it to null, so the next line only frees a context
    // that was allocated but never opened. A custom reader survives the close, hence the freeIo
    // after it.
    if (probe->opened) avformat_close_input(&probe->format);
    if (probe->format) avformat_free_context(probe->format);
    if (probe->io || probe->ioBuffer) freeIo(probe);
    delete probe;
}

// Null until a parse has reached stream info; a later failed parse sets it back to null.
AVFormatContext* codec_probe_stream(CodecProbe* probe) { return probe && probe->parsed ? probe->format : nullptr; }

int codec_probe_parse(CodecProbe* probe, const uint8_t* data, size_t size)
{
    // Rejects null input, fewer than 4 bytes, or a unit whose byte 3 (or byte 4, when there are
    // more than 4 bytes) is not a parameter-set byte. For example, 4 bytes whose byte 3 fails the
    // check give -1.
    if (!probe || !data || size < 4 || !(isParameterSet(data[3]) || (size > 4 && isParameterSet(data[4])))) {
        codec_log(CODEC_LOG_ERROR, "[Video Parser] data invalid.\n");
        return -1;
    }
    probe->parsed = false;
    probe->data = data;
    probe->size = size;
    probe->pending = true;
    // A previous open input is closed, so each parse probes with fresh state while reusing the
    // context where one exists.
    if (probe->opened) {
        avformat_close_input(&probe->format);
        probe->opened = false;
    }
    if (!probe->format) probe->format = avformat_alloc_context();
    if (!probe->format) {
        codec_log(CODEC_LOG_ERROR, "[Video Parser] avformat_alloc_context() failed.\n");
        return -1;
    }
    // A reader that probed before keeps position and end-of-file state:
    // start each later probe from a fresh one (the first makes it).
    if ((probe->ioUsed || !probe->io) && !resetIo(probe)) return -1;
    probe->ioUsed = true;
    probe->format->pb = probe->io;
    probe->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&probe->format, nullptr, nullptr, nullptr) < 0) {
        // The failed open freed the context.
        probe->format = nullptr;
        codec_log(CODEC_LOG_ERROR, "avformat_open_input() failed.");
        return -1;
    }
    probe->opened = true;
    // On this failure opened stays true, so the next parse or codec_probe_delete closes the input.
    if (avformat_find_stream_info(probe->format, nullptr) < 0 || probe->format->nb_streams < 1) {
        codec_log(CODEC_LOG_ERROR, "avformat_find_stream_info() failed.");
        return -1;
    }
    av_dump_format(probe->format, 0, "video stream info", 0);
    probe->parsed = true;
    return 0;
}

CodecVideo* codec_video_open(AVFormatContext* stream, const CodecVideoSettings* settings)
{
    if (!stream || stream->nb_streams < 1 || !settings) {
        codec_log(CODEC_LOG_ERROR, "[Video Decoder] video format context is null.\n");
        return nullptr;
    }
    const bool hardware = settings->hardware;
    // Only the first stream is used; the size comes from the codec parameters found by probing.
    const AVCodecParameters* params = stream->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(params->codec_id);
    if (!codec) {
        codec_log(CODEC_LOG_ERROR, "[Video Decoder] video codec not found.");
        return nullptr;
    }
    AVHWDeviceType deviceType = AV_HWDEVICE_TYPE_NONE;
    int hwFormat = -1;
    if (hardware) {
        const char* deviceName = settings->deviceName ? settings->deviceName : "";
        deviceType = av_hwdevice_find_type_by_name(deviceName);
        if (deviceType == AV_HWDEVICE_TYPE_NONE) {
            codec_log(CODEC_LOG_ERROR, "[Video Decoder] Device type %s is not supported.", deviceName);
            return nullptr;
        }
        // Walks the decoder's hardware configurations in order until one uses a device context of
        // the requested type. Reaching the end of the list fails the whole open.
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
            if (!config) {
                codec_log(CODEC_LOG_ERROR, "[Video Decoder] Decoder %s does not support device type %s.\n", codec->name,
                          av_hwdevice_get_type_name(deviceType));
                return nullptr;
            }
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == deviceType) {
                hwFormat = config->pix_fmt;
                break;
            }
        }
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        codec_log(CODEC_LOG_ERROR, "[Video Decoder] avcodec_alloc_context3() failed.");
        return nullptr;
    }
    context->coded_width = params->width;
    context->coded_height = params->height;
    if (hardware) {
        avcodec_parameters_to_context(context, params);
        // A device is only made when the configuration's format equals the requested one. Failing
        // to make it is only logged, and the decoder still opens without a device.
        if (hwFormat == settings->hardwarePixelFormat) {
            AVBufferRef* device = nullptr;
            if (av_hwdevice_ctx_create(&device, deviceType, nullptr, nullptr, 0) < 0) {
                codec_log(CODEC_LOG_ERROR, "Failed to create specified HW device.\n");
            } else {
                // The context takes its own reference and the local one is dropped, so the device
                // lives as long as the context.
                context->hw_device_ctx = av_buffer_ref(device);
                av_buffer_unref(&device);
            }
        }
        // Overwrites the format for every hardware decoder in the process, including ones already
        // open.
        g_hardwarePixelFormat = settings->hardwarePixelFormat;
        context->get_format = &hardwareFormat;
        context->thread_count = 1;
    } else {
        context->width = params->width;
        context->height = params->height;
        // The software path decodes with slice threads, using the thread count from settings.
        context->thread_type = FF_THREAD_SLICE;
        context->thread_count = settings->softwareThreads;
    }
    // Asks for the least buffering and for frames to be output even when corrupt. SHOW_ALL also
    // outputs frames that come before the first keyframe.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_OUTPUT_CORRUPT;
    context->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        codec_log(CODEC_LOG_ERROR, "[Video Decoder] cannot open decoder.");
        avcodec_free_context(&context);
        return nullptr;
    }
    codec_log(CODEC_LOG_INFO, "[Video Decoder] video decoder support %s.",
              hardware ? av_hwdevice_get_type_name(deviceType) : "");
    return new CodecVideo{context, hardware};
}

// Returns -1 for a null decoder, a negative FFmpeg code on failure, 0 when no picture is ready
// yet, and otherwise a positive count with *picture set. The caller frees that picture with
// codec_picture_free.
int codec_video_decode(CodecVideo* video, const uint8_t* data, size_t size, int64_t pts, AVFrame** picture)
{
    *picture = nullptr;
    if (!video) return -1;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return AVERROR(ENOMEM);
    packet->data = const_cast<uint8_t*>(data);
    packet->size = static_cast<int>(size);
    packet->pts = pts;
    int ret = avcodec_send_packet(video->context, packet);
    av_packet_free(&packet);
    char text[500];
    if (ret < 0) {
        av_strerror(ret, text, sizeof text);
        codec_log(CODEC_LOG_ERROR, "avcodec_send_packet failed, code:%d, info:%s", ret, text);
        return ret;
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame) return AVERROR(ENOMEM);
    ret = avcodec_receive_frame(video->context, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
        av_frame_free(&frame);
        return 0;
    }
    if (ret < 0) {
        av_frame_free(&frame);
        av_strerror(ret, text, sizeof text);
        codec_log(CODEC_LOG_ERROR, "avcodec_receive_frame failed, code:%d, info:%s", ret, text);
        return ret;
    }
    // Hardware frames are labelled with the process-wide format that hardwareFormat answered.
    if (video->hardware) frame->format = g_hardwarePixelFormat.load();
    // Keeps a returned picture's result positive even when the frame's packet size is unknown or
    // 0.
    const int packetSize = frame->pkt_size > 0 ? frame->pkt_size : 1;
    *picture = frame;
    return packetSize;
}

AVCodecContext* codec_video_context(CodecVideo* video) { return video ? video->context : nullptr; }

void codec_video_close(CodecVideo* video)
{
    if (!video) return;
    avcodec_free_context(&video->context);
    delete video;
}

// Only the local copy of the pointer is set to null; the caller's pointer must not be used
// afterwards.
void codec_picture_free(AVFrame* picture) { av_frame_free(&picture); }
