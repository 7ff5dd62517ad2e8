// The record of SDL_image, SDL_ttf and fontconfig functions the client
// calls: the one seam between the client and those libraries. The picture
// and text module (a shared object of its own that links them) fills it;
// the client loads that module after its first window is up, or at the
// first picture or text needed before then, and calls the libraries only
// through this record, so the program itself links none of the twenty-odd
// libraries behind them (tiff, webp, jpeg, png, freetype, harfbuzz, glib...).
//
// The fields are the libraries' own functions, with their own signatures
// and failure reports (a null surface or font with SDL_GetError set, a
// negative result), and the module's own in C types only: the module and
// the program may each have a C++ library of their own (the program links
// its own in), so no C++ type crosses the seam.
//
// Threads: the record is constant once loaded; the functions are called as
// the libraries allow (SDL_ttf's from the thread that owns the fonts).
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstddef>

// The module's name for the module loader (qx_load_module adds ".so"); it
// is looked for in the folder of the running program.
constexpr const char* kPictextModuleName = "cg_pictext";

struct PictextFunctions {
    // SDL_image's decoders of one format each, from memory.
    SDL_Surface* (*loadPng)(SDL_RWops* source);
    SDL_Surface* (*loadBmp)(SDL_RWops* source);
    SDL_Surface* (*loadGif)(SDL_RWops* source);
    SDL_Surface* (*loadJpg)(SDL_RWops* source);
    SDL_Surface* (*loadIco)(SDL_RWops* source);
    SDL_Surface* (*loadCur)(SDL_RWops* source);

    // SDL_ttf.
    int (*ttfInit)();
    int (*ttfWasInit)();
    void (*ttfQuit)();
    TTF_Font* (*openFont)(const char* file, int points);
    void (*closeFont)(TTF_Font* font);
    int (*sizeUtf8)(TTF_Font* font, const char* text, int* w, int* h);
    SDL_Surface* (*renderUtf8Blended)(TTF_Font* font, const char* text, SDL_Color colour);
    SDL_Surface* (*renderTextBlendedWrapped)(TTF_Font* font, const char* text, SDL_Color colour, Uint32 wrapWidth);

    // fontconfig: the file of the best font for simplified Chinese that
    // really has CJK glyphs (every overlay text is Chinese). Writes it,
    // NUL-terminated, to `path` when it fits `capacity` bytes (else an
    // empty text, when capacity allows) and returns its length as snprintf
    // does: 0 when the machine has none, capacity or more when it did not
    // fit. Any thread.
    size_t (*findCjkFontFile)(char* path, size_t capacity);
};
