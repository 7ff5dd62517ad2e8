// FFmpeg behind the codec module (client/modules/codec/), SDL_image, SDL_ttf
// and fontconfig behind the picture and text module (modules/pictext/) and
// libcurl behind the fetch module (control/files/http_fetch.h): the client program links
// none of their libraries and calls none of their functions, a start that
// ends before its window opens neither the modules nor the libraries, and a
// module that is missing or does not fit is refused in one log line that
// names it, with nothing of it left loaded. (The picture and text module's
// own tests are in tests/client/modules/pictext/.)
#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modules/codec/codec_loader.h"
#include "modules/pictext/pictext_functions.h"
#include "common/driver_entries.h"
#include "common/log_capture.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

const std::string kProgram = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";
// Without the ".so" the module loader adds.
const std::string kModule = std::string(CG_BINARY_DIR) + "/client/" + kCodecModuleName;
const std::string kFetchModule = std::string(CG_BINARY_DIR) + "/client/cg_fetch.so";
const std::string kPictextModule = std::string(CG_BINARY_DIR) + "/client/" + kPictextModuleName;
const std::string kHere = std::string(CG_BINARY_DIR) + "/tests/client/modules/codec/";

// The NEEDED entries of a program or library.
std::set<std::string> Needed(const std::string& file)
{
    std::set<std::string> needed;
    std::istringstream lines(peer::run("readelf -d -W '" + file + "'"));
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const size_t from = line.find('[', open), to = line.rfind(']');
        if (from != std::string::npos && to > from) needed.insert(line.substr(from + 1, to - from - 1));
    }
    return needed;
}

// FFmpeg's libraries, SDL_image, SDL_ttf, fontconfig and libcurl, as the
// modules link them.
std::vector<std::string> DeferredSonames()
{
    std::vector<std::string> sonames;
    for (const std::string& module : {kModule + ".so", kPictextModule + ".so", kFetchModule})
        for (const std::string& soname : Needed(module))
            for (const char* prefix : {"libav", "libsw", "libcurl", "libSDL2_image", "libSDL2_ttf", "libfontconfig"})
                if (soname.rfind(prefix, 0) == 0) sonames.push_back(soname);
    return sonames;
}

// The program's undefined dynamic symbols (its imports).
std::vector<std::string> Imports()
{
    std::istringstream lines(peer::run("readelf --dyn-syms -W '" + kProgram + "'"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Num: Value Size Type Bind Vis Ndx Name
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':') continue;
        if (ndx == "UND") names.push_back(name.substr(0, name.find('@')));
    }
    return names;
}

bool IsDeferredFunction(const std::string& name)
{
    for (const char* prefix : {"av_", "avcodec_", "avformat_", "avio_", "swr_", "sws_", "curl_", "IMG_", "TTF_", "Fc"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

size_t Lines(const std::string& text)
{
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

TEST(DeferredLibraries, TheProgramNeitherLinksNorExportsThem)
{
    const std::vector<std::string> deferred = DeferredSonames();
    ASSERT_GE(deferred.size(), 8u)
        << "FFmpeg's libraries, SDL_image, SDL_ttf, fontconfig and libcurl not read from the modules";
    const std::set<std::string> needed = Needed(kProgram);
    ASSERT_FALSE(needed.empty()) << "no NEEDED entry read from " << kProgram;
    for (const std::string& soname : deferred) EXPECT_EQ(needed.count(soname), 0u) << kProgram << " links " << soname;
    std::string calls;
    for (const std::string& name : Imports())
        if (IsDeferredFunction(name)) calls += " " + name;
    EXPECT_EQ(calls, "") << kProgram
                         << " calls FFmpeg, SDL_image, SDL_ttf, fontconfig or libcurl outside the modules' records";
}

// A start that ends before its window (SDL cannot start here) opens
// neither the modules nor their libraries: neither the configuration nor the parts
// made before the window reach them, nor their destructors at the exit.
TEST(DeferredLibraries, AStartWithoutAWindowOpensNone)
{
    TempDir dir("cg_deferred");
    dir.Write("c.conf", "title = Test Stream\ncontrol-enabled = false\n");
    const std::string output =
        peer::run("cd '" + dir.path() + "' && SDL_VIDEODRIVER=no-such-driver LD_DEBUG=files timeout 120 '" + kProgram +
                      "' c.conf rtsp://127.0.0.1:27015 2>&1; echo \"status $?\"",
                  nullptr);
    ASSERT_NE(output.find("status 255"), std::string::npos) << output;
    ASSERT_NE(output.find("file=libSDL2"), std::string::npos) << "no loader trace:\n" << output;
    std::vector<std::string> names = DeferredSonames();
    ASSERT_FALSE(names.empty());
    names.push_back(std::string(kCodecModuleName) + ".so");
    names.push_back(std::string(kPictextModuleName) + ".so");
    names.push_back("cg_fetch.so");
    for (const std::string& name : names)
        EXPECT_EQ(output.find(name), std::string::npos) << name << " opened:\n" << output;
}

TEST(DeferredLibraries, OpeningReportsWhatIsMissing)
{
    struct Case {
        std::string path;
        bool opens;
        std::vector<std::string> logHas;  // when it does not
    };
    const Case cases[] = {
        {kModule, true, {}},
        {kHere + "cg-no-such-module", false, {"cg-no-such-module.so", "cannot open shared object file"}},
        {kHere + "codec_module_odd_size", false, {"codec_module_odd_size.so", "(24)"}},
        {kHere + "codec_module_no_record", false, {"codec_module_no_record.so", "not used"}},
    };
    for (const Case& c : cases) {
        const CodecFunctions* codec = nullptr;
        const std::string log = fixtures::captureLog([&] { codec = CodecModuleOpen(c.path); });
        EXPECT_EQ(codec != nullptr, c.opens) << c.path << ": " << log;
        if (c.opens) {
            if (codec == nullptr) continue;
            // Every entry is set; the record's functions are FFmpeg's own,
            // reached through it.
            using F = CodecFunctions;
            ExpectRecordFilled(*codec, &F::probeNew, &F::probeParse, &F::probeStream, &F::probeDelete, &F::videoOpen,
                               &F::videoDecode, &F::videoContext, &F::videoClose, &F::pictureFree, &F::resamplerNew,
                               &F::resamplerConvert, &F::resamplerDelay, &F::resamplerDelete, &F::converterNew,
                               &F::findDecoder, &F::codecName, &F::listEncoders);
            EXPECT_STREQ(codec->codecName(AV_CODEC_ID_H264), "h264");
            const char* const names[] = {"no-such-decoder", "h264", nullptr};
            const AVCodec* found = codec->findDecoder(names, 0);
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->name, "h264");
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_EQ(Lines(log), 1u) << log;
        for (const std::string& text : c.logHas) EXPECT_NE(log.find(text), std::string::npos) << log;
        // Nothing of a refused module stays loaded.
        void* left = dlopen((c.path + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(left, nullptr) << c.path;
        if (left != nullptr) dlclose(left);
    }
}

// The client's own look-up finds the module beside the running program
// (the build links it beside each program that decodes), once.
TEST(DeferredLibraries, TheModuleIsFoundBesideTheProgram)
{
    EXPECT_EQ(CodecModuleFile(), kHere + kCodecModuleName + ".so");
    EXPECT_EQ(CodecFunctionsLoaded(), nullptr);
    const CodecFunctions* codec = CodecFunctionsLoad();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(CodecFunctionsLoaded(), codec);
    EXPECT_EQ(CodecFunctionsLoad(), codec);
}

}  // namespace
