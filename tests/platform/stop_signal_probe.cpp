// A program that hears the stop signals as the client does, for the
// stop-signal tests, which send it real signals and read what it says:
// "ready" once it hears them, "signal N" for each request its callback
// hears (0: its own), "overrun" when its stop overran the bound, "ended"
// after the stop. Commands on standard input, one a line: "stopping MS"
// (the stop begins, with its bound), "raise" (its own request), "end" (the
// stop has ended: it exits with 0).
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "stopsignal/stop_signal.h"

namespace {

// One write a line, from any thread.
void Say(const std::string& line)
{
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    }
}

void OnRequest(int signal) { Say("signal " + std::to_string(signal)); }

void OnOverrun() { Say("overrun"); }

// The next command line, "" at the end of the input. Its wait is a poll:
// ThreadSanitizer runs a signal's handler at once only on a thread in a
// call it knows to block, as poll, and the main thread is the kernel's
// first choice for a signal; the tests send theirs once it waits here.
std::string NextLine()
{
    static std::string pending;
    for (;;) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, -1) < 0) continue;
        char buffer[64];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return "";
        pending.append(buffer, size_t(n));
    }
}

}  // namespace

int main()
{
    if (!StopSignalStart(OnRequest)) return 2;
    Say("ready");
    for (std::string line = NextLine(); !line.empty(); line = NextLine()) {
        if (line.rfind("stopping ", 0) == 0) {
            StopSignalStopping(std::atoi(line.c_str() + 9), OnOverrun);
            Say("stopping");
        } else if (line == "raise") {
            StopSignalRaise();
        } else if (line == "end") {
            StopSignalStop();
            Say("ended");
            return 0;
        }
    }
    return 3;
}
