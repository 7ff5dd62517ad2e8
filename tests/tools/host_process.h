// The loopback game host as a child process of a test: its standard output
// is collected line by line on a reader thread (`lock` guards `lines`; the
// test's thread reads them through the methods below).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/child_output.h"
#include "tools/programs.h"

// The host of the build whose programs the test starts (tools/programs.h).
class HostProcess : public ChildOutput {
public:
    bool start(const std::vector<std::string>& args) { return ChildOutput::start(LoopbackHostProgram(), args); }
    // The same with its standard error among the lines, where it reports
    // what it refused.
    bool startWithErrors(const std::vector<std::string>& args)
    {
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>&1", LoopbackHostProgram()};
        shell.insert(shell.end(), args.begin(), args.end());
        return ChildOutput::start("/bin/sh", shell);
    }

    // The port from "listening on 127.0.0.1:PORT", 0 when not (yet) printed.
    int port()
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l.rfind("listening on 127.0.0.1:", 0) == 0) return std::stoi(l.substr(23));
        return 0;
    }
};
