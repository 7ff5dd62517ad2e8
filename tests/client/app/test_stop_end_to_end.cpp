// The real CloudGameTQ8 stopped by its launcher (SIGTERM) while the host's
// file prompt is open, against the loopback host over TCP and over QuickNet
// (ENet's stop is tested so in tests/tools): a stand-in zenity plays the
// dialog, which never closes by itself. At every stop the client ends with
// 0 and the host gets the prompt's answer, cancel (message 23, 1014 bytes),
// which the stop queues just before the control channel's end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_process.h"
#include "tools/host_process.h"

namespace {

TEST(StopEndToEnd, AStopWithTheFilePromptOpenAnswersItEveryTime)
{
    REQUIRE_PROGRAMS("Xvfb", "ffmpeg");
    fixtures::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    TempDir media;
    const std::string video =
        fixtures::makeVideo(media, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
    ASSERT_FALSE(video.empty());
    struct Case {
        const char* transport;  // the host's word
        int code;               // the client's
        int stops;
    };
    // Before the stop wrote what it queued, TCP lost the cancel at about
    // two stops in three and QuickNet at one in two.
    const Case cases[] = {{"tcp", 1, 5}, {"quicknet", 2, 3}};
    for (const Case& c : cases) {
        for (int stop = 0; stop < c.stops; stop++) {
            SCOPED_TRACE(std::string(c.transport) + " stop " + std::to_string(stop));
            TempDir work;
            ASSERT_EQ(mkdir(work.file("bin").c_str(), 0755), 0);
            const std::string pids = work.file("dialog.pids");
            const std::string zenity =
                work.Write("bin/zenity", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids + ".part'\nmv '" + pids +
                                             ".part' '" + pids + "'\nwait\n");
            ASSERT_EQ(chmod(zenity.c_str(), 0755), 0);
            std::ofstream(work.file("c.conf")) << "title = Client Stop\ncontrol-enabled = true\n";
            // Host message 22: the prompt "save".
            std::ofstream(work.file("host.script")) << "wait 500\nraw 000c16000400000073617665\n";
            const int port = FreeClientControlPort();
            ASSERT_GT(port, 0);
            HostProcess host;
            ASSERT_TRUE(host.start({"--video", video, "--loop", "--control-port", std::to_string(port),
                                    "--control-transport", c.transport, "--control-script", work.file("host.script")}));
            const std::string listening = host.await("listening on 127.0.0.1:");
            ASSERT_FALSE(listening.empty()) << host.all();
            const std::string mediaPort = listening.substr(23);
            const char* path = std::getenv("PATH");
            ClientProcess client;
            ASSERT_TRUE(client.start(
                work.path(), display.name(),
                {"c.conf", "vantor://127.0.0.1:" + mediaPort, std::to_string(port * 100000 + std::stoi(mediaPort)), "0",
                 "0", std::to_string(c.code), "pw", "player", "1000"},
                {"PATH=" + work.file("bin") + ":" + (path != nullptr ? path : "")}));
            ASSERT_TRUE(wait_until([&] { return !ReadFile(pids).empty(); })) << client.output();
            pid_t dialog = 0, below = 0;
            std::istringstream(ReadFile(pids)) >> dialog >> below;

            EXPECT_EQ(client.terminate(), 0) << client.output();
            // The client has ended: what the host will get, it has (a
            // third of the usual bound, which a failure waits out).
            EXPECT_NE(host.await("control: unknown type=23 size=1014", int(kWaitBound.count()) / 3), "")
                << client.log() << "\nHOST:\n"
                << host.all();
            // What a failed run left behind.
            if (below > 0) kill(below, SIGKILL);
            if (dialog > 0) kill(dialog, SIGKILL);
        }
    }
}

}  // namespace
