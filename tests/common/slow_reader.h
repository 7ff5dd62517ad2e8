// A TCP peer on 127.0.0.1 that accepts one connection and reads nothing
// until asked: the host that does not read what it is sent. Its receive
// buffer is made small, so the sender's bytes pile up on the sender's side
// soon. The port is 0 when it could not listen. Used by one test thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

class SlowReader {
public:
    SlowReader()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set on the listener, so the accepted socket starts with it.
        int small = 4096;
        if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener_, 4) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SlowReader()
    {
        if (conn_ >= 0) close(conn_);
        if (listener_ >= 0) close(listener_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    uint16_t port() const { return port_; }

    // Waits up to `bound` for the connection.
    bool Accept(std::chrono::milliseconds bound)
    {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, int(bound.count())) != 1) return false;
        conn_ = accept(listener_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // Reads until `size` bytes have come or nothing came for `quiet`.
    std::vector<uint8_t> Read(size_t size, std::chrono::milliseconds quiet)
    {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        while (bytes.size() < size) {
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, int(quiet.count())) != 1) break;
            ssize_t got = recv(conn_, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

private:
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};
