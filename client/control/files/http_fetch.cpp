#include "control/files/http_fetch.h"

#include <atomic>
#include <mutex>

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"

namespace {
std::once_flag g_once;
// Written once under g_once; read after it (acquire).
std::atomic<const HttpFetchFunctions*> g_functions{nullptr};
}  // namespace

const HttpFetchFunctions* HttpFetchLoad()
{
    std::call_once(g_once, [] {
        // The module loader adds the suffix itself.
        void* record =
            qx_load_module_record(ProgramFolderFile(kHttpFetchModuleName).c_str(), nullptr, sizeof(HttpFetchFunctions));
        g_functions.store(static_cast<const HttpFetchFunctions*>(record), std::memory_order_release);
    });
    return g_functions.load(std::memory_order_acquire);
}

const HttpFetchFunctions* HttpFetchLoaded() { return g_functions.load(std::memory_order_acquire); }
