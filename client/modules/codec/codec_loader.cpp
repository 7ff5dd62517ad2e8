#include "modules/codec/codec_loader.h"

#include <atomic>
#include <mutex>

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"
#include "system/cxlog.h"

namespace {

void LogFromModule(int level, const char* format, va_list args) { CXLogV(level, format, args); }

const CodecHost kHost = {LogFromModule};

std::once_flag g_once;
// Written once under g_once; read after it (acquire) by CodecFunctionsLoaded.
std::atomic<const CodecFunctions*> g_functions{nullptr};

}  // namespace

std::string CodecModuleFile() { return ProgramFolderFile(kCodecModuleName) + ".so"; }

const CodecFunctions* CodecModuleOpen(const std::string& path)
{
    return static_cast<const CodecFunctions*>(
        qx_load_module_record(path.c_str(), const_cast<CodecHost*>(&kHost), sizeof(CodecFunctions)));
}

const CodecFunctions* CodecFunctionsLoad()
{
    std::call_once(g_once, [] {
        // The module loader adds the suffix itself.
        g_functions.store(CodecModuleOpen(ProgramFolderFile(kCodecModuleName)), std::memory_order_release);
    });
    return g_functions.load(std::memory_order_acquire);
}

const CodecFunctions* CodecFunctionsLoaded() { return g_functions.load(std::memory_order_acquire); }
