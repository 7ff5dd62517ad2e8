// The control channel over one TCP connection: the client's TCP driver and
// the framing both TCP ends share. On the wire every message is delimited
// by its own header: a 16-bit big-endian total size, header included.
#pragma once

#include <cstdint>

#include "control/channel/ctrl_queue.h"
#include "network/EvTcp.h"

// Thread body of the TCP transport (the control thread's body with the TCP
// driver): connects to servername:ctrlport, reconnects after losses, sends
// what the client send queue holds and hands every host message (whole,
// header included, on the event-loop thread) to the replay handler, until
// the control-enabled flag is cleared (the shutdown then calls
// ctrl_client_wakeup). Reports no status and sets no start result.
void ctrl_client_thread_evpp(const ctrl_config* config);

// Delay between connection attempts, in ms (3000 unless a test shortens it).
void ctrl_client_tcp_set_retry_interval(int ms);

// Result of ctrl_tcp_frame.
enum {
    CTRL_TCP_FRAME_WAIT = 0,      // every whole message handed on; the rest waits for more bytes
    CTRL_TCP_FRAME_INVALID = -1,  // a size below the header: the caller closes the connection
};

// Takes every whole message from the front of buffer and calls
// deliver(context, message, size) for each, in order. A size field below
// the 4-byte header can never delimit a message: logs `zeroWarning` for 0,
// or "<owner>: WARNING - invalid message with size %d shorter than its
// header!\n" for 1 to 3, empties the buffer and returns INVALID.
// The delivered bytes are valid only during the call.
int ctrl_tcp_frame(AsyncNet::TcpBuffer* buffer, void (*deliver)(void* context, uint8_t* message, int size),
                   void* context, const char* owner, const char* zeroWarning);
