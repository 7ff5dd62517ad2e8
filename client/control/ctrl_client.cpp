#include "control/ctrl_client.h"

#include <atomic>

#include "control/ctrl_enet_client.h"
#include "control/ctrl_quicknet_client.h"
#include "control/ctrl_tcp_client.h"
#include "control/ctrl_log.h"
#include "core/network_change.h"

namespace {
std::atomic<CtrlReplayCallback> g_replay{nullptr};
std::atomic<CtrlStatusFunction> g_status{nullptr};
}  // namespace

bool ctrl_start_result::set(int value)
{
    std::lock_guard<std::mutex> guard(lock);
    if (isSet_) return false;
    isSet_ = true;
    promise.set_value(value);
    return true;
}

bool ctrl_start_result::isSet()
{
    std::lock_guard<std::mutex> guard(lock);
    return isSet_;
}

void ctrl_client_set_replay_callback(CtrlReplayCallback handler) { g_replay = handler; }

void ctrl_client_replay(const uint8_t* message, int length)
{
    CtrlReplayCallback handler = g_replay.load();
    if (handler) handler(message, length);
}

void ctrl_set_status_function(CtrlStatusFunction function) { g_status = function; }

void ctrl_client_report_status(int status)
{
    CtrlStatusFunction function = g_status.load();
    if (function) function(status);
}

// The TCP thread hands host messages as plain bytes.
static void ReplayFromTcp(const void* message, int length)
{
    ctrl_client_replay(static_cast<const uint8_t*>(message), length);
}

void ctrl_client_thread_main(int transport, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result)
{
    ctrl_log("client proctoType:%d.", transport);
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, ctrl_client_network_change_callback);
    if (transport == CTRL_TRANSPORT_ENET) {
        ctrl_client_thread_enet(config, result.get());
    } else if (transport == CTRL_TRANSPORT_TCP) {
        // The start-up never waits for TCP: the promise stays unset.
        ctrl_client_tcp_set_replay(ReplayFromTcp);
        ctrl_client_thread_evpp(config);
    } else {
        // A failed reconnection gives up unless someone asks for retries.
        ctrl_set_retry_flag(0);
        ctrl_client_thread_quicknet(config, result, 0);
        // The threads it handed over to run until the flag is cleared; the
        // shutdown joins this thread, so it waits for them here.
        ctrl_client_quicknet_join();
    }
}
