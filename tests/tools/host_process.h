// The loopback game host as a child process of a test: its standard output
// is collected line by line on a reader thread (`lock` guards `lines`; the
// test's thread reads them through the methods below).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const std::string kLoopbackHost = std::string(CG_BINARY_DIR) + "/tools/loopback_host/loopback_host";

class HostProcess {
public:
    bool start(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(kLoopbackHost.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kLoopbackHost.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        reader = std::thread([this, fd = out[0]] {
            std::string line;
            char c;
            while (read(fd, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::lock_guard<std::mutex> g(lock);
                lines.push_back(line);
                line.clear();
            }
            close(fd);
        });
        return pid > 0;
    }

    // The port from "listening on 127.0.0.1:PORT", 0 when not (yet) printed.
    int port()
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l.rfind("listening on 127.0.0.1:", 0) == 0) return std::stoi(l.substr(23));
        return 0;
    }

    // The first line that starts with prefix, waiting at most ms.
    std::string await(const std::string& prefix, int ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto& l : lines)
                    if (l.rfind(prefix, 0) == 0) return l;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    bool exited(int* status)
    {
        if (pid <= 0) return true;
        if (waitpid(pid, status, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }

    std::vector<std::string> output()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }

    std::string all()
    {
        std::string s;
        for (const auto& l : output()) s += l + "\n";
        return s;
    }

    ~HostProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }

    pid_t pid = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock
};
