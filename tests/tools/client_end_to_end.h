// What the tests of the real CloudGameTQ8 against the loopback host share:
// a private X display (`ClientEndToEnd`, a GoogleTest fixture whose SetUp
// skips a machine without the programs the suite names, and fails CI), one
// run of the host and the client for it (`LoopbackRun`: a working folder of
// its own with the test's c.conf, the host streaming a clip with its control
// server on a free port, the client started against both), the client's
// windows awaited by name, and through `ClientProcess` the client's log
// lines awaited, its SIGTERM and exit status. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/peer.h"
#include "common/private_display.h"
#include "common/temp_dir.h"
#include "tools/client_process.h"
#include "tools/host_process.h"

// How a run starts: the clip the host streams in a loop and the control
// transport ("tcp", "enet" or "quicknet"), then what a test adds.
struct LoopbackStart {
    explicit LoopbackStart(std::string clip, std::string control = "tcp")
        : video(std::move(clip)), transport(std::move(control))
    {
    }
    // The host runs a script: the working folder's host.script, or `file`.
    LoopbackStart& scripted(std::string file = "")
    {
        script = true;
        scriptFile = std::move(file);
        return *this;
    }
    // The host admits the client's media session (its user and password).
    LoopbackStart& withSession()
    {
        session = true;
        return *this;
    }
    // NAME=VALUE entries added to the client's environment.
    LoopbackStart& withEnvironment(std::vector<std::string> entries)
    {
        environment = std::move(entries);
        return *this;
    }

    std::string video, transport, scriptFile;
    bool script = false, session = false;
    std::vector<std::string> environment;
};

// The host and the client of one run, in a working folder of their own. The
// client goes first, then the host (each killed when still running), then
// the folder.
class LoopbackRun {
public:
    TempDir work;
    HostProcess host;
    ClientProcess client;

    // Starts the host, waits for its media port, then starts the client
    // with "c.conf" against it (user "player", password "pw", 1000 kB/s)
    // on `display` (none: "", for SDL's dummy video driver); false, with
    // failure() saying which, when one of them did not start.
    bool start(const std::string& display, const LoopbackStart& how)
    {
        const int port = FreeClientControlPort();
        if (port <= 0) return fail("no free control port");
        controlPort_ = port;
        std::vector<std::string> args = {"--video", how.video, "--loop", "--control-port", std::to_string(port)};
        args.insert(args.end(), {"--control-transport", how.transport});
        if (how.script)
            args.insert(args.end(),
                        {"--control-script", how.scriptFile.empty() ? work.file("host.script") : how.scriptFile});
        if (how.session) args.insert(args.end(), {"--user", "player", "--password", "pw"});
        if (!host.start(args)) return fail("the host did not start");
        const std::string listening = host.await("listening on 127.0.0.1:");
        if (listening.empty()) return fail("the host printed no media port");
        const std::string media = listening.substr(23);
        if (!client.start(work.path(), display,
                          {"c.conf", "vantor://127.0.0.1:" + media, std::to_string(port * 100000 + std::stoi(media)),
                           "0", "0", TransportCode(how.transport), "pw", "player", "1000"},
                          how.environment))
            return fail("the client did not start");
        return true;
    }

    const std::string& failure() const { return failure_; }
    // The host's control port, once start() has chosen it.
    int controlPort() const { return controlPort_; }

private:
    // The client's transport argument for the host's name of a transport.
    static std::string TransportCode(const std::string& transport)
    {
        return transport == "enet" ? "0" : transport == "quicknet" ? "2" : "1";
    }
    bool fail(const std::string& why)
    {
        failure_ = why;
        return false;
    }

    std::string failure_;
    int controlPort_ = 0;
};

// A test of the real client on a private display of its own.
class ClientEndToEnd : public ::testing::Test {
protected:
    // `programs`: what the suite runs besides the client and the host;
    // `screen`: the display's size and depth, as "WxHxD".
    explicit ClientEndToEnd(std::vector<std::string> programs = {"Xvfb", "xdotool", "ffmpeg"},
                            std::string screen = "1280x800x24")
        : programs_(std::move(programs)), screen_(std::move(screen))
    {
    }

    void SetUp() override
    {
        REQUIRE_PROGRAMS(programs_);
        display_ = std::make_unique<fixtures::PrivateDisplay>(screen_);
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    }

    // Starts `run` on the display.
    bool Start(LoopbackRun& run, const LoopbackStart& how) { return run.start(display_->name(), how); }

    // A shell command on the display, bounded against a hang (a window
    // search waits for the client's window).
    std::string OnDisplay(const std::string& command, bool* ok = nullptr)
    {
        return peer::trim(peer::run("DISPLAY=" + display_->name() + " timeout 60 " + command + " 2>/dev/null", ok));
    }

    // The ids of the windows whose name matches `pattern` (of the mapped
    // ones with `visible`), one a line, once there is one; empty when none
    // came within a minute.
    std::string AwaitWindows(const std::string& pattern, bool visible = false)
    {
        return OnDisplay(std::string("xdotool search --sync ") + (visible ? "--onlyvisible " : "") + "--name '" +
                         pattern + "'");
    }

    // The name of the first window whose name matches `pattern`, once there
    // is one.
    std::string WindowNamed(const std::string& pattern)
    {
        const std::string ids = AwaitWindows(pattern);
        if (ids.empty()) return "";
        return OnDisplay("xdotool getwindowname " + ids.substr(0, ids.find('\n')));
    }

    std::unique_ptr<fixtures::PrivateDisplay> display_;

private:
    std::vector<std::string> programs_;
    std::string screen_;
};
