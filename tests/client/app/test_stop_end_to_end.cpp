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
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

namespace {

class StopEndToEnd : public ClientEndToEnd {
protected:
    StopEndToEnd() : ClientEndToEnd({"Xvfb", "ffmpeg"}) {}
};

TEST_F(StopEndToEnd, AStopWithTheFilePromptOpenAnswersItEveryTime)
{
    TempDir media;
    const std::string video =
        fixtures::makeVideo(media, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
    ASSERT_FALSE(video.empty());
    struct Case {
        const char* transport;  // the host's word
        int stops;
    };
    // Before the stop wrote what it queued, TCP lost the cancel at about
    // two stops in three and QuickNet at one in two.
    const Case cases[] = {{"tcp", 5}, {"quicknet", 3}};
    for (const Case& c : cases) {
        for (int stop = 0; stop < c.stops; stop++) {
            SCOPED_TRACE(std::string(c.transport) + " stop " + std::to_string(stop));
            LoopbackRun run;
            const TempDir& work = run.work;
            ASSERT_EQ(mkdir(work.file("bin").c_str(), 0755), 0);
            const std::string pids = work.file("dialog.pids");
            const std::string zenity =
                work.Write("bin/zenity", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" + pids + ".part'\nmv '" + pids +
                                             ".part' '" + pids + "'\nwait\n");
            ASSERT_EQ(chmod(zenity.c_str(), 0755), 0);
            std::ofstream(work.file("c.conf")) << "title = Client Stop\ncontrol-enabled = true\n";
            // Host message 22: the prompt "save".
            std::ofstream(work.file("host.script")) << "wait 500\nraw 000c16000400000073617665\n";
            const char* path = std::getenv("PATH");
            ASSERT_TRUE(
                Start(run, LoopbackStart(video, c.transport)
                               .scripted()
                               .withEnvironment({"PATH=" + work.file("bin") + ":" + (path != nullptr ? path : "")})))
                << run.failure() << "\n"
                << run.host.all();
            ASSERT_TRUE(wait_until([&] { return !ReadFile(pids).empty(); })) << run.client.output();
            pid_t dialog = 0, below = 0;
            std::istringstream(ReadFile(pids)) >> dialog >> below;

            EXPECT_EQ(run.client.terminate(), 0) << run.client.output();
            // The client has ended: what the host will get, it has (a
            // third of the usual bound, which a failure waits out).
            EXPECT_NE(run.host.await("control: unknown type=23 size=1014", int(kWaitBound.count()) / 3), "")
                << run.client.log() << "\nHOST:\n"
                << run.host.all();
            // What a failed run left behind.
            if (below > 0) kill(below, SIGKILL);
            if (dialog > 0) kill(dialog, SIGKILL);
        }
    }
}

}  // namespace
