// The Python QuickNet peer (quicknet_peer.py) as a server on 127.0.0.1, and
// a plain UDP socket that records what reaches it, for the endpoint tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/wait_until.h"
#include "quicknet/QuickClient.h"

namespace qnpeer {

inline std::string script_dir() { return std::string(CG_SOURCE_DIR) + "/tests/module/redorez/quicknet/"; }

inline void send_to(int port, const std::string& bytes)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(fd);
}

// quicknet_peer.py MODE: port after start(); finish() ends it and gives
// its report.
class PythonServer {
public:
    ~PythonServer() { finish(); }

    bool start(const std::string& mode)
    {
        std::string cmd = CG_PYTHON3 " " + script_dir() + "quicknet_peer.py " + mode;
        _pipe = popen(cmd.c_str(), "r");
        if (_pipe == nullptr) return false;
        char line[64] = {0};
        if (fgets(line, sizeof(line), _pipe) == nullptr) return false;
        port = atoi(line);
        return port > 0;
    }
    void mark() { send_to(port, "mark"); }
    std::string finish()
    {
        if (_pipe == nullptr) return _report;
        send_to(port, "quit");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), _pipe)) > 0) _report.append(buf, n);
        pclose(_pipe);
        _pipe = nullptr;
        return _report;
    }
    // "before: ..." or "after: ..." line of the report
    std::string line(const std::string& name)
    {
        std::string r = finish();
        size_t at = r.find(name + ":");
        if (at == std::string::npos) return "?";
        size_t end = r.find('\n', at);
        std::string s = r.substr(at + name.size() + 1, end - at - name.size() - 1);
        while (!s.empty() && s[0] == ' ') s.erase(0, 1);
        return s;
    }

    int port = 0;

private:
    FILE* _pipe = nullptr;
    std::string _report;
};

// A UDP socket on 127.0.0.1 that counts the datagrams reaching it.
class Listener {
public:
    Listener()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int drain()
    {
        char buf[65536];
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) count++;
        return count;
    }
    int fd = -1;
    int port = 0;
    int count = 0;
};

// Pumps the client until pred holds or the bound passed.
template <class Pred>
bool pump_until(QuickNet::QuickClient& c, Pred pred, std::chrono::milliseconds bound = kWaitBound)
{
    return wait_until(
        [&] {
            c.Update();
            if (pred()) return true;
            c.Wait(5);
            return false;
        },
        bound, std::chrono::milliseconds(0));
}

}  // namespace qnpeer
