// The picture tests' HTTP peer (picture_http_fixture.py) as a child
// process: it serves a folder on 127.0.0.1 at a port the system picks.
// A reader thread collects its output lines (`lock` guards `lines`; the
// test's thread reads them through the methods).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PictureHttpFixture {
public:
    // Starts the peer on root, writing a distinct PNG at each name first;
    // false when it did not print its port within 20 s.
    bool start(const std::string& root, const std::vector<std::string>& pngs)
    {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            static const std::string script = std::string(CG_SOURCE_DIR) + "/tests/client/control/picture_http_fixture.py";
            std::vector<std::string> args = {"python3", script, "--root", root};
            for (const auto& p : pngs) {
                args.push_back("--png");
                args.push_back(p);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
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
        for (int i = 0; i < 400 && port() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return port() != 0;
    }

    int port()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines.empty() ? 0 : std::stoi(lines[0]);
    }
    std::string portText() { return std::to_string(port()); }

    // The raw request paths received so far.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("GET ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }

    ~PictureHttpFixture()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock

private:
    pid_t pid_ = -1;
    std::thread reader_;
};
