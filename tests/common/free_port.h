// A loopback port nobody listens on right now: bound to port 0, read back
// and released, for a test server that must be told its port up front.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// `type` is SOCK_STREAM or SOCK_DGRAM; 0 when no socket could be had.
inline int free_loopback_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}
