// The client program's deferred libraries (client/app/deferred_libraries.h):
// the program links none of them at start, exports none of their functions,
// opens none of them before its window, a library or function that cannot
// be found is one error naming it, with no address left behind, and the
// variadic forwards pass their argument through. This test program links
// the forwards too: its calls into curl below go through them.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/deferred_libraries.h"
#include "common/peer.h"
#include "common/temp_dir.h"

namespace {

const std::string kProgram = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";

// The program's dynamic symbols, undefined (its imports) or defined (its exports).
std::vector<std::string> DynamicSymbols(bool defined)
{
    std::istringstream lines(peer::run("readelf --dyn-syms -W '" + kProgram + "'"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Num: Value Size Type Bind Vis Ndx Name
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':') continue;
        if ((ndx == "UND") == defined) continue;
        names.push_back(name.substr(0, name.find('@')));
    }
    return names;
}

// Those of `names` that the library `soname` itself defines.
std::string DefinedIn(const std::string& soname, const std::vector<std::string>& names)
{
    void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return "(cannot open " + soname + ")";
    std::string found;
    for (const std::string& name : names) {
        Dl_info info{};
        void* address = dlsym(handle, name.c_str());
        if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) continue;
        const std::string file = info.dli_fname;
        if (file.substr(file.rfind('/') + 1) == soname) found += " " + name;
    }
    // Left open: closing would unmap what their constructors allocated, and
    // the leak check would report it.
    return found;
}

TEST(DeferredLibraries, TheProgramNeitherLinksNorExportsThem)
{
    std::set<std::string> needed;
    std::istringstream lines(peer::run("readelf -d -W '" + kProgram + "'"));
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("(NEEDED)");
        if (open == std::string::npos) continue;
        const size_t from = line.find('[', open), to = line.rfind(']');
        if (from != std::string::npos && to > from) needed.insert(line.substr(from + 1, to - from - 1));
    }
    ASSERT_FALSE(needed.empty()) << "no NEEDED entry read from " << kProgram;
    const std::vector<std::string> imports = DynamicSymbols(false);
    const std::vector<std::string> exports = DynamicSymbols(true);
    const std::vector<std::string> sonames = DeferredLibrarySonames();
    ASSERT_FALSE(sonames.empty());
    for (const std::string& soname : sonames) {
        // A call without a line in client/app/deferred_functions.inc links the library again.
        EXPECT_EQ(needed.count(soname), 0u)
            << kProgram << " links " << soname
            << " at start; calls without a forwarding line:" << DefinedIn(soname, imports);
        // An exported forward would take the library's own calls to its functions.
        EXPECT_EQ(DefinedIn(soname, exports), "") << "exported by " << kProgram;
    }
}

// A start that ends before its window (SDL cannot start here) opens none of
// them: neither the configuration nor the parts made before the window call
// into them, nor their destructors at the exit.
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
    for (const std::string& soname : DeferredLibrarySonames())
        EXPECT_EQ(output.find("file=" + soname), std::string::npos) << soname << " opened:\n" << output;
}

TEST(DeferredLibraries, OpeningReportsWhatIsMissing)
{
    std::string real;
    for (const std::string& soname : DeferredLibrarySonames())
        if (soname.rfind("libavutil.so", 0) == 0) real = soname;
    ASSERT_FALSE(real.empty());
    struct Case {
        std::string soname;
        std::vector<const char*> names;
        bool opens;
        std::vector<std::string> errorHas;  // when it does not
    };
    const Case cases[] = {
        {real, {"av_malloc", "av_freep"}, true, {}},
        {"libcg-no-such-library.so.1",
         {"av_malloc"},
         false,
         {"libcg-no-such-library.so.1", "cannot open shared object file"}},
        {real, {"av_malloc", "cg_no_such_function"}, false, {real, "cg_no_such_function"}},
    };
    for (const Case& c : cases) {
        std::vector<void*> addresses(c.names.size(), reinterpret_cast<void*>(1));
        std::string error;
        EXPECT_EQ(OpenDeferredLibrary(c.soname.c_str(), c.names.data(), c.names.size(), addresses.data(), &error),
                  c.opens)
            << c.soname << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        for (const std::string& text : c.errorHas) EXPECT_NE(error.find(text), std::string::npos) << error;
        for (size_t i = 0; i < c.names.size(); ++i) {
            if (!c.opens) {
                EXPECT_EQ(addresses[i], nullptr) << c.names[i];
                continue;
            }
            void* handle = dlopen(c.soname.c_str(), RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(addresses[i], dlsym(handle, c.names[i])) << c.names[i];
            dlclose(handle);
        }
    }
}

// A long, a string, a callback, a data pointer and a file offset, and the
// pointer curl_easy_getinfo writes through; curl_easy_perform is curl's own.
TEST(DeferredLibraries, CurlOptionsOfEveryKindPassThrough)
{
    TempDir dir("cg_deferred");
    const std::string url = "file://" + dir.Write("body.txt", "0123456789");
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    auto write = +[](char* data, size_t size, size_t count, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    };
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(body, "456789");
    curl_off_t size = 0;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, 6);
    curl_easy_cleanup(curl);
}

}  // namespace
