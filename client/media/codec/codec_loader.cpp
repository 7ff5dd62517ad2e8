/*
 * Loads the codec module from the program's folder at most once per process and hands out its
 * function record, through which the media code reaches FFmpeg. CodecFunctionsLoad opens it under
 * a once-flag and publishes the record through an atomic. CodecFunctionsLoaded only reads what is
 * published, so it gives null until some load has run. A module whose record size differs from
 * CodecFunctions is released and counts as absent.
 */
#include "codec/codec_loader.h"

#include <atomic>
#include <mutex>

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"
#include "system/cxlog.h"

namespace {

void LogFromModule(int level, const char* format, va_list args) { CXLogV(level, format, args); }

// The record the module is given at init: its one entry sends the module's log lines into the
// client's log.
const CodecHost kHost = {LogFromModule};

std::once_flag g_once;
// Written once under g_once; read after it (acquire) by CodecFunctionsLoaded.
std::atomic<const CodecFunctions*> g_functions{nullptr};

// The module in the program's folder, without the suffix the module loader adds.
std::string ModulePath()
{
    const std::string folder = ProgramFolder();
    return (folder.empty() ? std::string() : folder + "/") + kCodecModuleName;
}

}  // namespace

std::string CodecModuleFile() { return ModulePath() + ".so"; }

const CodecFunctions* CodecModuleOpen(const std::string& path)
{
    qx_module* module = qx_load_module(path.c_str());
    if (module == nullptr) return nullptr;
    int size = 0;
    void* record = nullptr;
    if (qx_module_init(path.c_str(), module, const_cast<CodecHost*>(&kHost)) == 0 && module->raw != nullptr)
        record = module->raw(nullptr, &size);
    // The record's size is the one check that module and client agree. Any other size is refused.
    if (record == nullptr || size != static_cast<int>(sizeof(CodecFunctions))) {
        CXLogError("codec module %s.so: its record (%d bytes) is not this client's (%d bytes): not used", path.c_str(),
                   record == nullptr ? 0 : size, static_cast<int>(sizeof(CodecFunctions)));
        qx_release_module(module);
        return nullptr;
    }
    return static_cast<const CodecFunctions*>(record);
}

const CodecFunctions* CodecFunctionsLoad()
{
    // A failed open is stored as null too, and call_once does not run again, so every later call
    // returns null without retrying.
    std::call_once(g_once, [] { g_functions.store(CodecModuleOpen(ModulePath()), std::memory_order_release); });
    return g_functions.load(std::memory_order_acquire);
}

const CodecFunctions* CodecFunctionsLoaded() { return g_functions.load(std::memory_order_acquire); }
