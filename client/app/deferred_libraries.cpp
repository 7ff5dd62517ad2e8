// The deferred libraries' loader and the forwarding definitions of their
// functions (the table in deferred_functions.inc).
//
// Threads: any thread may call a forwarded function. Each library is opened
// under its own once flag (g_loaded), whose loader alone writes that
// library's entries of g_addresses and then sets its g_tried (release);
// the entries are read only after the flag's call_once has returned or
// g_tried was seen set (acquire), so never while being written. The
// loaders themselves run one at a time, under Load's openLock.
#include "deferred_libraries.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <curl/curl.h>

#include "system/cxlog.h"

namespace {

// In the order DeferredLibrariesLoad opens them: the small ones the window's
// first drawing may ask for come first.
enum Library { kSdlTtf, kSdlImage, kAvutil, kSwresample, kAvcodec, kAvformat, kCurl, kLibraryCount };

// Read by the build from the library files it would have linked.
const char* const kSonames[kLibraryCount] = {CG_SONAME_SDL2_TTF,   CG_SONAME_SDL2_IMAGE, CG_SONAME_AVUTIL,
                                             CG_SONAME_SWRESAMPLE, CG_SONAME_AVCODEC,    CG_SONAME_AVFORMAT,
                                             CG_SONAME_CURL};

// What FFmpeg's functions return when FFmpeg is not there.
constexpr int kFfmpegNotLoaded = AVERROR(ENOSYS);

// The type of parameter N of function pointer type F: spelt by the header
// itself, so a change of FFmpeg's callback types needs no change here.
template <typename F, size_t N>
struct ParamOf;
template <typename R, typename... A, size_t N>
struct ParamOf<R (*)(A...), N> {
    using type = std::tuple_element_t<N, std::tuple<A...>>;
};
using AvioRead = ParamOf<decltype(&avio_alloc_context), 4>::type;
using AvioWrite = ParamOf<decltype(&avio_alloc_context), 5>::type;
using AvioSeek = ParamOf<decltype(&avio_alloc_context), 6>::type;

// av_channel_layout_default without libavutil: an unspecified layout, so
// that nothing reads an uninitialised one.
void ClearLayout(AVChannelLayout* layout)
{
    if (layout != nullptr) *layout = AVChannelLayout{};
}

// av_strerror without libavutil: the buffer still holds a text.
int NotLoadedText(char* buffer, size_t size, const char* text)
{
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", text);
    return -1;
}

enum Slot {
#define DEFERRED(library, type, name, params, args, failed) kSlot_##name,
#define DEFERRED_RELEASE(library, name, params, args) kSlot_##name,
#define DEFERRED_VARIADIC(library, name) kSlot_##name,
#include "deferred_functions.inc"
#undef DEFERRED
#undef DEFERRED_RELEASE
#undef DEFERRED_VARIADIC
    kSlotCount
};

struct Function {
    Library library;
    const char* name;
};

const Function kFunctions[kSlotCount] = {
#define DEFERRED(library, type, name, params, args, failed) {library, #name},
#define DEFERRED_RELEASE(library, name, params, args) {library, #name},
#define DEFERRED_VARIADIC(library, name) {library, #name},
#include "deferred_functions.inc"
#undef DEFERRED
#undef DEFERRED_RELEASE
#undef DEFERRED_VARIADIC
};

std::once_flag g_loaded[kLibraryCount];
// Set once the library's loader has run, whether it loaded or not.
std::atomic<bool> g_tried[kLibraryCount];
// Null for a library that did not load.
void* g_addresses[kSlotCount];
// Set by the library's loader when it opened.
std::atomic<bool> g_opened[kLibraryCount];

void Load(Library library)
{
    std::vector<const char*> names;
    std::vector<int> slots;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (kFunctions[slot].library != library) continue;
        names.push_back(kFunctions[slot].name);
        slots.push_back(slot);
    }
    std::vector<void*> addresses(names.size());
    std::string error;
    // One library opens at a time. The loader runs each library's
    // constructors under a lock of its own that ThreadSanitizer cannot see,
    // so the load thread's open and a first call's open at the same time
    // look like a race inside the constructors (glib's).
    static std::mutex openLock;
    std::lock_guard<std::mutex> hold(openLock);
    if (OpenDeferredLibrary(kSonames[library], names.data(), names.size(), addresses.data(), &error)) {
        for (size_t i = 0; i < slots.size(); ++i) g_addresses[slots[i]] = addresses[i];
        g_opened[library].store(true, std::memory_order_release);
    } else {
        CXLogError("%s; its functions report failure", error.c_str());
    }
    g_tried[library].store(true, std::memory_order_release);
}

