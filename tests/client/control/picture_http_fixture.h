// The picture tests' HTTP peer (picture_http_fixture.py) as a child
// process: it serves a folder on 127.0.0.1 at a port the system picks.
// Its output lines are collected by a `ChildOutput`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_output.h"
#include "common/wait_until.h"

class PictureHttpFixture {
public:
    // Starts the peer on root, writing a distinct PNG at each name first;
    // false when it did not print its port.
    bool start(const std::string& root, const std::vector<std::string>& pngs)
    {
        const std::string script = std::string(CG_SOURCE_DIR) + "/tests/client/control/picture_http_fixture.py";
        std::vector<std::string> args = {script, "--root", root};
        for (const auto& p : pngs) {
            args.push_back("--png");
            args.push_back(p);
        }
        if (!child_.start(CG_PYTHON3, args, true)) return false;
        return wait_until([this] { return port() != 0; });
    }

    int port()
    {
        std::lock_guard<std::mutex> g(child_.lock);
        return child_.lines.empty() ? 0 : std::stoi(child_.lines[0]);
    }
    std::string portText() { return std::to_string(port()); }

    // The raw request paths received so far.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(child_.lock);
        std::vector<std::string> out;
        for (const auto& l : child_.lines)
            if (l.rfind("GET ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }

    // Waits until requests() holds every request answered so far: the peer
    // prints a request's line before it answers, so once the line of one more
    // request, made now, has been read, theirs have been too. That request is
    // among requests() from then on.
    bool settle()
    {
        const std::string path = "/settle-" + std::to_string(++settles_);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port()));
        const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
        const bool sent = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                          send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        auto arrived = [&] {
            const std::vector<std::string> r = requests();
            return std::find(r.begin(), r.end(), path) != r.end();
        };
        const bool seen = sent && wait_until(arrived);
        if (fd >= 0) close(fd);
        return seen;
    }

private:
    ChildOutput child_{SIGTERM};
    int settles_ = 0;
};
