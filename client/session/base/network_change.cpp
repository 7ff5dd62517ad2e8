// Network-change registry: three slots, each one pointer-size word.
#include "session/base/network_change.h"

#include <atomic>

#include "system/cxlog.h"

namespace {
// Slot 0 is unused: slots are indexed by type 1 to 3.
std::atomic<NetworkChangeCallback> g_slots[4];
}  // namespace

// Stores the callback in the slot for its type, replacing any earlier one; a null callback empties
// the slot. A type outside 1 to 3 is logged and otherwise ignored.
void RegisterNetworkChangeCallback(int type, NetworkChangeCallback callback)
{
    CXLogInfo("%s type:%d callbackFun:%p", "RegisterNetworkChangeCallback", type, reinterpret_cast<void*>(callback));
    if (type >= NETWORK_CHANGE_CONTROL_CLIENT && type <= NETWORK_CHANGE_MEDIA_STREAM) g_slots[type] = callback;
}

// Calls each non-null slot in type order (control client, control stream, media stream). Each slot
// is loaded once, so a registration racing with this call may or may not be seen.
void NetworkChangeNotifyToRegister()
{
    CXLogInfo("%s ", "NetworkChangeNotifyToRegister");
    for (int type = NETWORK_CHANGE_CONTROL_CLIENT; type <= NETWORK_CHANGE_MEDIA_STREAM; ++type)
        if (NetworkChangeCallback callback = g_slots[type].load()) callback();
}

// Only logs the reported stage and result.
void NetworkChangeProcessCallback(int type, int stage, int result)
{
    CXLogInfo("%s type:%d stage:%d result:%d", "NetworkChangeProcessCallback", type, stage, result);
}

void UnregisterNetworkChangeCallback() {}
