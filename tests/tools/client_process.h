// The real CloudGameTQ8 as a child process of a test, in a working folder
// of the test's own, on a private X display (or on none, for SDL's dummy
// driver): its output goes to client.out there and its log below logs/; a
// test awaits a line of that log, stops the client with SIGTERM and
// collects its exit status. Also a free control port and a process's
// resident size. Test thread only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "tools/programs.h"

inline bool ProgramInstalled(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The first of `programs` that is not installed, or "".
inline std::string MissingProgram(const std::vector<std::string>& programs)
{
    for (const std::string& program : programs)
        if (!ProgramInstalled(program)) return program;
    return "";
}

// In a test's SetUp: a machine without these programs (names, or one vector
// of them) cannot run it, and skips it; CI must have them, so there it fails.
#define REQUIRE_PROGRAMS(...)                                                                        \
    do {                                                                                             \
        const std::string missing_ = MissingProgram(std::vector<std::string>{__VA_ARGS__});          \
        if (missing_.empty()) break;                                                                 \
        const char* ci_ = std::getenv("CI");                                                         \
        if (ci_ != nullptr && std::string(ci_) == "true") FAIL() << missing_ << " is missing on CI"; \
        GTEST_SKIP() << missing_ << " is not installed";                                             \
    } while (0)

// A free UDP and TCP port that fits the packed-ports argument (controller
// port * 100000 + media port within an int).
inline int FreeClientControlPort()
{
    for (int port = 20000 + getpid() % 1400; port < 21475; ++port) {
        bool free = true;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = socket(AF_INET, type, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            free = free && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
        }
        if (free) return port;
    }
    return -1;
}

// In a child just forked: the client's working folder, its output to
// client.out there, the display (none when empty) and the test environment
// (`environment` adds NAME=VALUE entries), then the program with `argv`
// (argv[0] first).
[[noreturn]] inline void ExecClient(const std::string& folder, const std::string& display,
                                    std::vector<std::string> argv, const std::vector<std::string>& environment = {})
{
    if (chdir(folder.c_str()) != 0) _exit(120);
    int out = open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", display.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_VIDEODRIVER");
    for (const std::string& e : environment) {
        const size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    execv(argv[0].c_str(), pointers.data());
    _exit(127);
}

class ClientProcess {
public:
    ~ClientProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the client in `folder` with `args` (after the program name) on
    // `display` (none when empty); `environment` adds NAME=VALUE entries.
    bool start(const std::string& folder, const std::string& display, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {})
    {
        folder_ = folder;
        std::vector<std::string> argv = {ClientProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        started_ = pid_ > 0;
        if (pid_ != 0) return started_;
        ExecClient(folder, display, argv, environment);
    }

    // Still running (not ended, not killed).
    bool running()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        ended_ = status;
        return false;
    }

    // Whether it has ended within `bound` (at once when it had); its wait
    // status then in *status. False for a client that never started.
    bool awaitEnd(int* status, std::chrono::milliseconds bound = kWaitBound)
    {
        if (!started_) return false;
        if (!wait_until([&] { return !running(); }, bound, std::chrono::milliseconds(50))) return false;
        *status = ended_;
        return true;
    }

    // SIGTERM (unless it has ended already), then awaitEnd.
    bool stop(int* status, std::chrono::milliseconds bound = kWaitBound)
    {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return awaitEnd(status, bound);
    }

    // stop's exit status (-1 when it did not end within `bound`, or ended by
    // a signal).
    int terminate(std::chrono::milliseconds bound = kWaitBound)
    {
        int status = 0;
        if (!stop(&status, bound)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The process, or -1 once it has been reaped.
    pid_t pid() const { return pid_; }

    // What the client has printed so far.
    std::string output() const { return read(folder_ + "/client.out"); }

    // What the client has written to its log files so far: the whole log
    // once it has ended.
    std::string log() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/logs", error))
            if (entry.is_regular_file()) all += read(entry.path().string());
        return all;
    }

    // Whether the log holds `text` within `bound`. The client's logger
    // writes its lines on a thread of its own a while after they were
    // logged, so a test that has seen what follows a line elsewhere (a
    // window title, the host's output) waits for the line itself.
    bool awaitLog(const std::string& text, std::chrono::milliseconds bound = kWaitBound) const
    {
        return wait_until([&] { return log().find(text) != std::string::npos; }, bound, std::chrono::milliseconds(50));
    }

private:
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string folder_;
    pid_t pid_ = -1;
    bool started_ = false;
    int ended_ = 0;
};

// A running process's resident size in kB (0 once it is gone).
inline long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
