// The control server's ENet driver over AsyncNet::ENetServer: listens on
// 0.0.0.0 and the configured port, serves one client at a time, passes its
// messages through the incoming-message path; the server body sends what
// the server send queue holds (it waits while no client is served).
#pragma once

#include "hostside/ctrl_server.h"

// The server body with the ENet driver. Runs until the run flag is cleared
// or the host fails. A peer that connects while a client is served is
// refused, data from any peer but the client is dropped, and only the
// client's disconnect forgets it.
void ctrl_server_thread_enet(const ctrl_server_config* config);
