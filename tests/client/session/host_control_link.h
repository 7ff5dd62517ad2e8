// The control stream's messages to the loopback host's TCP control port,
// for the runs that stream from the host with key-frame requests answered
// (the demuxer's end-to-end tests and the shown-after-loss benchmark). The
// control stream's send thread sends, the caller's thread opens and
// closes: hostControlLock guards hostControlSocket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

inline std::mutex hostControlLock;
inline int hostControlSocket = -1;  // guarded by hostControlLock

// The control stream's send function while the socket is set.
inline int sendToHostControl(const void* message, int length)
{
    std::lock_guard<std::mutex> lock(hostControlLock);
    if (hostControlSocket < 0) return -1;
    return static_cast<int>(send(hostControlSocket, message, static_cast<size_t>(length), MSG_NOSIGNAL));
}

// Takes fd as the socket (-1: none), closing the one before.
inline void setHostControlSocket(int fd)
{
    std::lock_guard<std::mutex> lock(hostControlLock);
    if (hostControlSocket >= 0) close(hostControlSocket);
    hostControlSocket = fd;
}

// A TCP connection to the loopback port, or -1.
inline int connectHostControl(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}
