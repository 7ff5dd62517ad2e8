// The client program's deferred libraries (FFmpeg, curl, SDL_image and
// SDL_ttf): not linked at start, but opened with dlopen the first time one
// of their functions is called, or earlier by DeferredLibrariesLoad. The
// dynamic loader spent more than half the client's launch mapping them and
// their hundred-odd dependencies before main; now the first window does not
// wait for them.
//
// Each function of theirs that the client calls is defined in this program
// (deferred_functions.inc) and forwards to the library's own. A library
// that cannot be opened is logged once, with the loader's message, and its
// functions then report failure the way the library does (null, a negative
// error; for SDL's, SDL_GetError tells) instead of being called. A release (free, close, cleanup) called
// before its library was loaded returns at once: nothing of the library's
// exists yet to release, and loading it only to release nothing would cost
// the exit of a start that ended early what the start saved.
//
// Any thread; each library is opened at most once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Opens every deferred library not opened yet, on the calling thread.
void DeferredLibrariesLoad();

// Whether FFmpeg's libraries the video needs (libavutil, libavcodec,
// libavformat) opened, opening them first when not tried yet; when not,
// `missing` names the first that did not.
bool DeferredVideoLibrariesLoaded(std::string* missing);

// The sonames of the deferred libraries, as a link against them records.
std::vector<std::string> DeferredLibrarySonames();

// Opens `soname` and looks up `count` symbols `names` into `addresses`.
// On failure every address is null, nothing stays open and `error` holds
// one line naming the library (and the symbol) with the loader's message.
bool OpenDeferredLibrary(const char* soname, const char* const* names, size_t count, void** addresses,
                         std::string* error);