void* Address(Slot slot)
{
    const Library library = kFunctions[slot].library;
    std::call_once(g_loaded[library], Load, library);
    return g_addresses[slot];
}

template <Slot S, typename F>
F Real(F)
{
    return reinterpret_cast<F>(Address(S));
}

}  // namespace

void DeferredLibrariesLoad()
{
    for (int library = 0; library < kLibraryCount; ++library)
        std::call_once(g_loaded[library], Load, static_cast<Library>(library));
}

bool DeferredVideoLibrariesLoaded(std::string* missing)
{
    for (Library library : {kAvutil, kAvcodec, kAvformat}) {
        std::call_once(g_loaded[library], Load, library);
        if (g_opened[library].load(std::memory_order_acquire)) continue;
        if (missing) *missing = kSonames[library];
        return false;
    }
    return true;
}

std::vector<std::string> DeferredLibrarySonames() { return {std::begin(kSonames), std::end(kSonames)}; }

bool OpenDeferredLibrary(const char* soname, const char* const* names, size_t count, void** addresses,
                         std::string* error)
{
    std::fill(addresses, addresses + count, nullptr);
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot load library ") + soname + " (" + (why ? why : "no reason given") + ")";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        dlerror();
        addresses[i] = dlsym(handle, names[i]);
        if (addresses[i] != nullptr) continue;
        const char* why = dlerror();
        *error = std::string("cannot load library ") + soname + ": no " + names[i] + " in it (" +
                 (why ? why : "a null symbol") + ")";
        std::fill(addresses, addresses + count, nullptr);
        dlclose(handle);
        return false;
    }
    // Open for the rest of the process: its functions may be called until the end.
    return true;
}

// Each line of the table: the library's function, forwarded.
#define DEFERRED(library, type, name, params, args, failed) \
    extern "C" type name params                             \
    {                                                       \
        auto* real = Real<kSlot_##name>(&name);             \
        if (real == nullptr) return failed;                 \
        return real args;                                   \
    }
// A release before the library was loaded: nothing of its can exist yet.
#define DEFERRED_RELEASE(library, name, params, args)                  \
    extern "C" void name params                                        \
    {                                                                  \
        if (!g_tried[library].load(std::memory_order_acquire)) return; \
        if (auto* real = Real<kSlot_##name>(&name)) real args;         \
    }
#define DEFERRED_VARIADIC(library, name)
#include "deferred_functions.inc"
#undef DEFERRED
#undef DEFERRED_RELEASE
#undef DEFERRED_VARIADIC

extern "C" void av_log(void* avcl, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    av_vlog(avcl, level, fmt, args);
    va_end(args);
}

// curl's own definitions start their variable arguments after the enum
// parameter the header declares, as these do; clang warns of that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"

// The one argument's type follows from the option's number, as curl reads it.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    auto* real = Real<kSlot_curl_easy_setopt>(&curl_easy_setopt);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = real(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = real(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = real(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = real(curl, option, va_arg(args, curl_off_t));
    } else {
        result = real(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

// Every piece of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    auto* real = Real<kSlot_curl_easy_getinfo>(&curl_easy_getinfo);
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

#pragma GCC diagnostic pop
