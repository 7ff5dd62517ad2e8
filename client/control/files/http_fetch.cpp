/*
 * Loads the fetch module from the program's folder on the first call to HttpFetchLoad and keeps
 * its record; HttpFetchLoaded only reads what is kept.
 */
#include "control/files/http_fetch.h"

#include "programfolder/program_folder.h"
#include "qxcore/qx_module.h"

namespace {
qx_record_once<HttpFetchFunctions> g_functions;
}  // namespace

const HttpFetchFunctions* HttpFetchLoad()
{
    return g_functions.open_once([] {
        // The module loader adds the suffix itself.
        return static_cast<const HttpFetchFunctions*>(qx_load_module_record(
            ProgramFolderFile(kHttpFetchModuleName).c_str(), nullptr, sizeof(HttpFetchFunctions)));
    });
}

const HttpFetchFunctions* HttpFetchLoaded() { return g_functions.opened(); }
