// The codec module's entry: `module_load` gives the module loader its
// record (qxcore/qx_module.h). Its init entry takes the client's host
// (CodecHost) and its raw entry hands out the record of codec functions
// with the record's size, which the client checks against its own.
#include "modules/codec/codec_parts.h"
#include "qxcore/qx_module.h"

namespace {

// Filled field by field: a record reordered in its header still gets each
// function in its own field.
CodecFunctions MakeFunctions()
{
    CodecFunctions f{};
    f.probeNew = codec_probe_new;
    f.probeParse = codec_probe_parse;
    f.probeStream = codec_probe_stream;
    f.probeDelete = codec_probe_delete;
    f.videoOpen = codec_video_open;
    f.videoDecode = codec_video_decode;
    f.videoContext = codec_video_context;
    f.videoClose = codec_video_close;
    f.pictureFree = codec_picture_free;
    f.resamplerNew = codec_resampler_new;
    f.resamplerConvert = codec_resampler_convert;
    f.resamplerDelay = codec_resampler_delay;
    f.resamplerDelete = codec_resampler_delete;
    f.converterNew = codec_converter_new;
    f.findDecoder = codec_find_decoder;
    f.codecName = codec_name;
    f.listEncoders = codec_list_encoders;
    return f;
}

const CodecFunctions kFunctions = MakeFunctions();

int Init(void* host)
{
    codec_log_set_host(static_cast<const CodecHost*>(host));
    return 0;
}

qx_module g_module = qx_record_module(kCodecModuleName, Init, qx_module_record_entry<CodecFunctions, &kFunctions>);

}  // namespace

extern "C" __attribute__((visibility("default"))) qx_module* module_load() { return &g_module; }
