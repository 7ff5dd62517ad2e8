// The control server's QuickNet driver: listens on the configured port of
// every local IPv4 address, takes the newest session as its client, passes
// that client's messages through the incoming-message path; the server body
// sends what the server send queue holds, on channel 1 (dropped while no
// session is the client). Messages of other sessions, and a client message
// larger than the receive buffer, are dropped with a log line.
//
// Threads: the server thread alone uses the endpoint. Between rounds it
// sleeps on the endpoint's sockets and the server queue's signal together:
// any thread that queues a message (or wakes the server to stop) raises the
// signal, and the server thread's wait clears it.
#pragma once

#include "hostside/ctrl_server.h"

namespace QuickNet {
class QuickServer;
}

// The server body with the QuickNet driver. Runs until the run flag is
// cleared; ends at once when the port cannot be bound. Messages of sessions
// other than the current client are dropped, and a client message larger
// than the receive buffer is dropped whole with a log line instead of
// holding up the ones behind it.
void ctrl_server_thread_quicknet(const ctrl_server_config* config);

// The server endpoint of a link made by the QuickNet driver's start; for
// tests that drive the driver's functions themselves.
QuickNet::QuickServer* ctrl_server_quicknet_endpoint(CtrlServerLink* link);
