// The real CloudGameTQ8 as a child process of a test, in a working folder
// of the test's own, on a private X display: its output goes to
// client.out there and its log below logs/. Also a free control port, the
// plain start of the client against the loopback host, and a process's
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
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

const std::string kClientProgram = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";

// The client a ClientProcess runs: this build's, or with CG_PROGRAMS_DIR set
// that of the build it names (the shipped, non-sanitized programs).
inline std::string ClientProgram()
{
    const char* dir = std::getenv("CG_PROGRAMS_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) + "/client/CloudGameTQ8" : kClientProgram;
}

inline bool ProgramInstalled(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The first of `programs` that is not installed, or "".
inline std::string MissingProgram(std::initializer_list<const char*> programs)
{
    for (const char* program : programs)
        if (!ProgramInstalled(program)) return program;
    return "";
}

// In a test's SetUp: a machine without these programs cannot run it, and
// skips it; CI must have them, so there it fails.
#define REQUIRE_PROGRAMS(...)                                                                        \
    do {                                                                                             \
        const std::string missing_ = MissingProgram({__VA_ARGS__});                                  \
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
// client.out there, the display and the test environment (`environment`
// adds NAME=VALUE entries), then the program with `argv` (argv[0] first).
[[noreturn]] inline void ExecClient(const std::string& folder, const std::string& display,
                                    std::vector<std::string> argv, const std::vector<std::string>& environment = {})
{
    if (chdir(folder.c_str()) != 0) _exit(120);
    int out = open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    setenv("DISPLAY", display.c_str(), 1);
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
    // `display`; `environment` adds NAME=VALUE entries.
    bool start(const std::string& folder, const std::string& display, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {})
    {
        folder_ = folder;
        std::vector<std::string> argv = {ClientProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ != 0) return pid_ > 0;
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

    // SIGTERM, then the exit status once it has ended (-1 when it did not
    // end within `bound`, or ended by a signal).
    int terminate(std::chrono::milliseconds bound = std::chrono::milliseconds(30000))
    {
        if (pid_ > 0) kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + bound;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pid_ > 0) return -1;
        return WIFEXITED(ended_) ? WEXITSTATUS(ended_) : -1;
    }

    // The process, or -1 once it has been reaped.
    pid_t pid() const { return pid_; }

    // What the client has printed so far.
    std::string output() const { return read(folder_ + "/client.out"); }

    // What the client has written to its log files so far.
    std::string log() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ + "/logs", error))
            if (entry.is_regular_file()) all += read(entry.path().string());
        return all;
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
    int ended_ = 0;
};

// Starts the client in `folder` with configuration file "c.conf" against
// the host's media port and control port over `transport` (the client's
// code), with the password "pw" and user "player"; its pid, or -1.
inline pid_t StartClient(const std::string& folder, const std::string& display, int controlPort,
                         const std::string& mediaPort, int transport, const std::vector<std::string>& environment = {})
{
    const std::string packed = std::to_string(controlPort * 100000 + std::stoi(mediaPort));
    const std::string url = "vantor://127.0.0.1:" + mediaPort;
    const std::string transportText = std::to_string(transport);
    const pid_t pid = fork();
    if (pid == 0)
        ExecClient(folder, display,
                   {kClientProgram, "c.conf", url, packed, "0", "0", transportText, "pw", "player", "1000"},
                   environment);
    return pid;
}

// A running process's resident size in kB (0 once it is gone).
inline long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
