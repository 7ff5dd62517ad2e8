// Runs tests/client/control/ctrl_tcp_peer.py and reads its output lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class TcpPeerProcess {
public:
    explicit TcpPeerProcess(const std::string& args)
    {
        std::string cmd = std::string("timeout 120 " CG_PYTHON3 " ") + CG_SOURCE_DIR +
                          "/tests/client/control/ctrl_tcp_peer.py " + args;
        pipe_ = popen(cmd.c_str(), "r");
    }
    ~TcpPeerProcess() { Finish(); }

    // The next line without its newline; empty at the end.
    std::string Line()
    {
        char line[4096];
        if (pipe_ == nullptr || fgets(line, sizeof line, pipe_) == nullptr) return std::string();
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Every remaining line; waits for the peer to end.
    std::vector<std::string> Finish()
    {
        std::vector<std::string> lines;
        if (pipe_ == nullptr) return lines;
        for (std::string line = Line(); !line.empty(); line = Line()) lines.push_back(line);
        pclose(pipe_);
        pipe_ = nullptr;
        return lines;
    }

private:
    FILE* pipe_ = nullptr;
};
