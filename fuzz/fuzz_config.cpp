// The configuration file and the stream URL: the input's first line is the
// URL, the rest the file. After loading, the stream record and the quality
// table are built from it, and every value reads back within its buffer.
// Inputs that name an include are skipped: an include reads whatever file
// it names, and that is the user's own choice, not outside input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/main_state.h"
#include "state/qx_config.h"
#include "state/qx_rtsp_config.h"
#include "fuzz/fuzz_input.h"

namespace {

// One scratch file per process, rewritten for every input. Its name is a
// plain array, not a string a later static owns: the remover below runs
// after such a string is gone, and left the file behind.
char g_scratch[] = "/tmp/cg-fuzz-config-XXXXXX";
bool g_scratchMade = false;

const char* scratch_path()
{
    if (!g_scratchMade) {
        int fd = mkstemp(g_scratch);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        g_scratchMade = true;
    }
    return g_scratch;
}

struct RemoveAtExit {
    ~RemoveAtExit()
    {
        if (g_scratchMade) std::remove(g_scratch);
    }
} remove_at_exit;

void read_back(const char* key)
{
    // a small buffer is filled and terminated, never overrun
    char small[8];
    if (qx_config_get_string(key, small, sizeof small) != nullptr) FUZZ_CHECK(std::strlen(small) < sizeof small);
    char* copy = qx_config_get_string(key, nullptr, 0);
    std::free(copy);
    int values[4];
    int n = qx_config_get_ints(key, values, 4);
    FUZZ_CHECK(n >= 0 && n <= 4);
    qx_config_get_int(key);
    qx_config_get_double(key);
    qx_config_get_bool(key, 0);
    qx_config_get_bool(key, 1);
    qx_config_is_map(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find("include") != std::string::npos) return 0;
    size_t eol = input.find('\n');
    std::string url = input.substr(0, eol == std::string::npos ? input.size() : eol);
    url = url.substr(0, url.find('\0'));
    std::string file = eol == std::string::npos ? std::string() : input.substr(eol + 1);

    qx_config_clear();
    FILE* fp = std::fopen(scratch_path(), "wb");
    FUZZ_CHECK(fp != nullptr);
    std::fwrite(file.data(), 1, file.size(), fp);
    std::fclose(fp);
    qx_config_load(scratch_path());
    qx_config_parse_url(url.c_str());

    static qx_rtsp_config config;
    qx_rtsp_config_parse(&config);
    qx_rtsp_config_lookup_decoders(&config);
    FUZZ_CHECK(config.videoFps >= 1 && config.videoFps <= 120);
    FUZZ_CHECK(config.videoDecoderNames.size() <= 8 && config.audioDecoderNames.size() <= 8);
    FUZZ_CHECK(std::strlen(config.title) < sizeof config.title);

    qx_build_quality_table(0);
    for (int slot : QualityTable::instance().slots) FUZZ_CHECK(slot >= 0);

    // every key and sub-key the file made reads back
    qx_config_iter_reset();
    for (const char* key = qx_config_iter_key(); key != nullptr; key = qx_config_iter_next()) {
        std::string k = key;
        read_back(k.c_str());
        if (qx_config_is_map(k.c_str())) {
            char sub[16], value[16];
            qx_config_mapreset(k.c_str());
            for (const char* s = qx_config_mapkey(k.c_str(), sub, sizeof sub); s != nullptr;
                 s = qx_config_mapnextkey(k.c_str(), sub, sizeof sub)) {
                FUZZ_CHECK(std::strlen(sub) < sizeof sub);
                qx_config_mapvalue(k.c_str(), value, sizeof value);
                qx_config_mapget_int(k.c_str(), sub);
            }
        }
    }
    return 0;
}
