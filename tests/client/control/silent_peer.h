// A host's HTTP service that takes connections and never answers: the
// kernel completes them into the listen backlog on 127.0.0.1 and nobody
// reads. The port is 0 when it could not listen.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class SilentPeer {
public:
    SilentPeer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentPeer()
    {
        if (fd_ >= 0) close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};
