// The client's transport table: each transport's init function, the
// look-up that hands out the finished drivers by transport code, and the
// control thread's body that runs the one the command line chose (it logs
// the transport, registers the network-change callback, runs the driver
// and waits for the threads it handed over to). It sits above the drivers
// it lists (one file each in this folder) and the body they all run
// (control/channel/ctrl_client.h), so neither names the other.
//
// Threads: the look-up may run on any thread; it builds the drivers once,
// on its first call, and they never change after.
#pragma once

#include <memory>

#include "control/channel/ctrl_client.h"

// Each transport's init function, one file each: fills its driver's
// entries by name. The look-up calls them; nothing else needs to.
void ctrl_client_enet_driver_init(CtrlClientDriver* driver);      // ctrl_enet_client.cpp
void ctrl_client_tcp_driver_init(CtrlClientDriver* driver);       // ctrl_tcp_client.cpp
void ctrl_client_quicknet_driver_init(CtrlClientDriver* driver);  // ctrl_quicknet_client.cpp

// The finished driver of a transport code (any unknown code: QuickNet):
// the driver's own entries, and a no-op in each optional one it left
// unset (ctrl_client_driver_stub_optional).
const CtrlClientDriver* ctrl_client_driver(int transport);

// The finished drivers the look-up hands out, by name.
extern const CtrlClientDriver& CTRL_DRIVER_ENET;
extern const CtrlClientDriver& CTRL_DRIVER_TCP;
extern const CtrlClientDriver& CTRL_DRIVER_QUICKNET;

// The control thread's body: logs the transport, registers the control
// client's network-change callback and runs one transport thread until the
// control-enabled flag is cleared (for QuickNet, also every thread it
// handed over to). The start result is shared with the start-up; the body
// owns its share.
void ctrl_client_thread_main(int transport, const ctrl_config* config, std::shared_ptr<ctrl_start_result> result);
