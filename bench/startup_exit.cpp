// Start-up and exit of the whole client under a private Xvfb, beside a bare
// SDL program that opens its window the same way (bench_bare_sdl_window,
// built with this benchmark): the time from the exec to the first top-level
// window being mapped that lasts (seen as the X server's MapNotify on the
// root window; a window destroyed or unmapped while the program runs, as SDL
// replaces a window a renderer cannot draw into, does not count; the rounds
// whose first window was replaced are counted), and from SIGTERM to the
// process's exit. The client streams from the loopback host with its
// control channel over TCP, as a launcher starts it. Rounds alternate
// between the two programs so that both see the same load.
//
// Stop rounds: SIGTERM comes at a random moment 0 to 2 s after the exec, in
// the start-up as often as in the run, as a launcher cancels a start: the
// time from SIGTERM to the process's end, median and max; how many ended by
// the signal itself (it came before the program's handler was in place: the
// dynamic loader's and the first lines' milliseconds for the client, SDL's
// start for the bare program) and how many ended with another status than 0
// (a failure for the client).
//
// A third program, the bare one linked with the client's shared libraries
// (its modules' included), shows how much of the client's start is the
// dynamic loader's, and what the start would cost without the modules.
//
// The rounds run twice: on the machine as it is, then loaded, with
// stress-ng keeping one CPU worker per core busy beside them (as a player's
// machine is when a game or a build runs beside the client): the exit must
// stay quick there too; each program runs twice SETTLE_MS there before it
// is asked to quit. Without stress-ng the loaded case is skipped.
//
//   bench_startup_exit [ROUNDS] [SETTLE_MS] [CLIENT [SECOND_CLIENT]]
//
// CLIENT is the client program to run (default: the one built here);
// SECOND_CLIENT, another build's, runs in the same rounds right after it, so
// that two builds are compared on the same load. Both are started in the
// client's working folder: give absolute paths.
// ROUNDS defaults to 10; SETTLE_MS (default 4000) is how long each program
// runs after its window is mapped before it is asked to quit: long enough
// for the client's renderer to be made and its pictures shown, so that the
// exit is measured in the running session and not behind the renderer's
// start (software GL takes about a second to load here). A client round
// that had shown no picture by its exit counts as a failure.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/media_fixtures.h"
#include "common/private_display.h"
#include "common/temp_dir.h"
#include "tools/host_process.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kClient = std::string(CG_BINARY_DIR) + "/client/CloudGameTQ8";
const std::string kBare = std::string(CG_BINARY_DIR) + "/bench/bench_bare_sdl_window";
const std::string kBareLibs = std::string(CG_BINARY_DIR) + "/bench/bench_bare_sdl_window_libs";
// What each program writes: the bare program once its renderer is made,
// the client at its exit (no picture shown means the round ended too soon).
const char* const kBareReady = "bare: renderer ready";
const char* const kClientSession = "session: frames received";
const char* const kClientNothingShown = ", shown 0,";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string LoadAverage()
{
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

struct Figures {
    std::vector<double> window, exit;
    int failures = 0;
    // Rounds whose first window was replaced by another.
    int replaced = 0;
};

// Median, lowest and highest, in milliseconds.
std::string Summary(std::vector<double> v)
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%7.1f (%6.1f .. %6.1f)", v[v.size() / 2], v.front(), v.back());
    return text;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Watches the root window for maps, unmaps and ends of top-level windows.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : x_(XOpenDisplay(display.c_str()))
    {
        if (x_ == nullptr) return;
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XSync(x_, True);
    }
    ~MapWatch()
    {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    // Drops what was seen so far.
    void clear()
    {
        XSync(x_, False);
        while (XPending(x_) > 0) {
            XEvent e;
            XNextEvent(x_, &e);
        }
        maps_.clear();
    }
    // Waits at most until `end` for the first map of a managed top-level
    // window; false when none came.
    bool awaitMap(Clock::time_point end)
    {
        for (;;) {
            take();
            if (!maps_.empty()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            poll(&p, 1, int(left));
        }
    }
    // After the program has run a while: the time of the first map of a
    // window that is still there (a window the program destroyed or
    // unmapped to make another, as SDL does when a renderer needs other
    // graphics, does not count), and whether that was the first window
    // mapped. False when no window is left.
    bool lastingMap(Clock::time_point* at, bool* first)
    {
        XSync(x_, False);
        take();
        for (size_t i = 0; i < maps_.size(); ++i) {
            if (maps_[i].gone) continue;
            *at = maps_[i].at;
            *first = i == 0;
            return true;
        }
        return false;
    }

private:
    struct Map {
        Window window;
        Clock::time_point at;
        bool gone;
    };
    // Every event that has arrived, at the time it is read.
    void take()
    {
        while (XPending(x_) > 0) {
            XEvent e;
            XNextEvent(x_, &e);
            const auto now = Clock::now();
            if (e.type == MapNotify && !e.xmap.override_redirect) maps_.push_back({e.xmap.window, now, false});
            const Window ended = e.type == DestroyNotify ? e.xdestroywindow.window
                                 : e.type == UnmapNotify ? e.xunmap.window
                                                         : 0;
            for (Map& m : maps_)
                if (ended != 0 && m.window == ended) m.gone = true;
        }
    }

    Display* x_;
    std::vector<Map> maps_;
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& folder, const std::string& out)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool FileHas(const std::string& path, const char* text)
{
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

// One start, window, settle, SIGTERM and exit of a program; its output
// must then hold `expected` and not `refused` (when given).
void Round(MapWatch& watch, const std::vector<std::string>& args, const std::string& folder, const char* expected,
           const char* refused, int settleMs, Figures* figures)
{
    watch.clear();
    const std::string output = folder + "/output.txt";
    unlink(output.c_str());
    const auto start = Clock::now();
    const pid_t pid = Spawn(args, folder, output);
    if (pid <= 0) {
        ++figures->failures;
        return;
    }
    bool shown = watch.awaitMap(start + std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    Clock::time_point mapped;
    bool first = false;
    shown = shown && watch.lastingMap(&mapped, &first);
    if (shown) figures->window.push_back(Ms(mapped - start));
    if (shown && !first) ++figures->replaced;
    const auto term = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto ended = Clock::now();
    const bool readied = FileHas(output, expected) && (refused == nullptr || !FileHas(output, refused));
    if (!shown || !readied || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: window %s, %s, status %d\n", args[0].c_str(), shown ? "mapped" : "not mapped",
                     readied ? "output as expected" : "output not as expected", status);
        ++figures->failures;
        return;
    }
    figures->exit.push_back(Ms(ended - term));
}

struct StopFigures {
    std::vector<double> exit;
    int bySignal = 0;
    int notZero = 0;
};

// One start of a program stopped by SIGTERM `afterMs` after the exec.
void StopRound(const std::vector<std::string>& args, const std::string& folder, int afterMs, StopFigures* figures)
{
    const std::string output = folder + "/output.txt";
    unlink(output.c_str());
    const pid_t pid = Spawn(args, folder, output);
    if (pid <= 0) {
        ++figures->notZero;
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const auto term = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    figures->exit.push_back(Ms(Clock::now() - term));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ++figures->bySignal;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++figures->notZero;
}

// A CPU burner on every core (stress-ng), ended by the destructor.
class CpuLoad {
public:
    CpuLoad()
    {
        const std::vector<std::string> args = {"/usr/bin/stress-ng", "--cpu", std::to_string(Cores()), "--quiet"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (access(args[0].c_str(), X_OK) != 0 ||
            posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // its workers busy before the first round
        if (pid_ > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    ~CpuLoad()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0; }
    static unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

private:
    pid_t pid_ = -1;
};

// A loopback TCP port free now, as the system picks one, for the host's
// control channel; -1 when none was had.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int settleMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 4000;
    fixtures::PrivateDisplay display;
    if (display.name().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.name().c_str(), 1);
    // No sound server under Xvfb: both programs use SDL's silent device.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    MapWatch watch(display.name());
    if (!watch.ok()) return 1;

    TempDir dir("cg_bench_startup");
    const std::string video = fixtures::makeVideo(dir, "game.h264", fixtures::fixedGopClip("h264", 30, 90, 30));
    if (video.empty()) return 1;
    const std::string script = dir.Write("host.script", "wait 100\n");
    const int controlPort = FreePort();
    if (controlPort < 0) {
        std::perror("no free loopback port");
        return 1;
    }
    HostProcess host;
    if (!host.start({"--video", video, "--loop", "--control-port", std::to_string(controlPort), "--control-transport",
                     "tcp", "--control-script", script, "--user", "player", "--password", "pw"}))
        return 1;
    const std::string listening = host.await("listening on 127.0.0.1:");
    if (listening.empty()) {
        std::fprintf(stderr, "the loopback host did not start:\n%s", host.all().c_str());
        return 1;
    }
    const std::string media = listening.substr(23);
    // The client's working folder: its configuration and the overlay's
    // pictures, which it reads from there.
    const std::string clientFolder = dir.file("client");
    const std::string bareFolder = dir.file("bare");
    fixtures::run("mkdir -p '" + clientFolder + "/config/UI' '" + bareFolder +
                  "' && cp -r '" CG_SOURCE_DIR "/config/UI/SuspensionImage' '" + clientFolder + "/config/UI/'");
    std::ofstream(clientFolder + "/c.conf") << "title = Start-up bench\ncontrol-enabled = true\n";
    // Packed as the client reads it, in a long: a controller port times
    // 100000 is beyond an int from port 21475 on.
    const long packedPorts = static_cast<long>(controlPort) * 100000 + std::stol(media);
    std::vector<std::string> client = {argc > 3 ? std::string(argv[3]) : kClient,
                                       "c.conf",
                                       "vantor://127.0.0.1:" + media,
                                       std::to_string(packedPorts),
                                       "0",
                                       "0",
                                       "1",
                                       "pw",
                                       "player",
                                       "1000"};
    // A second client, in the same rounds: two builds on the same load.
    std::vector<std::string> other;
    if (argc > 4) {
        other = client;
        other[0] = argv[4];
    }
    const std::vector<std::string> bare = {kBare};
    const std::vector<std::string> bareLibs = {kBareLibs};

    const auto runCase = [&](const char* name, int settleMs) {
        const std::string loadBefore = LoadAverage();
        Figures clientFigures, otherFigures, bareFigures, bareLibsFigures;
        for (int i = 0; i < rounds; ++i) {
            Round(watch, bare, bareFolder, kBareReady, nullptr, settleMs, &bareFigures);
            Round(watch, bareLibs, bareFolder, kBareReady, nullptr, settleMs, &bareLibsFigures);
            Round(watch, client, clientFolder, kClientSession, kClientNothingShown, settleMs, &clientFigures);
            if (!other.empty())
                Round(watch, other, clientFolder, kClientSession, kClientNothingShown, settleMs, &otherFigures);
        }
        const std::string loadAfter = LoadAverage();

        std::printf("%s: %d rounds, SIGTERM %d ms after the window; load average before %s, after %s\n", name, rounds,
                    settleMs, loadBefore.c_str(), loadAfter.c_str());
        std::printf("%-14s %-44s %-34s %-9s %s\n", "ms", "launch -> lasting window: median (min .. max)",
                    "SIGTERM -> exit", "failures", "first window replaced");
        const auto row = [](const char* rowName, const Figures& f) {
            std::printf("%-14s %-44s %-34s %-9d %d\n", rowName, Summary(f.window).c_str(), Summary(f.exit).c_str(),
                        f.failures, f.replaced);
        };
        row("bare SDL", bareFigures);
        row("bare+libs", bareLibsFigures);
        row("CloudGameTQ8", clientFigures);
        if (!other.empty()) row("second client", otherFigures);
        const double bareWindow = Median(bareFigures.window);
        if (bareWindow > 0)
            std::printf(
                "launch -> lasting window, client / bare SDL: %.2f; bare SDL with the client's libraries / bare SDL: "
                "%.2f\n",
                Median(clientFigures.window) / bareWindow, Median(bareLibsFigures.window) / bareWindow);
        std::printf("%s: client SIGTERM -> exit median %.1f ms", name, Median(clientFigures.exit));
        if (!other.empty()) std::printf(", second client %.1f ms", Median(otherFigures.exit));
        std::printf("\n\n");
        std::fflush(stdout);

        // A stop at any moment of the first two seconds, the same moment
        // for each program of a round.
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> moment(0, 2000);
        StopFigures clientStops, otherStops, bareStops;
        const std::string stopLoadBefore = LoadAverage();
        for (int i = 0; i < rounds; ++i) {
            const int afterMs = moment(random);
            StopRound(bare, bareFolder, afterMs, &bareStops);
            StopRound(client, clientFolder, afterMs, &clientStops);
            if (!other.empty()) StopRound(other, clientFolder, afterMs, &otherStops);
        }
        std::printf("%s: %d rounds, SIGTERM 0 to 2000 ms after the exec; load average before %s, after %s\n", name,
                    rounds, stopLoadBefore.c_str(), LoadAverage().c_str());
        std::printf("%-14s %-34s %-10s %-20s %s\n", "ms", "SIGTERM -> end: median (min .. max)", "max",
                    "ended by the signal", "other status than 0");
        const auto stopRow = [](const char* rowName, const StopFigures& f) {
            const double max = f.exit.empty() ? 0 : *std::max_element(f.exit.begin(), f.exit.end());
            std::printf("%-14s %-34s %-10.1f %-20d %d\n", rowName, Summary(f.exit).c_str(), max, f.bySignal, f.notZero);
        };
        stopRow("bare SDL", bareStops);
        stopRow("CloudGameTQ8", clientStops);
        if (!other.empty()) stopRow("second client", otherStops);
        std::printf("\n");
        std::fflush(stdout);
        // A signal before the handler is in place ends either program by
        // its default action; once it is, the client must end with 0.
        return clientFigures.failures + otherFigures.failures + bareFigures.failures + bareLibsFigures.failures +
               clientStops.notZero + otherStops.notZero;
    };
    int failures = runCase("as it is", settleMs);
    {
        CpuLoad load;
        if (load.running()) {
            char name[64];
            std::snprintf(name, sizeof name, "loaded (stress-ng, %u CPU workers)", CpuLoad::Cores());
            // the renderer and the first pictures take longer there
            failures += runCase(name, 2 * settleMs);
        } else {
            std::printf("loaded: skipped, stress-ng did not start\n");
        }
    }
    return failures == 0 ? 0 : 1;
}
