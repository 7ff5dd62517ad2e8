// Raw UDP socket of a QuickNet endpoint with nine traffic counters. The
// on-the-wire counters add 42 bytes of headers per datagram.
//
// Owned by one endpoint, which serialises every call; no locks.
#ifndef REDOREZ_QUICKNET_TRANSPORTUDP_H
#define REDOREZ_QUICKNET_TRANSPORTUDP_H

#include <stdint.h>

#include "system/inetsock.h"

namespace QuickNet {

class TransportUdp {
public:
    enum { WIRE_OVERHEAD = 42 };
    // Order of the counters handed out by Counters().
    enum {
        SENT_PACKETS,
        SENT_BYTES,
        SENT_WIRE_BYTES,
        RECV_PACKETS,
        RECV_BYTES,
        RECV_WIRE_BYTES,
        FAILED_PACKETS,
        FAILED_BYTES,
        FAILED_WIRE_BYTES,
        COUNTER_COUNT
    };

    TransportUdp();
    virtual ~TransportUdp();
    TransportUdp(const TransportUdp&) = delete;
    TransportUdp& operator=(const TransportUdp&) = delete;

    // Closes first; binds (host-order ip, port). Flag bit 0 leaves the
    // socket blocking. False when the socket cannot be made or bound.
    bool Open(int port, uint32_t ip, int flags);
    // Zeroes the counters and closes the descriptor.
    void Close();

    // Bytes sent; -1 would block; -2 other error; -3 closed.
    int SendTo(const void* data, int size, const struct sockaddr* address);
    int SendTo(const void* data, int size, uint32_t ip, int port);
    int SendTo(const void* data, int size, const char* ip, int port);
    // Datagram length; -1 nothing waiting; -2 other error; -3 closed.
    int RecvFrom(void* buffer, int size, struct sockaddr* address);
    int RecvFrom(void* buffer, int size, uint32_t* ip, int* port);
    // ip: at least 64 bytes of dotted text
    int RecvFrom(void* buffer, int size, char* ip, int* port);

    // setsockopt result of SO_SNDBUF then SO_RCVBUF (the first failure).
    int SetBuffers(int send_size, int recv_size);
    // 0; -1 closed; -2 / -3 the send / receive size cannot be read.
    int GetBuffers(int* send_size, int* recv_size) const;
    // isocket_poll result; 0 when closed.
    int Poll(int mask, int millisec);

    void Counters(uint64_t out[COUNTER_COUNT]) const;
    int Descriptor() const { return _fd; }
    void LocalAddress(struct sockaddr* out) const;

private:
    void CountSend(int size, bool ok);

    int _fd = -1;
    int _port = 0;
    uint32_t _ip = 0;
    struct sockaddr_in _local;
    uint64_t _counters[COUNTER_COUNT];
};

}  // namespace QuickNet

#endif
