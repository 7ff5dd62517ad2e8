// A UDP relay on 127.0.0.1 between a media client and the media server, for
// tests: everything passes both ways, and a rule chosen by the test can drop,
// duplicate or reorder the server's media datagrams by their transport
// sequence number. Pumped by the test's own loop, so runs are repeatable.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "common/udp_peer.h"

class UdpRelay {
public:
    // What to do with a media datagram from the server: how many copies to
    // pass now (0 drops it, 2 duplicates it), or hold it back until the next
    // media datagram has passed.
    enum Action { Drop = 0, Pass = 1, Twice = 2, Hold = 3 };
    using Rule = std::function<Action(uint16_t sn, const uint8_t* data, size_t size)>;

    ~UdpRelay()
    {
        if (_front >= 0) ::close(_front);
        if (_back >= 0) ::close(_back);
    }

    // Relays to the server at 127.0.0.1:server_port; false when a socket fails.
    bool start(uint16_t server_port)
    {
        _server = LoopbackAddress(server_port);
        _front = open_socket();
        _back = open_socket();
        return _front >= 0 && _back >= 0;
    }

    // The port clients send to.
    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        getsockname(_front, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    void set_rule(Rule rule) { _rule = std::move(rule); }

    // Moves every pending datagram, waiting up to wait_ms for the first.
    // Returns the number read.
    int pump(int wait_ms)
    {
        pollfd fds[2] = {{_front, POLLIN, 0}, {_back, POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) <= 0) return 0;
        int moved = 0;
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t n = sizeof(from);
        ssize_t size;
        while ((size = recvfrom(_front, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n)) >= 0) {
            _client = from;
            _have_client = true;
            if (size >= 4 && buf[0] == 3 && buf[1] == 0 && buf[2] == 0x03 && buf[3] == 0x66) ++requests;
            send(_back, buf, static_cast<size_t>(size), _server);
            ++moved;
            n = sizeof(from);
        }
        while ((size = recv(_back, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
            ++moved;
            if (!_have_client) continue;
            if (size < 12 || buf[0] != 2) {
                send(_front, buf, static_cast<size_t>(size), _client);
                continue;
            }
            uint16_t sn = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
            Action act = _rule ? _rule(sn, buf, static_cast<size_t>(size)) : Pass;
            if (act == Hold) {
                if (!_held.empty()) release();  // hold one at a time
                _held.assign(buf, buf + size);
                continue;
            }
            ++media;
            for (int i = 0; i < static_cast<int>(act); ++i) send(_front, buf, static_cast<size_t>(size), _client);
            if (act == Drop) ++dropped;
            release();
        }
        return moved;
    }

    // Passes a held datagram now (the test calls it when a run ends).
    void release()
    {
        if (_held.empty()) return;
        send(_front, _held.data(), _held.size(), _client);
        ++media;
        _held.clear();
    }

    int requests = 0;  // retransmission requests from the client
    int media = 0;     // media datagrams from the server
    int dropped = 0;

private:
    static int open_socket()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return -1;
        sockaddr_in a = LoopbackAddress(0);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static void send(int fd, const uint8_t* data, size_t size, const sockaddr_in& to)
    {
        sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    int _front = -1;
    int _back = -1;
    sockaddr_in _server{};
    sockaddr_in _client{};
    bool _have_client = false;
    Rule _rule;
    std::vector<uint8_t> _held;
};
