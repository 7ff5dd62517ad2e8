// The host side of the control channel over TCP (the server table's TCP
// driver): one server thread that serves one client at a time. The streaming client never starts it; a
// host-side program creates the server send queue, installs its hooks and
// runs the thread body with a configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostside/ctrl_server.h"

// Where the server hands what its client sends, all on the event-loop
// thread. Without hooks it takes the road of the other server transports:
// ctrl_server_handle_message and the new-client and disconnect
// notifications of hostside/ctrl_server.h. Each message is a private copy
// of whole bytes (header included) that the hook may change in place.
struct CtrlServerTcpHooks {
    // The system-message dispatch (ctrlsys_dispatch): 1 when the message was
    // a system message, 0 when it was not; unset treats none as one.
    int (*dispatch)(void* message, int length) = nullptr;
    // Every message that is not a system message (type 0xFD included).
    void (*replay)(void* message, int length) = nullptr;
    // A client became the current one; the current client went away.
    void (*newClient)() = nullptr;
    void (*disconnected)() = nullptr;
};

// Any thread, before the thread starts.
void ctrl_server_tcp_set_hooks(const CtrlServerTcpHooks& hooks);

// Thread body (the server body with the TCP driver): listens on
// 0.0.0.0:port. The first client to connect is the current one until it
// disconnects; others are refused (closed) while it stands, so only the
// current client's bytes are ever dispatched. Sends what the server send
// queue holds to the current client.
void ctrl_server_thread_evpp(const ctrl_server_config* config);
