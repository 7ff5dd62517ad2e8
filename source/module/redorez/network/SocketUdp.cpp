/*
 * Wraps one UDP descriptor, either opened and bound here or adopted from a caller, and maps system
 * failures to -1 (would block), -2 (other error) and -3 (no socket). The address-taking send
 * overloads end in the sockaddr send, and the recv overloads end in the sockaddr recv, which
 * update the Stats counters. Close and every reopen reset the counters, and a borrowed descriptor
 * is never closed here. recv_many reads a batch through the platform's batch receive, while
 * recv_each makes one recvmsg call per slot.
 */
#include "network/SocketUdp.h"

#include <errno.h>
#include <sys/socket.h>
#include <string.h>

#include "system/iplatform.h"

namespace AsyncNet {

namespace {

// Reads the error number left by the failed call just before. Callers must invoke it before
// anything else that could change errno.
int would_block_or_error()
{
    int e = ierrno();
    return (e == EAGAIN || e == EWOULDBLOCK) ? -1 : -2;
}

}  // namespace

SocketUdp::SocketUdp() { iposix_addr_init(&_local, AF_INET); }

SocketUdp::~SocketUdp() { close(); }

void SocketUdp::read_local()
{
    // Starting as IPv6 makes the address buffer large enough for either family before getsockname
    // fills it. On failure it falls back to an empty IPv4 address.
    iposix_addr_init(&_local, AF_INET6);
    int len = (int)sizeof(_local);
    if (igetsockname(_fd, &_local.sa, &len) != 0) iposix_addr_init(&_local, AF_INET);
}

bool SocketUdp::open(int port, const char* address, bool blocking)
{
    close();
    iposix_addr local;
    // A null address binds every IPv4 interface.
    if (iposix_addr_make(&local, -1, address ? address : "0.0.0.0", port) != 0) return false;
    // no address reuse: a port another socket holds is refused, and no
    // other socket can share ours and read its datagrams
    int flags = ISOCKET_UDP_OPTIONS | (blocking ? ISOCKET_UDP_BLOCKING : 0);
    int fd = isocket_open_udp(&local.sa, iposix_addr_size(&local), flags);
    if (fd < 0) return false;
    _fd = fd;
    _borrowed = false;
    _port = port;
    read_local();
    // Counters start afresh with the new socket.
    _stats = Stats();
    return true;
}

bool SocketUdp::assign(int fd, bool own)
{
    close();
    _fd = fd;
    _borrowed = !own;
    read_local();
    // The port is read back from getsockname, so a failed lookup leaves it at the port of the
    // empty fallback address.
    _port = iposix_addr_get_port(&_local);
    _stats = Stats();
    return true;
}

void SocketUdp::close()
{
    _stats = Stats();
    // Counters and address are reset even when the descriptor was borrowed and stays open.
    if (_fd >= 0 && !_borrowed) iclose(_fd);
    _fd = -1;
    _port = -1;
    _borrowed = false;
    iposix_addr_init(&_local, AF_INET);
}

void SocketUdp::count_send(int size, bool ok)
{
    // A negative size still counts as one packet with 0 payload bytes. Wire bytes add the header
    // overhead, so a 100-byte datagram counts 142.
    uint64_t n = size > 0 ? (uint64_t)size : 0;
    if (ok) {
        _stats.sent_packets++;
        _stats.sent_bytes += n;
        _stats.sent_wire_bytes += n + WIRE_OVERHEAD;
    } else {
        _stats.failed_packets++;
        _stats.failed_bytes += n;
        _stats.failed_wire_bytes += n + WIRE_OVERHEAD;
    }
}

int SocketUdp::send(const void* data, int size, const struct sockaddr* to, int addrlen)
{
    if (_fd < 0) return -3;
    int hr = isendto(_fd, data, size, 0, to, addrlen);
    if (hr < 0) {
        // The error is classified before count_send runs, so errno is still the send's.
        int result = would_block_or_error();
        count_send(size, false);
        return result;
    }
    count_send(size, true);
    return hr;
}

int SocketUdp::send(const void* data, int size, const iposix_addr& to)
{
    return send(data, size, &to.sa, iposix_addr_size(&to));
}

int SocketUdp::send(const void* data, int size, uint32_t ip, int port)
{
    struct sockaddr_in to;
    isockaddr_make((struct sockaddr*)&to, ip, port);
    return send(data, size, (const struct sockaddr*)&to, (int)sizeof(to));
}

int SocketUdp::send(const void* data, int size, const char* ip, int port)
{
    iposix_addr to;
    // An address that is null or cannot be parsed counts as a failed send and returns -2. Without
    // a socket it returns -3 and is not counted.
    if (ip == nullptr || iposix_addr_make(&to, -1, ip, port) != 0) {
        if (_fd < 0) return -3;
        count_send(size, false);
        return -2;
    }
    return send(data, size, to);
}

int SocketUdp::recv(void* data, int capacity, struct sockaddr* from, int* addrlen)
{
    if (_fd < 0) return -3;
    iposix_addr source;
    int len = (int)sizeof(source);
    int hr = irecvfrom(_fd, data, capacity, 0, &source.sa, &len);
    if (hr < 0) return would_block_or_error();
    if (from != nullptr && addrlen != nullptr) {
        // At most the caller's addrlen bytes are copied, but *addrlen gets the full length. With a
        // 16-byte buffer and a 28-byte IPv6 source, 16 bytes are copied and *addrlen becomes 28.
        int n = len < *addrlen ? len : *addrlen;
        memcpy(from, &source, (size_t)n);
        *addrlen = len;
    }
    count_recv(hr);
    return hr;
}

void SocketUdp::count_recv(int size)
{
    _stats.recv_packets++;
    _stats.recv_bytes += (uint64_t)size;
    _stats.recv_wire_bytes += (uint64_t)size + WIRE_OVERHEAD;
}

int SocketUdp::recv_many(Datagram* list, int count)
{
    if (_fd < 0) return -3;
    // The count is capped to the fixed header arrays. A count of 0 or less returns 0 without any
    // system call.
    if (count > RECV_MANY_MAX) count = RECV_MANY_MAX;
    if (count <= 0) return 0;
    struct iplatform_datagram headers[RECV_MANY_MAX];
    struct iovec vectors[RECV_MANY_MAX];
    // Only the slots in use are zeroed.
    memset(headers, 0, sizeof(struct iplatform_datagram) * (size_t)count);
    for (int i = 0; i < count; i++) {
        vectors[i].iov_base = list[i].data;
        vectors[i].iov_len = (size_t)list[i].capacity;
        headers[i].hdr.msg_iov = &vectors[i];
        headers[i].hdr.msg_iovlen = 1;
        headers[i].hdr.msg_name = &list[i].from;
        headers[i].hdr.msg_namelen = sizeof(list[i].from);
    }
    int n = iplatform_recv_batch(_fd, headers, (unsigned int)count);
    if (n < 0) return would_block_or_error();
    for (int i = 0; i < n; i++) {
        Datagram& d = list[i];
        d.size = (int)headers[i].len;
        // A slot is marked truncated when the kernel flags the cut or reports a length above the
        // slot's capacity.
        d.truncated = (headers[i].hdr.msg_flags & MSG_TRUNC) != 0 || d.size > d.capacity;
        count_recv(d.size);
    }
    return n;
}

int SocketUdp::recv_each(Datagram* list, int count)
{
    if (_fd < 0) return -3;
    if (count > RECV_MANY_MAX) count = RECV_MANY_MAX;
    int n = 0;
    for (; n < count; n++) {
        Datagram& d = list[n];
        struct iovec vector;
        vector.iov_base = d.data;
        vector.iov_len = (size_t)d.capacity;
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_name = &d.from;
        header.msg_namelen = sizeof(d.from);
        // MSG_DONTWAIT keeps this from blocking even on a blocking socket, so the loop stops once
        // the queue is empty.
        int hr = (int)recvmsg(_fd, &header, MSG_DONTWAIT);
        // A failure after some datagrams returns how many were read. The error value comes back
        // only when the first read fails.
        if (hr < 0) return n > 0 ? n : would_block_or_error();
        d.size = hr;
        // a datagram cut to its slot is refused like recvmmsg's
        d.truncated = (header.msg_flags & MSG_TRUNC) != 0;
        count_recv(d.size);
    }
    return n;
}

int SocketUdp::recv(void* data, int capacity, iposix_addr* from)
{
    iposix_addr source;
    int len = (int)sizeof(source);
    int hr = recv(data, capacity, &source.sa, &len);
    // The caller's address is overwritten only on success.
    if (hr >= 0 && from != nullptr) *from = source;
    return hr;
}

int SocketUdp::recv(void* data, int capacity, char* ip, int* port)
{
    iposix_addr source;
    int hr = recv(data, capacity, &source);
    if (hr >= 0) {
        if (ip != nullptr) {
            // The text is made empty first, so it stays a valid string if conversion fails; the
            // buffer must hold 64 bytes.
            ip[0] = 0;
            isocket_ntop(iposix_addr_family(&source),
                         iposix_addr_family(&source) == AF_INET6 ? (const void*)&source.sin6.sin6_addr
                                                                 : (const void*)&source.sin4.sin_addr,
                         ip, 64);
        }
        if (port != nullptr) *port = iposix_addr_get_port(&source);
    }
    return hr;
}

int SocketUdp::recv(void* data, int capacity, std::string& ip, int& port)
{
    char text[64];
    int hr = recv(data, capacity, text, &port);
    // The std::string is left untouched on failure.
    if (hr >= 0) ip = text;
    return hr;
}

int SocketUdp::set_buffer(int send_size, int recv_size)
{
    // Sizes of 0 or less leave that buffer unchanged. A failure on the receive size stops before
    // the send size is tried.
    if (recv_size > 0) {
        int hr = isetsockopt(_fd, SOL_SOCKET, SO_RCVBUF, (const char*)&recv_size, (int)sizeof(recv_size));
        if (hr != 0) return hr;
    }
    if (send_size > 0) {
        int hr = isetsockopt(_fd, SOL_SOCKET, SO_SNDBUF, (const char*)&send_size, (int)sizeof(send_size));
        if (hr != 0) return hr;
    }
    return 0;
}

int SocketUdp::get_buffer(int* send_size, int* recv_size) const
{
    if (_fd < 0) return -1;
    if (send_size != nullptr) {
        int len = (int)sizeof(int);
        if (igetsockopt(_fd, SOL_SOCKET, SO_SNDBUF, (char*)send_size, &len) != 0) return -2;
    }
    if (recv_size != nullptr) {
        int len = (int)sizeof(int);
        if (igetsockopt(_fd, SOL_SOCKET, SO_RCVBUF, (char*)recv_size, &len) != 0) return -3;
    }
    return 0;
}

int SocketUdp::poll(int mask, long millisec)
{
    if (_fd < 0) return 0;
    // Bits outside the caller's mask are dropped from the result.
    return isocket_poll(_fd, mask, millisec) & mask;
}

}  // namespace AsyncNet
