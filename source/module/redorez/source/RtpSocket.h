// The media stream's UDP socket, shared by the client and the server: one
// AsyncNet::SocketUdp behind a send lock and a receive lock, the largest
// receive buffer the system grants (one log line says how much and, when it
// is short, the system setting that gives the whole of it:
// recv_buffer_setting), the datagrams the system dropped for want of room in
// it (overflow_drops), batched receives, and a simulated loss for trials
// (off unless `loss` is set).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "network/SocketUdp.h"
#include "system/isecure.h"
#include "system/byte_array.h"
#include "system/critical_section.h"

namespace LunaLight {

class RtpSocket {
public:
    enum { RECV_BUFFER = 65536 };
    // The system receive buffer asked for: a scheduling stall of the
    // receiving thread must not cost datagrams (a lost one costs a frame,
    // and the picture then waits for a key frame). 16 MiB holds about a
    // third of a second at 400 Mbit/s; the system may grant less.
    static constexpr int RECV_SYSTEM_BUFFER = 16 << 20;

    RtpSocket();
    virtual ~RtpSocket();
    RtpSocket(const RtpSocket&) = delete;
    RtpSocket& operator=(const RtpSocket&) = delete;

    // Non-blocking socket bound to address:port ("0.0.0.0" when null; port
    // 0 = any), with the largest receive buffer the system grants up to
    // RECV_SYSTEM_BUFFER (one log line says how much) and up to 4 MiB of
    // send buffer.
    bool open(int port, const char* address);
    // Adopts an open descriptor without taking ownership.
    bool assign(int fd);
    void close();

    // The SocketUdp send result, or -1000 when the simulated loss drops it.
    int send(const System::ByteArray& datagram, const iposix_addr& to);
    // One simulated-loss draw for the whole list, then one send per address.
    void send_many(const System::ByteArray& datagram, const std::vector<iposix_addr>& to);
    // One datagram: its size, the array holding exactly it (cursor 0); -1
    // when none is waiting (the array is emptied).
    int recv(System::ByteArray& datagram, iposix_addr& from);
    // Up to `count` waiting datagrams into the caller's slots, under the
    // receive lock (AsyncNet::SocketUdp::recv_many).
    int recv_many(AsyncNet::SocketUdp::Datagram* list, int count);
    // The system receive buffer granted at the last open or assign (bytes
    // as the system reports them); 0 before.
    int recv_buffer() const { return _recv_granted; }
    // Whether the system granted less than RECV_SYSTEM_BUFFER: without
    // privilege the system's cap applies (Linux: net.core.rmem_max, 208 KiB
    // on a stock system, reported doubled), and a stall of a few
    // milliseconds at a high bitrate overruns it.
    bool recv_buffer_short() const { return _recv_granted < RECV_SYSTEM_BUFFER; }
    // The system setting that lets an unprivileged socket have the whole
    // buffer, as "name=value".
    static std::string recv_buffer_setting();
    // Datagrams the system dropped because the receive buffer was full,
    // since the socket was opened; 0 where the system does not say.
    uint32_t overflow_drops() const;
    // Waits up to `millisec` for the socket to become readable.
    void wait(int millisec);
    void stats(AsyncNet::SocketUdp::Stats& out) const;
    int fd() const { return _udp.fd(); }
    void local_address(iposix_addr& out) const { _udp.local_address(out); }

    int loss = 0;          // percent of sends dropped on purpose; 0 = off
    uint64_t dropped = 0;  // sends dropped by the simulation

private:
    void set_buffers();
    bool drop_this_send();

    AsyncNet::SocketUdp _udp;
    System::CriticalSection _send_lock;
    System::CriticalSection _recv_lock;
    std::vector<unsigned char> _buffer;
    int _recv_granted = 0;
    IUINT32 _box_slots[100];
    RANDOM_BOX _box;
};

}  // namespace LunaLight
