#include "control/transport/ctrl_drivers.h"

#include <cstddef>
#include <utility>

#include "control/channel/ctrl_log.h"
#include "session/base/network_change.h"

namespace {

// The transport table: each transport's code and the init function that
// fills its driver by name. A new transport is one line here.
struct CtrlClientBootstrap {
    int transport;
    void (*init)(CtrlClientDriver* driver);
};
constexpr CtrlClientBootstrap kBootstrap[] = {
    {CTRL_TRANSPORT_ENET, ctrl_client_enet_driver_init},
    {CTRL_TRANSPORT_TCP, ctrl_client_tcp_driver_init},
    {CTRL_TRANSPORT_QUICKNET, ctrl_client_quicknet_driver_init},
};
constexpr size_t kDriverCount = sizeof kBootstrap / sizeof kBootstrap[0];
struct FinishedDrivers {
    CtrlClientDriver drivers[kDriverCount];
};

}  // namespace

const CtrlClientDriver* ctrl_client_driver(int transport)
{
    // Built once, by the first look-up: each driver fills its entries, then
    // its unset optional ones get their no-ops.
    static const FinishedDrivers finished = [] {
        FinishedDrivers table;
        for (size_t i = 0; i < kDriverCount; i++) {
            kBootstrap[i].init(&table.drivers[i]);
            ctrl_client_driver_stub_optional(&table.drivers[i]);
        }
        return table;
    }();
    size_t fallback = 0;
    for (size_t i = 0; i < kDriverCount; i++) {
        if (kBootstrap[i].transport == transport) return &finished.drivers[i];
        if (kBootstrap[i].transport == CTRL_TRANSPORT_QUICKNET) fallback = i;
    }
    return &finished.drivers[fallback];
}

const CtrlClientDriver& CTRL_DRIVER_ENET = *ctrl_client_driver(CTRL_TRANSPORT_ENET);
const CtrlClientDriver& CTRL_DRIVER_TCP = *ctrl_client_driver(CTRL_TRANSPORT_TCP);
const CtrlClientDriver& CTRL_DRIVER_QUICKNET = *ctrl_client_driver(CTRL_TRANSPORT_QUICKNET);

void ctrl_client_thread_main(int transport, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result)
{
    ctrl_log("client proctoType:%d.", transport);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, ctrl_client_network_change_callback);
    const CtrlClientDriver* driver = ctrl_client_driver(transport);
    // A failed reconnection gives up unless someone asks for retries.
    if (driver->handsOver) ctrl_set_retry_flag(0);
    ctrl_client_run(driver, config, std::move(result), 0);
    // The threads it handed over to run until the flag is cleared; the
    // shutdown joins this thread, so it waits for them here.
    ctrl_client_join_handovers();
}
