// The control server's ENet driver over AsyncNet::ENetServer: listens on
// 0.0.0.0 and the configured port, serves one client at a time, passes its
// messages through the incoming-message path; the server body sends what
// the server send queue holds (it waits while no client is served).
// Four peers, two channels, no bandwidth limits: a peer from another
// address while a client is served is refused, one from the client's own
// address takes the place of its stale connection, and data from any peer
// but the client is dropped.
//
// Threads: everything below runs on the server thread except the
// producers: any thread queues (`ctrl_server_sendmsg`) or wakes it
// (`ctrl_server_wakeup`), which raises the server queue's signal; the
// server thread's service wait ends on it, so a queued message leaves at
// once. The ENet host and its lock (AsyncNet::ENetServer) belong to the
// server thread alone.
#pragma once

#include "hostside/ctrl_server.h"

// The server body with the ENet driver. Runs until the run flag is cleared
// or the host fails. A peer that connects from the served client's address
// replaces it (the client is back and its old connection stale); a peer
// from another address is refused while a client is served. Data from any
// peer but the client is dropped.
void ctrl_server_thread_enet(const ctrl_server_config* config);

// The longest wait of one round in ms (100 by default; 0 or less restores
// it): the host's socket or the queue's signal ends it sooner. For tests;
// set before the thread starts.
void ctrl_server_enet_set_service_wait(int ms);
