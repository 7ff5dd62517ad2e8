// The control client over ENet (IPv4): one connection to the game host's
// controller port, reconnecting after losses, draining the client send
// queue and handing the host's messages to the replay handler.
#pragma once

#include "control/ctrl_client.h"

// Runs until the control-enabled flag is cleared or ENet fails; sets the
// start result (0 on connection, -1 on failure) and reports the status
// codes 0, 3, 4 and 5.
void ctrl_client_thread_enet(const ctrl_config* config, ctrl_start_result* result);
