// The stream configuration record: server, ports, control options, codecs
// and media parameters of the stream to play. Filled once at start-up from
// the configuration store, then read by any thread without a lock. The
// decoder names and codecs are filled apart (qx_rtsp_config_lookup_decoders,
// which the client calls on the thread that loads FFmpeg); nothing else
// reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodec;

struct qx_rtsp_config {
    int initialised;
    char object[128];
    char title[256];
    char display[16];
    std::string serverName;
    uint32_t serverAddress;  // IPv4, network byte order
    int serverPort;
    int videoPort;
    int audioPort;
    uint8_t proto;  // 6 TCP, 17 UDP
    int controlEnabled;
    int controllerPort;
    int playerFlags;
    uint8_t controlProto;
    int sendMouseMotion;
    std::vector<std::string> videoDecoderNames;  // at most 8
    const AVCodec* videoDecoder;
    int videoFps;
    int softwareRenderer;
    std::vector<std::string> audioDecoderNames;  // at most 8
    const AVCodec* audioDecoder;
    int audioBitrate;
    int audioSampleRate;
    int audioChannels;
    int audioDeviceFormat;
    int64_t audioDeviceLayout;
    int audioDeviceSamples;
    std::vector<std::string> videoSpecific;
    char managerHost[256];
    int managerPort;
    int loadPerfModule;
    char mediaPassword[512];
    int bitrateKbps;
};

qx_rtsp_config* qx_rtsp_config_global();
int qx_rtsp_config_init(qx_rtsp_config* config);
// Everything but the decoders.
int qx_rtsp_config_parse(qx_rtsp_config* config);
// The decoder names and codecs, each looked up in FFmpeg and logged: apart
// from the parse, so that the client looks them up once it has loaded
// FFmpeg, after its window is up.
void qx_rtsp_config_lookup_decoders(qx_rtsp_config* config);
int qx_rtsp_config_lookup_codecs(const char* label, const char* nameList, std::vector<std::string>* names,
                                 const AVCodec** codec);
// names: null-ended list.
const AVCodec* qx_find_decoder(const char* const* names, int codecId);
void qx_rtsp_config_resolve_server(qx_rtsp_config* config, const char* name);
bool qx_rtsp_config_list_encoders();

// A packed port number N: the lower part is N mod 100000; the upper part is
// N / 100000 when |N| >= 100000, else the lower part + 10000.
void qx_split_packed_port(long packed, int* lower, int* upper);
