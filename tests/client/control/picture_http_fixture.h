// The picture tests' HTTP peer (picture_http_fixture.py) as a child
// process: it serves a folder on 127.0.0.1 at a port the system picks.
// Its output lines are collected by a `ChildOutput`.
#pragma once

#include <signal.h>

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
        if (!child_.start("python3", args, true)) return false;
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

private:
    ChildOutput child_{SIGTERM};
};
