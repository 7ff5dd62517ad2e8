// The client's side of the codec seam: the codec module (codec_functions.h)
// looked for in the folder of the running program, loaded once through the
// module loader (qxcore/qx_module.h), and its record of functions.
//
// Any thread; the module is loaded at most once per process and stays
// loaded until the process ends (its pictures may be freed until then).
#pragma once

#include <string>

#include "modules/codec/codec_functions.h"

// The record, loading the module the first time. Null when it did not
// load: said in one log line the first time (the module loader's, or the
// one about a record that does not fit this client); later calls answer
// null at once.
const CodecFunctions* CodecFunctionsLoad();

// The record when the module is loaded already; null otherwise. Never loads.
const CodecFunctions* CodecFunctionsLoaded();

// The module's file as CodecFunctionsLoad looks for it.
std::string CodecModuleFile();

// Loads the module `path` (the module loader adds ".so"), gives it the
// client's host and takes its record, which must be the size this client
// expects. Null when not, after one log line naming the module; a module
// whose record does not fit is released again. CodecFunctionsLoad's step.
const CodecFunctions* CodecModuleOpen(const std::string& path);
