#include "modules/pictext/pictext_loader.h"

#include <atomic>
#include <mutex>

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
    f.ttfInit = [] { return Missing(); };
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
    f.findCjkFontFile = [] { return std::string(); };
    return f;
}

const PictextFunctions kMissing = MakeMissingFunctions();

std::once_flag g_once;
// Written once under g_once; read after it (acquire) by PictextLoaded.
std::atomic<const PictextFunctions*> g_functions{nullptr};

}  // namespace

std::string PictextModuleFile() { return ProgramFolderFile(kPictextModuleName) + ".so"; }

const PictextFunctions* PictextModuleOpen(const std::string& path)
{
    return static_cast<const PictextFunctions*>(qx_load_module_record(path.c_str(), nullptr, sizeof(PictextFunctions)));
}

const PictextFunctions& Pictext()
{
    std::call_once(g_once, [] {
        // The module loader adds the suffix itself.
        g_functions.store(PictextModuleOpen(ProgramFolderFile(kPictextModuleName)), std::memory_order_release);
    });
    const PictextFunctions* loaded = g_functions.load(std::memory_order_acquire);
    return loaded != nullptr ? *loaded : kMissing;
}

const PictextFunctions& PictextMissing() { return kMissing; }

bool PictextLoaded() { return g_functions.load(std::memory_order_acquire) != nullptr; }
