#include "control/transport/ctrl_drivers.h"

#include <utility>

#include "control/channel/ctrl_driver_table.h"
#include "control/channel/ctrl_log.h"
#include "session/base/network_change.h"

namespace {

// The transport table: each transport's code and the init function that
// fills its driver by name. A new transport is one line here.
constexpr CtrlDriverBootstrap<CtrlClientDriver> kBootstrap[] = {
    {CTRL_TRANSPORT_ENET, ctrl_client_enet_driver_init},
    {CTRL_TRANSPORT_TCP, ctrl_client_tcp_driver_init},
    {CTRL_TRANSPORT_QUICKNET, ctrl_client_quicknet_driver_init},
};

}  // namespace

const CtrlClientDriver* ctrl_client_driver(int transport)
{
    return ctrl_driver_table_find<kBootstrap, ctrl_client_driver_stub_optional>(transport);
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
