// The control client's ENet driver (IPv4) over AsyncNet::ENetClient: one
// connection to the game host's controller port, made again after a loss
// in the same thread.
#pragma once

#include "control/channel/ctrl_client.h"

// The ENet thread body: the control thread's body with the ENet driver.
// Runs until the control-enabled flag is cleared or ENet fails; sets the
// start result (0 on connection, -1 on failure) and reports the status
// codes 0, 3, 4 and 5.
void ctrl_client_thread_enet(const ctrl_config* config, ctrl_start_result* result);
