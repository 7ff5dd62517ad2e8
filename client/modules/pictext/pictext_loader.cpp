#include "modules/pictext/pictext_loader.h"

#include <limits.h>

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"

namespace {

// Stand-ins for a module that did not load: each fails as its library does.
int Missing() { return SDL_SetError("%s.so did not load", kPictextModuleName); }

SDL_Surface* NoPicture(SDL_RWops*)
{
    Missing();
    return nullptr;
}

PictextFunctions MakeMissingFunctions()
{
    PictextFunctions f{};
    f.loadPng = f.loadBmp = f.loadGif = f.loadJpg = f.loadIco = f.loadCur = NoPicture;
    // SDL_SetError returns -1, so this matches a failed TTF_Init.
    f.ttfInit = [] { return Missing(); };
    // Reports "not initialised" without setting any error.
    f.ttfWasInit = [] { return 0; };
    f.ttfQuit = [] {};
    f.openFont = [](const char*, int) -> TTF_Font* {
        Missing();
        return nullptr;
    };
    f.closeFont = [](TTF_Font*) {};
    f.sizeUtf8 = [](TTF_Font*, const char*, int*, int*) { return Missing(); };
    f.renderUtf8Blended = [](TTF_Font*, const char*, SDL_Color) -> SDL_Surface* {
        Missing();
        return nullptr;
    };
    f.renderTextBlendedWrapped = [](TTF_Font*, const char*, SDL_Color, Uint32) -> SDL_Surface* {
        Missing();
        return nullptr;
    };
    // Empties the buffer when there is room for it and returns 0, so PictextCjkFontFile answers an
    // empty string.
    f.findCjkFontFile = [](char* path, size_t capacity) -> size_t {
        if (path != nullptr && capacity > 0) path[0] = '\0';
        return 0;
    };
    return f;
}

const PictextFunctions kMissing = MakeMissingFunctions();

qx_record_once<PictextFunctions> g_functions;

}  // namespace

std::string PictextModuleFile() { return ProgramFolderFile(kPictextModuleName) + ".so"; }

const PictextFunctions* PictextModuleOpen(const std::string& path)
{
    // The second argument is null. The size passed is this client's record size, for the loader to
    // compare with the module's.
    return static_cast<const PictextFunctions*>(qx_load_module_record(path.c_str(), nullptr, sizeof(PictextFunctions)));
}

const PictextFunctions& Pictext()
{
    // The module loader adds the suffix itself; the path is made on the
    // first call only.
    const PictextFunctions* loaded =
        g_functions.open_once([] { return PictextModuleOpen(ProgramFolderFile(kPictextModuleName)); });
    return loaded != nullptr ? *loaded : kMissing;
}

const PictextFunctions& PictextMissing() { return kMissing; }

bool PictextLoaded() { return g_functions.opened() != nullptr; }

std::string PictextCjkFontFile()
{
    char path[PATH_MAX];
    // The length is reported as snprintf reports it. 0 means there is no font. A length at or
    // above the buffer size means the path did not fit; for example, 4096 into 4096 bytes gives an
    // empty result.
    const size_t length = Pictext().findCjkFontFile(path, sizeof path);
    // A path longer than the system's could not be opened.
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}
