// The client's side of the picture and text seam: the module
// (pictext_functions.h) looked for in the folder of the running program,
// loaded once through the module loader (qxcore/qx_module.h), and its
// record of functions, refused when its size is not this client's. A module
// that does not load is one log line, and Pictext() then answers a record
// whose functions fail as the libraries do, which the callers already
// handle.
//
// Any thread; the module is loaded at most once per process and stays
// loaded until the process ends (its fonts and surfaces live until then).
#pragma once

#include <string>

#include "modules/pictext/pictext_functions.h"

// The record, loading the module the first time. Never null: when the
// module did not load (said in one log line, the first time, by the module
// loader) it is a record whose functions fail the way the libraries do,
// with SDL_SetError naming the module: null surfaces and fonts, -1 from
// TTF_Init and TTF_SizeUTF8, 0 from TTF_WasInit, no font file.
const PictextFunctions& Pictext();

// The record Pictext answers when the module did not load.
const PictextFunctions& PictextMissing();

// Whether Pictext() has loaded the module (false before its first call and
// when it did not load). Never loads.
bool PictextLoaded();

// The file of the font for the overlay's texts (the record's
// findCjkFontFile, through a buffer of the system's longest path), or
// empty when the machine has none. Loads the module the first time.
std::string PictextCjkFontFile();

// The module's file as Pictext looks for it.
std::string PictextModuleFile();

// Loads the module `path` (the module loader adds ".so") and takes its
// record, which must be the size this client expects. Null when not, after
// one log line naming the module. Pictext's step.
const PictextFunctions* PictextModuleOpen(const std::string& path);
