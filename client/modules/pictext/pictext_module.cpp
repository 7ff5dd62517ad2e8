// The picture and text module's entry: `module_load` gives the module
// loader its record (qxcore/qx_module.h), whose raw entry hands out the
// record of SDL_image, SDL_ttf and fontconfig functions with the record's
// size, which the client checks against its own.
#include <SDL_image.h>

#include <cstring>
#include <string>

#include "modules/pictext/pictext_functions.h"
#include "qxcore/qx_module.h"

std::string FindCjkFontFile();

namespace {

size_t CjkFontFile(char* path, size_t capacity)
{
    const std::string file = FindCjkFontFile();
    if (path != nullptr && capacity > file.size()) memcpy(path, file.c_str(), file.size() + 1);
    else if (path != nullptr && capacity > 0) path[0] = '\0';
    return file.size();
}

// Filled field by field: a record reordered in its header still gets each
// function in its own field.
PictextFunctions MakeFunctions()
{
    PictextFunctions f{};
    f.loadPng = IMG_LoadPNG_RW;
    f.loadBmp = IMG_LoadBMP_RW;
    f.loadGif = IMG_LoadGIF_RW;
    f.loadJpg = IMG_LoadJPG_RW;
    f.loadIco = IMG_LoadICO_RW;
    f.loadCur = IMG_LoadCUR_RW;
    f.ttfInit = TTF_Init;
    f.ttfWasInit = TTF_WasInit;
    f.ttfQuit = TTF_Quit;
    f.openFont = TTF_OpenFont;
    f.closeFont = TTF_CloseFont;
    f.sizeUtf8 = TTF_SizeUTF8;
    f.renderUtf8Blended = TTF_RenderUTF8_Blended;
    f.renderTextBlendedWrapped = TTF_RenderText_Blended_Wrapped;
    f.findCjkFontFile = CjkFontFile;
    return f;
}

const PictextFunctions kFunctions = MakeFunctions();

qx_module g_module =
    qx_record_module(kPictextModuleName, nullptr, qx_module_record_entry<PictextFunctions, &kFunctions>);

}  // namespace

extern "C" __attribute__((visibility("default"))) qx_module* module_load() { return &g_module; }
