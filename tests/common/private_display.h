// Window tests: a private virtual X display, and the GL driver kept
// loaded for the leak report.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace fixtures {

// Mesa's software GL driver is unloaded when SDL shuts down, which leaves
// its own allocations unattributable in leak reports; keep it loaded so
// they are matched by the driver's name.
inline void keepGlDriverLoaded()
{
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// A virtual X display of the test's own (Xvfb), so that what is on screen
// is not covered by windows of tests running beside it.
class PrivateDisplay {
public:
    // `screen`: Xvfb's size and depth of screen 0, as "WxHxD".
    explicit PrivateDisplay(const std::string& screen = "1280x800x24") : screen_(screen)
    {
        // Servers started at the same moment may pick the same number and
        // one of them gives up: start one at a time, and only keep a server
        // that is still running once its socket is there.
        const int lock = open("/tmp/cg_private_display.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (lock >= 0) flock(lock, LOCK_EX);
        // Other suites start their own servers at the same time, so a start
        // can lose a display number to them: try again after a short pause.
        for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
            if (attempt > 0) usleep(100000 * (attempt < 5 ? attempt : 5));
            start();
        }
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb did not start.
    const std::string& name() const { return name_; }

    // Stops the server where it is, as a display server that no longer
    // answers: its clients' requests wait. release() lets it go on; stop()
    // ends a held server too.
    void hold()
    {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void release()
    {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }

    // Ends the server now, as a display that goes away under its clients.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    void start()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        // -noreset: without it the server starts over each time its last
        // client leaves (every xdotool call), and a client that connects
        // in that moment may find no screen to open.
        const char* argv[] = {"Xvfb",          "-displayfd", fd.c_str(), "-screen",  "0",
                              screen_.c_str(), "-nolisten",  "tcp",      "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), ::environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char number[16] = {};
        const ssize_t n = pid_ > 0 ? read(fds[0], number, sizeof number - 1) : -1;
        close(fds[0]);
        if (n <= 0) {
            stop();
            return;
        }
        const std::string display(number, number + std::strcspn(number, "\n"));
        const std::string socketPath = "/tmp/.X11-unix/X" + display;
        for (int i = 0; i < 250 && running() && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(20000);
        usleep(200000);
        if (!running() || access(socketPath.c_str(), F_OK) != 0) {
            stop();
            return;
        }
        name_ = ":" + display;
    }

    std::string screen_;
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace fixtures
