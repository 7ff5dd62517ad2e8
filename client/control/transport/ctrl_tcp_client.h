// The control channel over one TCP connection: the client's TCP driver, over
// evpp (network/EvTcp.h, Nagle's algorithm off). On the wire every message
// is delimited by its own header, the framing both TCP ends share
// (control/channel/ctrl_tcp_frame.h).
//
// The connection's news comes from the event-loop thread. Input queued
// before the first connection goes out once it stands; a message the
// connection's send backlog has no room for stays queued until it has. A
// stop closes the connection only once what was sent is written, at most
// CTRL_STOP_FLUSH_MS.
#pragma once

#include "control/channel/ctrl_queue.h"

// Thread body of the TCP transport (the control thread's body with the TCP
// driver): connects to servername:ctrlport, reconnects after losses, sends
// what the client send queue holds and hands every host message (whole,
// header included, on the event-loop thread) to the replay handler, until
// the control-enabled flag is cleared (the shutdown then calls
// ctrl_client_wakeup). Reports no status and sets no start result.
void ctrl_client_thread_evpp(const ctrl_config* config);

// Delay between connection attempts, in ms (3000 unless a test shortens it).
void ctrl_client_tcp_set_retry_interval(int ms);
