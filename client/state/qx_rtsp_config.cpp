// Stream configuration record, filled from the configuration store.
#include "state/qx_rtsp_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/codec/codec_loader.h"
#include "system/cxlog.h"
#include "state/qx_config.h"

namespace {

// Copies at most size - 1 bytes and terminates.
void CopyText(char* out, size_t size, const char* text)
{
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// A text key copied into a fixed field, only when present.
void ReadText(const char* key, char* out, size_t size)
{
    char buffer[1024];
    if (qx_config_get_string(key, buffer, sizeof buffer) != nullptr) CopyText(out, size, buffer);
}

// A transport word: "tcp" gives TCP, anything else UDP; logged with its name.
uint8_t ReadProto(const char* key, const char* logFormat) __attribute__((format(printf, 2, 0)));
uint8_t ReadProto(const char* key, const char* logFormat)
{
    char buffer[1024];
    bool tcp = qx_config_get_string(key, buffer, sizeof buffer) != nullptr && std::strcmp(buffer, "tcp") == 0;
    CXLogInfo(logFormat, tcp ? "tcp" : "udp");
    return tcp ? IPPROTO_TCP : IPPROTO_UDP;
}

// A number key read as qx_config_get_int reads it (first 63 bytes, base 0,
// 0 when missing), but into a type that holds every value a file can sensibly
// give, so that the range is checked before anything is narrowed. False when
// even that overflows; `text` then holds what was written.
bool ReadNumber(const char* key, long long* value, std::string* text)
{
    char buffer[64];
    *value = 0;
    text->clear();
    if (qx_config_get_string(key, buffer, sizeof buffer) == nullptr) return true;
    *text = buffer;
    errno = 0;
    *value = std::strtoll(buffer, nullptr, 0);
    return errno != ERANGE;
}

// The key's value when it lies in lo .. hi (both within int); `fallback`
// otherwise, also for a number too large to read.
int ReadRanged(const char* key, long long lo, long long hi, int fallback)
{
    long long v = 0;
    std::string text;
    if (!ReadNumber(key, &v, &text) || v < lo || v > hi) return fallback;
    return static_cast<int>(v);
}

// A packed port number: any int. Anything else is logged as invalid and
// read as 0, the value of a missing key.
long ReadPacked(const char* key)
{
    long long v = 0;
    std::string text;
    if (ReadNumber(key, &v, &text) && v >= INT_MIN && v <= INT_MAX) return static_cast<long>(v);
    CXLogError("# RTSP[config]: invalid %s %s", key, text.c_str());
    return 0;
}

}  // namespace

qx_rtsp_config* qx_rtsp_config_global()
{
    // Never destroyed: threads may still use it while the process ends.
    static qx_rtsp_config* record = new qx_rtsp_config();
    return record;
}

void qx_split_packed_port(long packed, int* lower, int* upper)
{
    int low = static_cast<int>(packed % 100000);
    int high = (packed >= 100000 || packed <= -100000) ? static_cast<int>(packed / 100000) : low + 10000;
    if (lower) *lower = low;
    if (upper) *upper = high;
}

int qx_rtsp_config_init(qx_rtsp_config* c)
{
    if (c == nullptr) return -1;
    *c = qx_rtsp_config{};
    c->initialised = 1;
    CopyText(c->object, sizeof c->object, "/streaming");
    CopyText(c->title, sizeof c->title, "Real-Time Streaming Game");
    CopyText(c->display, sizeof c->display, ":0");
    c->serverPort = 554;
    c->proto = IPPROTO_UDP;
    c->controllerPort = 555;
    c->controlProto = IPPROTO_TCP;
    c->videoFps = 24;
    c->audioBitrate = 128000;
    c->audioSampleRate = 44100;
    c->audioChannels = 2;
    c->audioDeviceFormat = 1;
    c->audioDeviceLayout = 3;
    c->audioDeviceSamples = 1;
    return 0;
}

const AVCodec* qx_find_decoder(const char* const* names, int codecId)
{
    const CodecFunctions* codec = CodecFunctionsLoad();
    return codec ? codec->findDecoder(names, codecId) : nullptr;
}

int qx_rtsp_config_lookup_codecs(const char* label, const char* nameList, std::vector<std::string>* names,
                                 const AVCodec** codec)
{
    std::vector<std::string> found;
    std::string list = nameList ? nameList : "";
    size_t pos = 0;
    while (found.size() < 8) {
        pos = list.find_first_not_of(" \t\r\n", pos);
        if (pos == std::string::npos) break;
        size_t end = list.find_first_of(" \t\r\n", pos);
        found.push_back(list.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    if (names) *names = found;
    if (found.empty()) {
        CXLogInfo("# RTSP[config]: no codecs specified for %s.", label);
        return -1;
    }
    std::vector<const char*> list0;
    for (const std::string& n : found) list0.push_back(n.c_str());
    list0.push_back(nullptr);
    const AVCodec* c = qx_find_decoder(list0.data(), 0);
    if (codec) *codec = c;
    if (c == nullptr) {
        CXLogInfo("# RTSP[config]: no available %s codecs (%s).", label, list.c_str());
        return -1;
    }
    CXLogInfo("# RTSP[config]: %s = %s (%s)", label, c->name, c->long_name ? c->long_name : "N/A");
    return 0;
}

void qx_rtsp_config_lookup_decoders(qx_rtsp_config* c)
{
    if (qx_rtsp_config_lookup_codecs("video-decoder", "h264", &c->videoDecoderNames, &c->videoDecoder) < 0)
        CXLogError("# RTSP[conf]: can not load video-decoder %s", "h264");
    if (qx_rtsp_config_lookup_codecs("audio-decoder", "libopus", &c->audioDecoderNames, &c->audioDecoder) < 0)
        CXLogError("# RTSP[conf]: can not load audio-decoder %s", "libopus");
}

int qx_rtsp_config_parse(qx_rtsp_config* c)
{
    if (qx_rtsp_config_init(c) < 0) return -1;
    char buffer[1024];

    if (qx_config_get_string("server-name", buffer, sizeof buffer) != nullptr) c->serverName = buffer;
    ReadText("base-object", c->object, sizeof c->object);
    ReadText("title", c->title, sizeof c->title);
    ReadText("display", c->display, sizeof c->display);

    c->loadPerfModule = ReadRanged("load-perf-module", INT_MIN, INT_MAX, 0);
    long packed = ReadPacked("server-port");
    qx_split_packed_port(packed, &c->videoPort, &c->audioPort);
    CXLogInfo("# RTSP[config]: %d ==> video port = %d, audio port = %d load_perf_flag:%d", static_cast<int>(packed),
              c->videoPort, c->audioPort, c->loadPerfModule);

    ReadText("streaming-manager-host", c->managerHost, sizeof c->managerHost);
    {
        // Outside 1 .. 65535 it is logged and stored anyway; a value that an
        // int cannot hold is stored as 0 (no manager port) instead.
        long long port = 0;
        std::string text;
        bool read = ReadNumber("streaming-manager-port", &port, &text);
        bool fits = read && port >= INT_MIN && port <= INT_MAX;
        c->managerPort = fits ? static_cast<int>(port) : 0;
        if (!read) CXLogError("# RTSP[config]: invalid streaming-manager-port %s", text.c_str());
        else if (port < 1 || port > 65535) CXLogError("# RTSP[config]: invalid streaming-manager-port %lld", port);
    }

    c->proto = ReadProto("proto", "# RTSP[config]: using '%s' for RTP flows.");

    c->controlEnabled = qx_config_get_bool("control-enabled", 1);
    if (c->controlEnabled) {
        long control = ReadPacked("control-port");
        qx_split_packed_port(control, &c->serverPort, &c->controllerPort);
        CXLogInfo("# RTSP[config]: %d ==> server port = %d, controller port = %d", static_cast<int>(control),
                  c->serverPort, c->controllerPort);
        c->controlProto = ReadProto("control-proto", "# RTSP[config]: controller via '%s' protocol.");
        c->sendMouseMotion = qx_config_get_bool("control-send-mouse-motion", 1);
    }

    c->videoFps = ReadRanged("video-fps", 1, 120, 30);
    c->softwareRenderer = (qx_config_get_string("video-renderer", buffer, sizeof buffer) != nullptr &&
                           std::strcmp(buffer, "software") == 0)
                              ? 1
                              : 0;
    c->audioBitrate = ReadRanged("audio-bitrate", 1, 1024000, 1024000);
    c->audioSampleRate = ReadRanged("audio-samplerate", 1, 1024000, 48000);
    // "at least 1": a count an int cannot hold is no count either
    c->audioChannels = ReadRanged("audio-channels", 1, INT_MAX, 2);

    if (qx_config_map_size("video-specific") > 0) {
        char key[1024];
        char value[1024];
        qx_config_mapreset("video-specific");
        for (const char* k = qx_config_mapkey("video-specific", key, sizeof key); k != nullptr;
             k = qx_config_mapnextkey("video-specific", key, sizeof key)) {
            if (qx_config_mapvalue("video-specific", value, sizeof value) == nullptr || value[0] == '\0') continue;
            c->videoSpecific.push_back(key);
            c->videoSpecific.push_back(value);
            CXLogInfo("# RTSP[config]: video specific option: %s = %s", key, value);
        }
    }

    if (qx_config_get_string("media_passwd", buffer, sizeof buffer) != nullptr) {
        CopyText(c->mediaPassword, sizeof c->mediaPassword, buffer);
        // The password itself is never logged: only its length.
        std::string stored = qx_mask_secret(c->mediaPassword);
        std::string given = qx_mask_secret(buffer);
        CXLogInfo("passwd=%s, ptr=%s", stored.c_str(), given.c_str());
    } else {
        CXLogWarn("media_passwd is empty");
    }
    return 0;
}

void qx_rtsp_config_resolve_server(qx_rtsp_config* c, const char* name)
{
    if (c == nullptr) return;
    c->serverAddress = 0;
    if (name == nullptr || name[0] == '\0') return;
    in_addr addr{};
    if (inet_pton(AF_INET, name, &addr) == 1) {
        c->serverAddress = addr.s_addr;
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) == 0 && result != nullptr) {
        c->serverAddress = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    }
    if (result) freeaddrinfo(result);
}

bool qx_rtsp_config_list_encoders()
{
    const CodecFunctions* codec = CodecFunctionsLoad();
    return codec != nullptr && codec->listEncoders();
}
