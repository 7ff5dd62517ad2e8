// The real CloudGameTQ8 on a private X display against the loopback host
// over ENet, stopped by its launcher (SIGTERM) while the host's file prompt
// is open: a stand-in zenity plays the dialog, which never closes by itself
// and starts a process of its own. The first SIGTERM ends the client with
// 0, the dialog and what it started are gone, and the host gets the
// prompt's answer, cancel (message 23, 1014 bytes).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_process.h"
#include "tools/host_process.h"

namespace {

// Gone: no such process, or one that has ended and waits to be reaped.
bool ProcessGone(pid_t pid)
{
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ClientStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAMS("Xvfb", "ffmpeg");
        display_.reset(new fixtures::PrivateDisplay());
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    }

    std::unique_ptr<fixtures::PrivateDisplay> display_;
};

TEST_F(ClientStop, AStopWhileTheFilePromptIsOpenEndsItsDialogAndAnswersCancel)
{
    TempDir work;
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(mkdir(work.file("bin").c_str(), 0755), 0);
    const std::string pids = work.file("dialog.pids");
    const std::string zenity = work.Write("bin/zenity", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids +
                                                            ".part'\nmv '" + pids + ".part' '" + pids + "'\nwait\n");
    ASSERT_EQ(chmod(zenity.c_str(), 0755), 0);
    std::ofstream(work.file("c.conf")) << "title = Client Stop\ncontrol-enabled = true\n";
    // Host message 22: the prompt "save".
    std::ofstream(work.file("host.script")) << "wait 1000\nraw 000c16000400000073617665\n";

    const int port = FreeClientControlPort();
    ASSERT_GT(port, 0);
    HostProcess host;
    ASSERT_TRUE(host.start({"--video", video, "--loop", "--control-port", std::to_string(port), "--control-transport",
                            "enet", "--control-script", work.file("host.script")}));
    const std::string listening = host.await("listening on 127.0.0.1:");
    ASSERT_NE(listening, "");
    const std::string media = listening.substr(23);
    const char* path = std::getenv("PATH");
    ClientProcess client;
    ASSERT_TRUE(client.start(work.path(), display_->name(),
                             {"c.conf", "vantor://127.0.0.1:" + media, std::to_string(port * 100000 + std::stoi(media)),
                              "0", "0", "0", "pw", "player", "1000"},
                             {"PATH=" + work.file("bin") + ":" + (path != nullptr ? path : "")}));
    ASSERT_TRUE(wait_until([&] { return !ReadFile(pids).empty(); })) << client.output();
    pid_t dialog = 0, below = 0;
    std::istringstream(ReadFile(pids)) >> dialog >> below;
    ASSERT_GT(dialog, 0);
    ASSERT_GT(below, 0);

    EXPECT_EQ(client.terminate(), 0) << client.output();
    EXPECT_TRUE(wait_until([&] { return ProcessGone(dialog) && ProcessGone(below); })) << client.log();
    EXPECT_NE(host.await("control: unknown type=23 size=1014"), "") << client.log() << "\nHOST:\n" << host.all();
    // What a failed run left behind.
    kill(below, SIGKILL);
    kill(dialog, SIGKILL);
}

}  // namespace
