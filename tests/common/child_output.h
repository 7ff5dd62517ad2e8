// A child process of a test whose standard output a reader thread collects
// line by line (`lock` guards `lines`; the test's thread reads them through
// the methods). The peers and programs the tests start are built on it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

class ChildOutput {
public:
    // stopSignal ends a child still running when the object goes.
    explicit ChildOutput(int stopSignal = SIGKILL) : stopSignal_(stopSignal) {}
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    // Runs program with args (argv[0] is program; searchPath looks it up
    // in PATH); false when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args, bool searchPath = false)
    {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (searchPath) execvp(program.c_str(), argv.data());
            else execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return false;
        }
        // Read a block at a time: a host that prints a line per script
        // step writes tens of thousands of lines, and a read per byte made
        // this thread the busiest of the whole test.
        reader = std::thread([this, fd = out[0]] {
            std::string line;
            char block[4096];
            for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) {
                std::vector<std::string> whole;
                for (ssize_t i = 0; i < got; ++i) {
                    if (block[i] != '\n') {
                        line += block[i];
                        continue;
                    }
                    whole.push_back(std::move(line));
                    line.clear();
                }
                if (whole.empty()) continue;
                std::lock_guard<std::mutex> g(lock);
                for (auto& l : whole) lines.push_back(std::move(l));
            }
            close(fd);
            readerDone_ = true;
        });
        return true;
    }

    // The first line that starts with prefix, waiting at most ms.
    std::string await(const std::string& prefix, int ms = int(kWaitBound.count()))
    {
        std::string found;
        size_t next = 0;
        wait_until(
            [&] {
                return find_new_line(
                    next, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, &found);
            },
            std::chrono::milliseconds(ms), std::chrono::milliseconds(20));
        return found;
    }

    // Once true, output() holds everything the child wrote: the reader
    // thread has seen the pipe's end, which follows the exit.
    bool exited(int* status)
    {
        if (pid <= 0) return true;
        if (waitpid(pid, status, WNOHANG) != pid) return false;
        pid = -1;
        wait_until([this] { return readerDone_.load(); });
        return true;
    }

    // Calls visit(line) for each line from index `next` on, under the lock,
    // and moves `next` past them: a test that polls the output of a child
    // printing thousands of lines looks at each line once instead of
    // copying them all at every poll.
    template <class Visit>
    void visit_new_lines(size_t& next, Visit&& visit)
    {
        std::lock_guard<std::mutex> g(lock);
        for (; next < lines.size(); ++next) visit(lines[next]);
    }

    // Whether a line from index `next` on matches, copied into *found when
    // given. `next` stops at that line, so a later call finds it again, or
    // moves past every line looked at: lines are only appended, and a poll
    // looks at each one once.
    template <class Match>
    bool find_new_line(size_t& next, Match&& match, std::string* found = nullptr)
    {
        std::lock_guard<std::mutex> g(lock);
        for (; next < lines.size(); ++next)
            if (match(lines[next])) {
                if (found != nullptr) *found = lines[next];
                return true;
            }
        return false;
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

    ~ChildOutput()
    {
        if (pid > 0) {
            kill(pid, stopSignal_);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
    }

    pid_t pid = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock

private:
    int stopSignal_;
    std::atomic<bool> readerDone_{false};
};
