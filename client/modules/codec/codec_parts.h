// The codec module's own functions, each an entry of the record
// (codec_functions.h) that codec_module.cpp fills; and its log, which goes
// to the client's main logger through the host it was given.
#pragma once

#include "modules/codec/codec_functions.h"

// The host the module logs through; null logs to standard error. Set by
// the module's init entry before any other call.
void codec_log_set_host(const CodecHost* host);
void codec_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

CodecProbe* codec_probe_new();
int codec_probe_parse(CodecProbe* probe, const uint8_t* data, size_t size);
AVFormatContext* codec_probe_stream(CodecProbe* probe);
void codec_probe_delete(CodecProbe* probe);

CodecVideo* codec_video_open(AVFormatContext* stream, const CodecVideoSettings* settings);
int codec_video_decode(CodecVideo* video, const uint8_t* data, size_t size, int64_t pts, AVFrame** picture);
AVCodecContext* codec_video_context(CodecVideo* video);
void codec_video_close(CodecVideo* video);
void codec_picture_free(AVFrame* picture);

CodecResampler* codec_resampler_new(const CodecPcmFormat* input, const CodecPcmFormat* output);
int codec_resampler_convert(CodecResampler* resampler, uint8_t* out, int outSamples, const uint8_t* in, int inSamples);
int64_t codec_resampler_delay(CodecResampler* resampler, int64_t base);
void codec_resampler_delete(CodecResampler* resampler);

SwsContext* codec_converter_new(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight, int dstFormat);

const AVCodec* codec_find_decoder(const char* const* names, int codecId);
const char* codec_name(int codecId);
bool codec_list_encoders();
