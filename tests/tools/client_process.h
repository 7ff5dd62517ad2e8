// The real CloudGameTQ8 as a child process of a test, against the loopback
// host on this machine: a free control port, the start of the client in its
// working folder on a given X display (its output in "client.out"), and its
// resident size.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

const std::string kClient = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";

// A free UDP and TCP port that fits the packed-ports argument (controller
// port * 100000 + media port within an int).
inline int FreeControlPort()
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

// Starts the client in `folder` with configuration file "c.conf" against
// the host's media port and control port over `transport` (the client's
// code), with the password "pw" and user "player"; its pid, or -1.
inline pid_t StartClient(const std::string& folder, const std::string& display, int controlPort,
                         const std::string& mediaPort, int transport)
{
    const std::string packed = std::to_string(controlPort * 100000 + std::stoi(mediaPort));
    const std::string url = "vantor://127.0.0.1:" + mediaPort;
    const std::string transportText = std::to_string(transport);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(120);
        int out = open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("SDL_VIDEODRIVER");
        execl(kClient.c_str(), kClient.c_str(), "c.conf", url.c_str(), packed.c_str(), "0", "0", transportText.c_str(),
              "pw", "player", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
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
