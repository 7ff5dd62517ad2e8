// A module the client's codec loader must refuse: with CG_RECORD_BYTES its
// raw entry hands out a record of that many bytes, without it there is no
// raw entry at all.
#include "qxcore/qx_module.h"

namespace {

#ifdef CG_RECORD_BYTES
void* g_record[CG_RECORD_BYTES / sizeof(void*)];

void* Record(void*, int* size)
{
    *size = static_cast<int>(sizeof g_record);
    return g_record;
}

qx_module g_module = qx_record_module("unfit", nullptr, Record);
#else
qx_module g_module = qx_record_module("unfit", nullptr, nullptr);
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) qx_module* module_load() { return &g_module; }
