// The real CloudGameTQ8 on a private X display, given what it must refuse
// or tell the player about:
// - the loopback host sends an animated cursor whose 85-byte PNG decodes to
//   40000x1 (made here with Python's zlib), selects it and asks for it
//   fifty times over: the client refuses it in one log line, stays up, and
//   ends with status 0 on SIGTERM;
// - FFmpeg's libraries do not load (an empty file stands for libavutil):
//   the window title says the video cannot be decoded;
// - the launcher stops it while the host's file prompt is open: the
//   dialog ends and the host is answered with cancel;
// - the launcher stops it while its main thread is held by a display
//   server that no longer answers: the run still ends with 0, the host
//   told and the log closed;
// - the launcher stops it while its first window or its renderer is being
//   made: the run ends with 0 and starts nothing more.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/media_fixtures.h"
#include "common/peer.h"
#include "common/private_display.h"
#include "common/process_gone.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "tools/client_end_to_end.h"

namespace {

const std::string kCodecModule = std::string(CG_BINARY_DIR) + "/client/cg_codec.so";

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A 1-bit grey PNG of width x height, every row zero, compressed; in
// hexadecimal.
std::string GreyPngHex(int width, int height)
{
    const std::string script =
        "import struct,sys,zlib\n"
        "w,h=int(sys.argv[1]),int(sys.argv[2])\n"
        "def chunk(t,b): return struct.pack('>I',len(b))+t+b+struct.pack('>I',zlib.crc32(t+b))\n"
        "raw=(b'\\0'*(1+(w+7)//8))*h\n"
        "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,1,0,0,0,0))"
        "+chunk(b'IDAT',zlib.compress(raw,9))+chunk(b'IEND',b'')\n"
        "sys.stdout.write(png.hex())\n";
    return peer::trim(peer::run(std::string(CG_PYTHON3) + " -c \"" + script + "\" " + std::to_string(width) + " " +
                                std::to_string(height)));
}

// Host message 12, one fragment that is also the last (flag 2) of
// animated cursor `number`, as the host's `raw` line (hexadecimal).
std::string AnimatedCursorMessage(int number, const std::string& pngHex)
{
    const size_t bytes = pngHex.size() / 2, size = 12 + bytes;
    char head[32];
    std::snprintf(head, sizeof head, "%02x%02x0c00%02x%02x%02x%02x%02x%02x0002", unsigned(size >> 8),
                  unsigned(size & 0xFF), unsigned(bytes & 0xFF), unsigned((bytes >> 8) & 0xFF), 0u, 0u,
                  unsigned(number & 0xFF), unsigned(number >> 8));
    return head + pngHex;
}

using ClientRefusals = ClientEndToEnd;

TEST_F(ClientRefusals, AnAnimatedCursorTooWideIsRefusedInOneLineAndTheClientEndsNormally)
{
    LoopbackRun run;
    const TempDir& work = run.work;
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
    ASSERT_FALSE(video.empty());
    const std::string png = GreyPngHex(40000, 1);
    // Some 85 bytes, as zlib compresses the 5001 zero bytes of its row;
    // one message carries it.
    ASSERT_FALSE(png.empty());
    ASSERT_LE(png.size() / 2, 1012u) << png;
    // The configured cursor makes the cursor folder; the animated one is
    // entered after it, at index 1.
    ASSERT_EQ(mkdir(work.file("config").c_str(), 0755), 0);
    const std::string goodHex = GreyPngHex(16, 16);
    ASSERT_FALSE(goodHex.empty());
    std::string good;
    for (size_t i = 0; i + 1 < goodHex.size(); i += 2) good += char(std::stoi(goodHex.substr(i, 2), nullptr, 16));
    std::ofstream(work.file("config/cursor.png"), std::ios::binary) << good;
    std::ofstream(work.file("c.conf")) << "title = Client Refusals\ncontrol-enabled = true\n"
                                          "control-send-mouse-motion = true\n0 = /cursor.png\n";
    // Selected, shown, and shown again as often as a host cares to; the
    // title comes after them through the same queue, so once the window
    // carries it the client has dealt with all of them.
    std::ofstream(work.file("host.script")) << "wait 1500\nraw " << AnimatedCursorMessage(0, png)
                                            << "\ncursor 1\nshowcursor 1\nflood 50 10 0001\ntitle Cursor Done\n";

    HostProcess& host = run.host;
    ClientProcess& client = run.client;
    ASSERT_TRUE(Start(run, LoopbackStart(video).scripted())) << run.failure() << "\n" << host.all();
    ASSERT_NE(host.await("control: script sent: flood 50 10 0001"), "") << client.output();

    EXPECT_EQ(WindowNamed("^Cursor Done$"), "Cursor Done") << client.output();
    // The refusal came before the title; its line may reach the log file
    // after it.
    EXPECT_TRUE(client.awaitLog("refused the cursor picture")) << client.log();
    EXPECT_TRUE(client.running()) << client.output();
    EXPECT_EQ(client.terminate(), 0) << client.output();
    // Counted in the whole log, once the client has ended.
    const std::string log = client.log();
    EXPECT_EQ(Occurrences(log, "refused the cursor picture"), 1u) << log;
    EXPECT_NE(log.find("40000x1 is larger than 512 pixels a side"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "[X11] error"), 0u) << log;
}

TEST_F(ClientRefusals, VideoLibrariesThatDoNotLoadAreSaidInTheWindowTitle)
{
    TempDir work;
    // A library of FFmpeg's that the codec module links, and an empty file
    // under its name first on the loader's path: the module does not load.
    const std::string soname =
        peer::trim(peer::run("readelf -d '" + kCodecModule + "' | grep -o 'libavutil\\.so\\.[0-9]*' | head -n 1"));
    ASSERT_FALSE(soname.empty());
    ASSERT_EQ(mkdir(work.file("lib").c_str(), 0755), 0);
    std::ofstream(work.file("lib/" + soname)).flush();
    std::ofstream(work.file("c.conf")) << "title = Client Refusals\ncontrol-enabled = false\n";

    ClientProcess client;
    ASSERT_TRUE(client.start(work.path(), display_->name(),
                             {"c.conf", "vantor://127.0.0.1:" + std::to_string(FreeClientControlPort())},
                             {"LD_LIBRARY_PATH=" + work.file("lib")}));
    const std::string notice = "无法解码视频 (cg_codec.so did not load) | ";
    const std::string title = WindowNamed("did not load");
    EXPECT_EQ(title.rfind(notice, 0), 0u) << title << "\n" << client.output();
    // Logged before the title was set; the line may reach the file after it.
    EXPECT_TRUE(client.awaitLog("the video cannot be decoded")) << client.log();
    EXPECT_TRUE(client.running()) << client.output();
    EXPECT_EQ(client.terminate(), 0) << client.output();
    // Counted in the whole log, once the client has ended.
    const std::string log = client.log();
    EXPECT_EQ(Occurrences(log, "the video cannot be decoded"), 1u) << log;
    // One line says which module and which of its libraries.
    EXPECT_EQ(Occurrences(log, "load module"), 1u) << log;
    EXPECT_NE(log.find(soname), std::string::npos) << log;
}

// Stopped by its launcher (SIGTERM) while the host's file prompt is open
// (over ENet): a stand-in zenity plays the dialog, which never closes by
// itself and starts a process of its own. The first SIGTERM ends the
// client with 0, the dialog and what it started are gone, and the host
// gets the prompt's answer, cancel (message 23, 1014 bytes).
TEST_F(ClientRefusals, AStopWhileTheFilePromptIsOpenEndsItsDialogAndAnswersCancel)
{
    LoopbackRun run;
    const TempDir& work = run.work;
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

    const char* path = std::getenv("PATH");
    HostProcess& host = run.host;
    ClientProcess& client = run.client;
    ASSERT_TRUE(Start(run, LoopbackStart(video, "enet")
                               .scripted()
                               .withEnvironment({"PATH=" + work.file("bin") + ":" + (path != nullptr ? path : "")})))
        << run.failure() << "\n"
        << host.all();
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

// The main thread's count of context switches, from /proc; -1 when the
// process is gone.
long long MainThreadSwitches(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    long long switches = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            switches = std::max(0LL, switches) + std::atoll(line.c_str() + line.find(':') + 1);
    return switches;
}

// Stopped by its launcher (SIGTERM) while the main thread waits on the X
// server, held here as a server that no longer answers (its requests, the
// pictures drawn, the wake-ups of the event loop all wait): the stop does
// not wait for the main thread. The client ends with 0 while the server is
// still held, the host hears the control channel's end (an ENet
// disconnect, which only the client's stop sends) and the log is closed.
// A client built with sanitizers releases everything on the main thread
// first: there the stop waits for the display, and this runs with the
// shipped client (CG_PROGRAMS_DIR) only.
TEST_F(ClientRefusals, AStopWhileTheDisplayHoldsTheMainThreadEndsTheRunWithZero)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* programs = std::getenv("CG_PROGRAMS_DIR");
    if (programs == nullptr || *programs == '\0')
        GTEST_SKIP() << "a client built with sanitizers stops on the main thread";
#endif
    LoopbackRun run;
    const TempDir& work = run.work;
    const std::string video =
        fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
    ASSERT_FALSE(video.empty());
    std::ofstream(work.file("c.conf")) << "title = Client Stop\ncontrol-enabled = true\n";
    HostProcess& host = run.host;
    ClientProcess& client = run.client;
    ASSERT_TRUE(Start(run, LoopbackStart(video, "enet"))) << run.failure() << "\n" << host.all();
    ASSERT_NE(host.await("control-server: a new client connected"), "") << client.output();
    ASSERT_TRUE(client.awaitLog("[SDL] main window created")) << client.output();

    // Released whatever the outcome, so that the display can end.
    struct Held {
        fixtures::PrivateDisplay& display;
        ~Held() { display.release(); }
    } held{*display_};
    display_->hold();
    // The main thread has run into the held server once it no longer runs
    // while pictures keep coming.
    long long before = MainThreadSwitches(client.pid());
    ASSERT_TRUE(wait_until([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long now = MainThreadSwitches(client.pid());
        const bool still = now == before;
        before = now;
        return still;
    })) << client.output();

    EXPECT_EQ(client.terminate(), 0) << client.output();
    EXPECT_NE(host.await("control-server: ctrl stream client disconnected."), "") << client.log() << "\nHOST:\n"
                                                                                  << host.all();
    EXPECT_TRUE(client.awaitLog("[SDL] exit ...")) << client.log();
}

// Whether this client runs its stop on the main thread (built with
// sanitizers, unless the test runs the shipped one): that stop waits for
// what the main thread is doing.
bool ClientStopsOnMainThread()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* programs = std::getenv("CG_PROGRAMS_DIR");
    return programs == nullptr || *programs == '\0';
#else
    return false;
#endif
}

