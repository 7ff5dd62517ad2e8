// Trace bits of the media protocol. The client writes to the trace object it
// is given; the server side writes through the process-wide trace facade
// (trace_out). A host enables lines by these bits.
#pragma once

namespace LunaLight {

// RtpClient
enum : int {
    TRACE_CLIENT_SESSION = 0x01,  // connect and finish
    TRACE_CLIENT_INPUT = 0x02,    // every media datagram received
    TRACE_CLIENT_OUTPUT = 0x04,   // every datagram queued for delivery
    TRACE_CLIENT_REQUEST = 0x08,  // retransmission requests
    TRACE_CLIENT_ACTIVE = 0x10,   // keep-alive announcements
    TRACE_CLIENT_RTT = 0x20,      // round-trip time updates
};

// RtpServer, FramePush and the broadcaster above them
enum : int {
    TRACE_SERVER_ERROR = 1,
    TRACE_SERVER_DECODE = 2,        // datagrams or messages that did not decode
    TRACE_SERVER_SESSION = 8,       // service and client life cycle
    TRACE_SERVER_BROADCAST = 16,    // every packet broadcast
    TRACE_SERVER_FRAME = 32,        // frame splitting
    TRACE_SERVER_VIDEO_TIME = 256,  // time taken to broadcast a video frame
    TRACE_SERVER_SOCKET_STATS = 512,
    TRACE_SERVER_AUDIO = 1024,    // audio broadcast
    TRACE_SERVER_CONTROL = 2048,  // control-connection messages and pings
    TRACE_SERVER_COMMAND = 8192,  // command arrival
};

}  // namespace LunaLight
