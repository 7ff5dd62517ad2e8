/*
 * Wraps one UDP socket for sending and receiving datagrams, and keeps nine 64-bit counters in the
 * order of the header's enum. Counters change only on receives that return data and on sends that
 * reach the socket call, whether or not the send succeeds. Open and Close both zero them.
 */
#include "quicknet/TransportUdp.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

namespace QuickNet {

TransportUdp::TransportUdp()
{
    memset(&_local, 0, sizeof(_local));
    memset(_counters, 0, sizeof(_counters));
}

TransportUdp::~TransportUdp() { Close(); }

// Closing first lets Open be called again. It also zeroes the counters and the stored local
// address.
bool TransportUdp::Open(int port, uint32_t ip, int flags)
{
    Close();
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    isockaddr_make((struct sockaddr*)&address, ip, port);
    int fd = isocket_open_udp((struct sockaddr*)&address, 0, flags << 9);
    if (fd < 0) return false;
    _fd = fd;
    _port = port;
    _ip = ip;
    int length = (int)sizeof(_local);
    // Reads the bound address back into _local for LocalAddress.
    igetsockname(_fd, (struct sockaddr*)&_local, &length);
    return true;
}

void TransportUdp::Close()
{
    memset(_counters, 0, sizeof(_counters));
    // Safe to call again: after the first call _fd is -1.
    if (_fd >= 0) iclose(_fd);
    _fd = -1;
    memset(&_local, 0, sizeof(_local));
}

void TransportUdp::CountSend(int size, bool ok)
{
    uint64_t n = size > 0 ? (uint64_t)size : 0;
    // Relies on the enum order: PACKETS, BYTES and WIRE_BYTES are adjacent for both the sent and
    // the failed group. A send of 100 bytes adds 1, 100 and 142.
    uint64_t* c = ok ? &_counters[SENT_PACKETS] : &_counters[FAILED_PACKETS];
    c[0] += 1;
    c[1] += n;
    c[2] += n + WIRE_OVERHEAD;
}

int TransportUdp::SendTo(const void* data, int size, const struct sockaddr* address)
{
    if (_fd < 0) return -3;
    // The address length is always that of sockaddr_in, so callers must pass IPv4 addresses.
    // Successful sends count the requested size, not hr.
    int hr = isendto(_fd, data, size, 0, address, (int)sizeof(struct sockaddr_in));
    if (hr >= 0) {
        CountSend(size, true);
        return hr;
    }
    int error = ierrno();
    CountSend(size, false);
    return (error == EAGAIN || error == EWOULDBLOCK) ? -1 : -2;
}

int TransportUdp::SendTo(const void* data, int size, uint32_t ip, int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    isockaddr_make((struct sockaddr*)&address, ip, port);
    return SendTo(data, size, (struct sockaddr*)&address);
}

int TransportUdp::SendTo(const void* data, int size, const char* ip, int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    // A text address that cannot be parsed returns -2 without touching the counters.
    if (isockaddr_make_text((struct sockaddr*)&address, ip, port) == nullptr) return -2;
    return SendTo(data, size, (struct sockaddr*)&address);
}

int TransportUdp::RecvFrom(void* buffer, int size, struct sockaddr* address)
{
    if (_fd < 0) return -3;
    struct sockaddr_in from;
    memset(&from, 0, sizeof(from));
    int length = (int)sizeof(from);
    int hr = irecvfrom(_fd, buffer, size, 0, (struct sockaddr*)&from, &length);
    // Neither a would-block result nor an error changes any counter.
    if (hr < 0) {
        int error = ierrno();
        return (error == EAGAIN || error == EWOULDBLOCK) ? -1 : -2;
    }
    // address may be null when the sender is not needed.
    if (address != nullptr) memcpy(address, &from, sizeof(from));
    _counters[RECV_PACKETS] += 1;
    _counters[RECV_BYTES] += (uint64_t)hr;
    _counters[RECV_WIRE_BYTES] += (uint64_t)hr + WIRE_OVERHEAD;
    return hr;
}

int TransportUdp::RecvFrom(void* buffer, int size, uint32_t* ip, int* port)
{
    struct sockaddr_in from;
    int hr = RecvFrom(buffer, size, (struct sockaddr*)&from);
    // The ip and port outputs are written only when a datagram was read.
    if (hr >= 0) {
        if (ip) *ip = (uint32_t)isockaddr_get_ip((struct sockaddr*)&from);
        if (port) *port = isockaddr_get_port((struct sockaddr*)&from);
    }
    return hr;
}

int TransportUdp::RecvFrom(void* buffer, int size, char* ip, int* port)
{
    struct sockaddr_in from;
    int hr = RecvFrom(buffer, size, (struct sockaddr*)&from);
    // ip needs room for the text form, as the header's 64-byte note says.
    if (hr >= 0) {
        if (ip) isockaddr_get_ip_text((struct sockaddr*)&from, ip);
        if (port) *port = isockaddr_get_port((struct sockaddr*)&from);
    }
    return hr;
}

int TransportUdp::SetBuffers(int send_size, int recv_size)
{
    if (_fd < 0) return -1;
    int hr = isetsockopt(_fd, SOL_SOCKET, SO_SNDBUF, (const char*)&send_size, (int)sizeof(int));
    // Stops at the first failure, in which case the receive size is not set.
    if (hr != 0) return hr;
    return isetsockopt(_fd, SOL_SOCKET, SO_RCVBUF, (const char*)&recv_size, (int)sizeof(int));
}

int TransportUdp::GetBuffers(int* send_size, int* recv_size) const
{
    if (_fd < 0) return -1;
    int value = 0, length = (int)sizeof(value);
    if (igetsockopt(_fd, SOL_SOCKET, SO_SNDBUF, (char*)&value, &length) != 0) return -2;
    if (send_size) *send_size = value;
    // The length is reset because the first getsockopt may have changed it.
    length = (int)sizeof(value);
    if (igetsockopt(_fd, SOL_SOCKET, SO_RCVBUF, (char*)&value, &length) != 0) return -3;
    if (recv_size) *recv_size = value;
    return 0;
}

int TransportUdp::Poll(int mask, int millisec)
{
    if (_fd < 0) return 0;
    return isocket_poll(_fd, mask, millisec);
}

// Copies all nine counters in enum order.
void TransportUdp::Counters(uint64_t out[COUNTER_COUNT]) const { memcpy(out, _counters, sizeof(_counters)); }

void TransportUdp::LocalAddress(struct sockaddr* out) const { memcpy(out, &_local, sizeof(_local)); }

}  // namespace QuickNet
