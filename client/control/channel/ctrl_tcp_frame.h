// The framing both TCP ends of the control channel share (the client's TCP
// driver and the host side's TCP server): on the wire every message is
// delimited by its own header, a 16-bit big-endian total size, header
// included. Called on the event-loop thread that owns the buffer; keeps no
// state of its own.
#pragma once

#include <cstdint>

#include "network/EvTcp.h"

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
