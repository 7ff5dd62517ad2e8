// Plain UDP socket of the networking layer: an owned or borrowed
// descriptor, uniform negative results and traffic counters.
#ifndef REDOREZ_NETWORK_SOCKETUDP_H
#define REDOREZ_NETWORK_SOCKETUDP_H

#include <stdint.h>

#include <string>

#include "system/inetsock.h"

namespace AsyncNet {

class SocketUdp {
public:
    // Wire bytes count the payload plus 42 bytes of headers per datagram.
    enum { WIRE_OVERHEAD = 42 };

    struct Stats {
        uint64_t sent_packets = 0;
        uint64_t sent_bytes = 0;
        uint64_t sent_wire_bytes = 0;
        uint64_t recv_packets = 0;
        uint64_t recv_bytes = 0;
        uint64_t recv_wire_bytes = 0;
        uint64_t failed_packets = 0;
        uint64_t failed_bytes = 0;
        uint64_t failed_wire_bytes = 0;
    };

    SocketUdp();
    virtual ~SocketUdp();
    SocketUdp(const SocketUdp&) = delete;
    SocketUdp& operator=(const SocketUdp&) = delete;

    // Bound UDP socket on address:port (IPv6 when the text holds ':'),
    // non-blocking unless `blocking`. False when it cannot be made or bound.
    bool open(int port, const char* address, bool blocking = false);
    // Adopts a descriptor; borrowed (close leaves it open) unless `own`.
    bool assign(int fd, bool own);
    void close();

    // Bytes sent; -1 would block; -2 other error; -3 no socket.
    int send(const void* data, int size, const iposix_addr& to);
    int send(const void* data, int size, const struct sockaddr* to, int addrlen);
    int send(const void* data, int size, uint32_t ip, int port);  // host order
    int send(const void* data, int size, const char* ip, int port);

    // Datagram length; -1 nothing pending; -2 other error; -3 no socket. A
    // datagram longer than the capacity is cut to it by the system.
    int recv(void* data, int capacity, iposix_addr* from = nullptr);
    int recv(void* data, int capacity, struct sockaddr* from, int* addrlen);
    int recv(void* data, int capacity, char* ip, int* port);  // ip: 64 bytes
    int recv(void* data, int capacity, std::string& ip, int& port);

    // One slot of recv_many: the caller's buffer, and what arrived in it.
    struct Datagram {
        void* data = nullptr;
        int capacity = 0;
        int size = 0;            // the datagram's whole length
        bool truncated = false;  // longer than capacity: only capacity bytes are in data
        iposix_addr from;
    };
    // Datagrams one recv_many call reads at most.
    enum { RECV_MANY_MAX = 64 };
    // Up to `count` (at most RECV_MANY_MAX) waiting datagrams in one system
    // call where the system has one (iplatform_recv_batch: recvmmsg on
    // Linux): the number read (> 0), or the recv results -1, -2, -3.
    // Counted like recv, each at its whole length where the system tells
    // it, else at what its slot took; a datagram cut to its slot is marked
    // truncated either way.
    int recv_many(Datagram* list, int count);
    // The same one datagram at a time, each by a system call of its own
    // (recvmsg), with the cut datagram's size what the slot took.
    int recv_each(Datagram* list, int count);

    // Receive size first, then send size, each only when above 0: 0 or
    // the first failing setsockopt result.
    int set_buffer(int send_size, int recv_size);
    // 0; -1 no socket; -2 send size unreadable; -3 receive size unreadable.
    int get_buffer(int* send_size, int* recv_size) const;
    // Ready subset of the IPOLL_* mask within `millisec`; 0 without a socket.
    int poll(int mask, long millisec);

    void get_stats(Stats& out) const { out = _stats; }
    // No options are supported: always -1.
    int option(int id, int value) { return -1; }
    int get_option(int id) const { return -1; }

    int fd() const { return _fd; }
    int port() const { return _port; }
    bool borrowed() const { return _borrowed; }
    void local_address(iposix_addr& out) const { out = _local; }
    void local_address(struct sockaddr_in& out) const { out = _local.sin4; }

private:
    void count_send(int size, bool ok);
    void count_recv(int size);
    void read_local();

    int _fd = -1;
    int _port = -1;
    bool _borrowed = false;
    iposix_addr _local;
    Stats _stats;
};

}  // namespace AsyncNet

#endif