// Stopped by its launcher (SIGTERM) while its main thread is held in the
// making of the first window, or of the renderer (a stand-in GL library
// holds it there, as software GL on a busy machine does for seconds): the
// client ends with 0, with the making still held where the stop does not
// wait for the main thread; after the signal the host sees no new control
// connection (TCP, which starts after the window) and no media session.
// A client that stops on its main thread gets the making let go once it
// has heard the signal, and must then go no further.
TEST_F(ClientRefusals, AStopWhileTheWindowOrTheRendererIsBeingMadeStartsNothingMore)
{
    const bool onMainThread = ClientStopsOnMainThread();
    for (const std::string point : {"window", "renderer"}) {
        SCOPED_TRACE(point);
        LoopbackRun run;
        const TempDir& work = run.work;
        const std::string video =
            fixtures::makeVideo(work, "game.h264", fixtures::fixedGopClip("h264", 30, 30, 15, "320x180"));
        ASSERT_FALSE(video.empty());
        std::ofstream(work.file("c.conf")) << "title = Client Stop\ncontrol-enabled = true\n";
        const std::string held = work.file("held"), release = work.file("release");
        HostProcess& host = run.host;
        ClientProcess& client = run.client;
        // Let go whatever the outcome, so that nothing waits five minutes.
        struct Release {
            std::string path;
            ~Release() { std::ofstream(path).flush(); }
        } letGo{release};
        ASSERT_TRUE(Start(
            run, LoopbackStart(video).withSession().withEnvironment(
                     {"SDL_OPENGL_LIBRARY=" GL_HOLD_MODULE, "CG_GL_HOLD=" + point, "CG_GL_HOLD_DIR=" + work.path()})))
            << run.failure() << "\n"
            << host.all();
        ASSERT_TRUE(wait_until([&] { return access(held.c_str(), F_OK) == 0; })) << client.output();
        const std::string controlConnected = "control-server: Accept a new connection from";
        const std::string mediaSession = "new client from: 127.0.0.1:";
        size_t controls = 0, sessions = 0;
        if (point == "renderer") {
            // The control channel and the session start beside the
            // renderer's making: both are there before the stop.
            ASSERT_NE(host.await(controlConnected), "") << client.output();
            ASSERT_TRUE(wait_until([&] { return Occurrences(host.all(), mediaSession) > 0; })) << client.output();
            controls = sessions = 1;
        }

        ASSERT_EQ(kill(client.pid(), SIGTERM), 0);
        if (onMainThread) {
            ASSERT_TRUE(client.awaitLog("signal 15: the run ends")) << client.output();
            std::ofstream(release).flush();
        }
        EXPECT_TRUE(wait_until([&] { return !client.running(); })) << client.output();
        if (!onMainThread) {
            EXPECT_NE(access(release.c_str(), F_OK), 0) << "the stop waited for the making";
        }
        EXPECT_EQ(client.terminate(), 0) << client.output();

        const std::string hostLines = host.all();
        EXPECT_EQ(Occurrences(hostLines, controlConnected), controls) << hostLines;
        EXPECT_EQ(Occurrences(hostLines, mediaSession), sessions) << hostLines;
        EXPECT_TRUE(client.awaitLog("[SDL] exit ...")) << client.log();
        // The whole log: the client has ended.
        const std::string log = client.log();
        if (point == "window") {
            // Neither the session's stages nor the control thread began.
            EXPECT_EQ(log.find("Initializing platform..."), std::string::npos) << log;
            EXPECT_EQ(log.find("controller client tcp connect"), std::string::npos) << log;
        } else {
            // The host was told: the control channel's end.
            EXPECT_NE(host.await("control-server: Disconnected from"), "") << log << "\nHOST:\n" << host.all();
        }
    }
}

}  // namespace
