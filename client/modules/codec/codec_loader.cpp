/*
 * Loads the codec module from the program's folder at most once, hands it a host that sends its
 * log lines to the main logger, and keeps its record of functions for every later caller.
 */
#include "modules/codec/codec_loader.h"

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"
#include "system/cxlog.h"

namespace {

void LogFromModule(int level, const char* format, va_list args) { CXLogV(level, format, args); }

// The module keeps this pointer, so the host lives as long as the process; the loader takes a
// non-const pointer, hence the const_cast below.
const CodecHost kHost = {LogFromModule};

qx_record_once<CodecFunctions> g_functions;

}  // namespace

// The full file name, with ".so", for messages, whereas the load below passes the bare name and
// lets the module loader add the suffix.
std::string CodecModuleFile() { return ProgramFolderFile(kCodecModuleName) + ".so"; }

const CodecFunctions* CodecModuleOpen(const std::string& path)
{
    return static_cast<const CodecFunctions*>(
        qx_load_module_record(path.c_str(), const_cast<CodecHost*>(&kHost), sizeof(CodecFunctions)));
}

const CodecFunctions* CodecFunctionsLoad()
{
    // The module loader adds the suffix itself.
    return g_functions.open_once([] { return CodecModuleOpen(ProgramFolderFile(kCodecModuleName)); });
}

const CodecFunctions* CodecFunctionsLoaded() { return g_functions.opened(); }
