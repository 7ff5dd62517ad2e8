// FFmpeg helpers of the streaming core's host side: output contexts (a
// file, or RTP), new streams, encoder lookup, and opening and closing
// video and audio encoders. Every open and close of a codec is serialised
// by one codec mutex; the objects themselves belong to the caller.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// An output context for the file: the format from its name, else
// Matroska; the file is opened for writing unless the format needs none.
// Null when the format, the context or the file cannot be had (messages on
// standard error). Names longer than 1023 bytes are cut.
AVFormatContext* qx_open_output(const char* filename);
// The same for the "rtp" format and the URL.
AVFormatContext* qx_open_rtp_output(const char* url);
// Closes the file of an output context and frees it.
void qx_close_output(AVFormatContext* context);

// A new stream with the given id. The encoder context, when given, gets
// the global-header flag when the format asks for global headers or the
// codec is AAC or H.264 (streams have no codec context of their own).
AVStream* qx_new_stream(AVFormatContext* context, int streamId, const AVCodec* codec,
                        AVCodecContext* encoder = nullptr);

// The first encoder found by name in the null-ended list; else by id
// (when not 0); else null.
const AVCodec* qx_find_encoder(const char* const* names, int codecId);

// Opens a YUV 4:2:0 video encoder (allocating the context when null is
// given) with the global-header flag, time base 1/fps and the option pairs
// of the null-ended list {key, value, key, value, ..., null}. On failure the
// context, given or not, is freed and null returned.
AVCodecContext* qx_open_video_encoder(AVCodecContext* context, const AVCodec* codec, int width, int height, int fps,
                                      const char* const* options);
// Opens an audio encoder: time base 1/sample rate; a channel layout of 0
// takes the default layout of the channel count. Null (the context freed)
// on failure.
AVCodecContext* qx_open_audio_encoder(AVCodecContext* context, const AVCodec* codec, int64_t bitRate, int sampleRate,
                                      int channels, AVSampleFormat sampleFormat, uint64_t channelLayout);
// Closes the codec under the codec mutex; the caller frees the context.
void qx_close_codec(AVCodecContext* context);
