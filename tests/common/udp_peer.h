// A UDP socket on 127.0.0.1 with a port of the kernel's choosing, for a test
// that plays a datagram peer by hand: it sends to a loopback port and
// receives, each wait bounded. Used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wait_until.h"

// 127.0.0.1:`port`, as the socket calls take it.
inline sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class UdpPeer {
public:
    // One datagram and the loopback port it came from.
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint16_t from = 0;
    };

    UdpPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = LoopbackAddress(0);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~UdpPeer()
    {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // 0 when the socket could not be bound.
    uint16_t port() const { return port_; }
    // For an engine that borrows the socket (it stays this object's).
    int fd() const { return fd_; }

    // One datagram to 127.0.0.1:`to`; whether the system took it whole.
    bool sendTo(uint16_t to, const void* bytes, size_t size) const
    {
        const sockaddr_in a = LoopbackAddress(to);
        return sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == ssize_t(size);
    }
    bool sendTo(uint16_t to, const std::string& bytes) const { return sendTo(to, bytes.data(), bytes.size()); }

    // The next datagram, waiting at most `bound` for it; false when none came.
    bool receive(Datagram* got, std::chrono::milliseconds bound = kWaitBound) const
    {
        if (!readable(bound)) return false;
        uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t size = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
        if (size < 0) return false;
        got->bytes.assign(buffer, buffer + size);
        got->from = ntohs(from.sin_port);
        return true;
    }

    // Every datagram waiting once the first has come (or `firstWithin` has
    // passed): those in flight arrive meanwhile.
    std::vector<std::vector<uint8_t>> drain(std::chrono::milliseconds firstWithin = std::chrono::milliseconds(50)) const
    {
        std::vector<std::vector<uint8_t>> out;
        if (!readable(firstWithin)) return out;
        uint8_t buffer[65536];
        for (ssize_t size; (size = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            out.emplace_back(buffer, buffer + size);
        return out;
    }

private:
    bool readable(std::chrono::milliseconds bound) const
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, int(bound.count())) > 0;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};
