// The real CloudGameTQ8 program run as a process: its exit statuses, its
// log, and that the password given to it is written nowhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/text_match.h"
#include "common/wait_until.h"
#include "tools/programs.h"

namespace {

// This build's program, or the shipped one (whose stop runs on the
// stop-signal thread).
const std::string kProgram = ClientProgram();

// Where a hung program's threads are, for the failure's message (gdb's
// answer, or why there is none).
std::string ThreadsOf(pid_t pid)
{
    const std::string command =
        "timeout 60 gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        pclose(pipe);
    }
    return out;
}

// Every regular file below a folder.
void ListFiles(const std::string& dir, std::vector<std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) ListFiles(path, out);
        else out->push_back(path);
    }
    closedir(d);
}

struct RunResult {
    int status = -1000;  // exit status as the parent sees it (0..255)
    std::string output;  // standard output and error
    std::string logs;    // every log file written
    std::vector<std::string> logFiles;
    std::vector<std::string> files;  // every file left in the working folder
};

class Client {
public:
    Client() : tmp_("cg_client"), dir_(tmp_.path()) {}

    void Write(const std::string& name, const std::string& text) const { tmp_.Write(name, text); }

    // Starts the program in the folder; `env` entries override or (with an
    // empty value) remove variables.
    void Start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env)
    {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string var = *e;
            bool replaced = false;
            for (const auto& kv : env)
                if (var.compare(0, kv.first.size() + 1, kv.first + "=") == 0) replaced = true;
            if (!replaced) vars.push_back(var);
        }
        for (const auto& kv : env)
            if (!kv.second.empty()) vars.push_back(kv.first + "=" + kv.second);
        std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        // The output goes beside the folder, so that it is not one of the files left in it.
        const std::string& out = out_.path();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (childSetup_) childSetup_();
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
    }

    // Until the output holds `text`; false at once when the program has
    // ended (it stays to be reaped by Finish).
    bool WaitForOutput(const std::string& text)
    {
        return WaitFor([&] { return ReadFile(out_.path()).find(text) != std::string::npos; });
    }

    // Until the log files hold `text`; false at once when the program has
    // ended (it stays to be reaped by Finish).
    bool WaitForLog(const std::string& text)
    {
        return WaitFor([&] { return Logs().find(text) != std::string::npos; });
    }

    // Runs in the child after its output is set up, before the program starts.
    void SetChildSetup(std::function<void()> setup) { childSetup_ = std::move(setup); }

    void Signal(int sig) { kill(pid_, sig); }

    // Whether the program ignores (or catches) the signal, from the
    // kernel's account of its dispositions.
    bool Ignores(int sig) const { return (Dispositions("SigIgn:") >> (sig - 1)) & 1; }
    bool Catches(int sig) const { return (Dispositions("SigCgt:") >> (sig - 1)) & 1; }

    // Whether the child runs the program (its exec is done), from the kernel.
    bool RunsTheProgram() const
    {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        char* program = realpath(kProgram.c_str(), nullptr);
        const bool same = program != nullptr && std::string(target) == program;
        free(program);
        return same;
    }

    // Until `done`, looked at without a pause between two looks, for a
    // moment the program passes in a millisecond; false at once when the
    // program has ended.
    bool WaitClosely(const std::function<bool()>& done)
    {
        return wait_until(
                   [&] {
                       siginfo_t info{};
                       return done() || (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                         info.si_pid == pid_);
                   },
                   kWaitBound, std::chrono::milliseconds(0)) &&
               done();
    }

    RunResult Finish()
    {
        RunResult run;
        int raw = 0;
        // A bound against a hung program: it is killed and the test fails.
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid_, &raw, WNOHANG) == pid_) break;
            if (i == 599) {
                const std::string threads = ThreadsOf(pid_);
                kill(pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
                ADD_FAILURE() << "the program did not end; its threads:\n" << threads;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
        run.output = ReadFile(out_.path());
        ListFiles(dir_, &run.files);
        ListFiles(dir_ + "/logs", &run.logFiles);
        for (const std::string& f : run.logFiles) run.logs += ReadFile(f);
        return run;
    }

    RunResult Exec(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        Start(args, env);
        return Finish();
    }

    const std::string& dir() const { return dir_; }

    // Until `done`; false at once when the program has ended (it stays to
    // be reaped by Finish).
    bool WaitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 600; ++i) {
            if (done()) return true;
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
                return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Every log file written so far.
    std::string Logs() const
    {
        std::vector<std::string> files;
        ListFiles(dir_ + "/logs", &files);
        std::string all;
        for (const std::string& f : files) all += ReadFile(f);
        return all;
    }

private:
    unsigned long long Dispositions(const std::string& field) const
    {
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
        return 0;
    }

    std::function<void()> childSetup_;
    TempDir tmp_;
    std::string dir_;
    TempFile out_{"", "cg_client_out"};
    pid_t pid_ = -1;
};

const char* kConfig = "title = Test Stream\nVideoQualityLow = 500\ncontrol-enabled = false\n";

TEST(ExitStatus, Table)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* config;  // written as "c.conf" when set
        int status;
        const char* logText;
    };
    const std::string pw511(511, 'p'), pw512(512, 'p'), user255(255, 'u'), user256(256, 'u');
    const std::string url = "rtsp://127.0.0.1:27015";
    const Case cases[] = {
        {"no arguments", {}, nullptr, 0, ""},
        {"no url", {"c.conf"}, kConfig, 255, "missing stream URL"},
        {"missing config", {"none.conf", url}, nullptr, 255, "cannot load configuration file 'none.conf'"},
        {"broken config",
         {"c.conf", url},
         "video-specific[] = x\n",
         255,
         "malformed option (video-specific[] without a key)"},
        {"include cycle", {"c.conf", url}, "include = c.conf\n", 255, "include cycle"},
        {"bad url scheme",
         {"c.conf", "http://127.0.0.1:27015"},
         kConfig,
         255,
         "GA: invalid URL 'http://127.0.0.1:27015'"},
        {"password 512 bytes",
         {"c.conf", url, "0", "1", "0", "1", pw512, "u"},
         kConfig,
         255,
         "main, passwd strlen exceed 511"},
        {"user 256 bytes",
         {"c.conf", url, "0", "1", "0", "1", "p", user256},
         kConfig,
         255,
         "main, user strlen exceed 255"},
        // Accepted lengths go on to SDL, which this run cannot start.
        {"password 511 bytes", {"c.conf", url, "0", "1", "0", "1", pw511, user255}, kConfig, 255, "SDL init failed: "},
        {"sdl cannot start", {"c.conf", url}, kConfig, 255, "SDL init failed: "},
    };
    for (const Case& c : cases) {
        Client client;
        if (c.config) client.Write("c.conf", c.config);
        RunResult run = client.Exec(c.args, {{"SDL_VIDEODRIVER", "no-such-driver"}});
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
        EXPECT_NE(run.logs.find(c.logText), std::string::npos) << c.name << "\n" << run.logs;
        // The log folder is made on every run, arguments or not.
        ASSERT_EQ(run.logFiles.size(), 1u) << c.name;
        EXPECT_TRUE(TextPattern(R"(/logs/streaming-log/\d{4}_\d\d_\d\d/strieaming_\d+_\d{8}_\d{6}\.log$)")
                        .found_in(run.logFiles[0]))
            << run.logFiles[0];
        if (c.status != 0) {
            EXPECT_NE(run.logs.find("ERROR] "), std::string::npos) << c.name;
        }
    }
}

// A display that cannot be opened: SDL would go on with a driver that shows
// nothing, and the player would have a client with no window. Named, that
// driver is taken (the other cases' dummy one). The sound, as in the other
// cases, goes to SDL's dummy device: the machine's own is no part of this.
TEST(ExitStatus, ADisplayThatCannotBeOpenedEndsTheRunWithMinusOne)
{
    Client client;
    client.Write("c.conf", kConfig);
    RunResult run = client.Exec({"c.conf", "rtsp://127.0.0.1:27015"}, {{"SDL_VIDEODRIVER", ""},
                                                                       {"SDL_AUDIODRIVER", "dummy"},
                                                                       {"DISPLAY", ":4095"},
                                                                       {"WAYLAND_DISPLAY", "no-such-display"}});
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.logs.find("SDL found no display to show the window on (DISPLAY=:4095)"), std::string::npos)
        << run.logs;
}

TEST(ExitStatus, QuitSignalsEndANormalRunWithZero)
{
    const std::string password = "Pw-unique-9f3k";
    const std::string mediaPassword = "Media-zz81q";
    for (int sig : {SIGTERM, SIGINT}) {
        Client client;
        client.Write("c.conf", std::string(kConfig) + "media_passwd = " + mediaPassword + "\n");
        client.Start(
            {"c.conf", "vantor://127.0.0.1:1000027015/app", "2000027015", "1", "0", "1", password, "player", "1000"},
            {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
        ASSERT_TRUE(client.WaitForOutput("control port: 20000"));
        client.Signal(sig);
        RunResult run = client.Finish();
        EXPECT_EQ(run.status, 0) << run.output;

        // Start-up went through the overrides and ended in the stop order.
        for (const char* text : {"INFO]  url=vantor://127.0.0.1:1000027015/app",
                                 "# RTSP[config]: 1000027015 ==> video port = 27015, audio port = 10000",
                                 "# [config]: 2000027015 ==> server port = 27015, controller port = 20000",
                                 "[Video Quality] 5600 2800 0 0", "Remote server @ 127.0.0.1[127.0.0.1]:27015",
                                 "argv[7]=<hidden, 14 bytes>", "[SDL] exit ..."})
            EXPECT_NE(run.logs.find(text), std::string::npos) << text << "\n" << run.logs;
        EXPECT_NE(run.output.find("qx_vars: media_passwd = <hidden, 11 bytes>"), std::string::npos) << run.output;

        // Neither password reaches any file the program wrote or the console.
        EXPECT_FALSE(run.logFiles.empty());
        for (const std::string& f : run.files) {
            if (f == client.dir() + "/c.conf") continue;
            std::string text = ReadFile(f);
            EXPECT_EQ(text.find(password), std::string::npos) << f;
            EXPECT_EQ(text.find(mediaPassword), std::string::npos) << f;
        }
        EXPECT_EQ(run.output.find(password), std::string::npos);
        EXPECT_EQ(run.output.find(mediaPassword), std::string::npos);
    }
}

// A launcher that repeats its SIGTERM 5 ms after the first, and a terminal
// that closes (SIGHUP): each ends a whole run with 0 after the whole stop
// (its last line written). A client started under nohup keeps ignoring the
// hang-up and ends on the launcher's SIGTERM.
TEST(ExitStatus, ARepeatedStopSignalOrAHangUpEndsTheRunWithZero)
{
    struct Case {
        const char* name;
        std::vector<int> signals;  // 5 ms apart
        bool nohup;
    };
    const Case cases[] = {
        {"SIGTERM twice", {SIGTERM, SIGTERM}, false},
        {"SIGTERM twice, again", {SIGTERM, SIGTERM}, false},
        {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, false},
        {"SIGHUP", {SIGHUP}, false},
        {"SIGHUP under nohup, then SIGTERM", {SIGHUP, SIGTERM}, true},
    };
    for (const Case& c : cases) {
        Client client;
        client.Write("c.conf", kConfig);
        if (c.nohup) client.SetChildSetup([] { signal(SIGHUP, SIG_IGN); });
        client.Start({"c.conf", "vantor://127.0.0.1:1000027015/app", "2000027015", "1", "0", "1"},
                     {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
        // A whole run: the session's threads have started.
        ASSERT_TRUE(client.WaitForOutput("watchdog: launched")) << c.name;
        ASSERT_TRUE(client.WaitForOutput("Initializing platform...")) << c.name;
        EXPECT_EQ(client.Ignores(SIGHUP), c.nohup) << c.name;
        for (size_t i = 0; i < c.signals.size(); i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            client.Signal(c.signals[i]);
        }
        RunResult run = client.Finish();
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
        EXPECT_NE(run.logs.find("[SDL] exit ..."), std::string::npos) << c.name << "\n" << run.logs;
        EXPECT_EQ(run.logs.find("signal 1: the run ends") != std::string::npos, !c.nohup && c.signals[0] == SIGHUP)
            << c.name << "\n"
            << run.logs;
    }
}

// The client as a launcher starts it, with a TCP control channel (which
// connects in the background, to a port nobody serves) and SDL's dummy
// drivers.
void StartStreaming(Client& client)
{
    client.Write("c.conf", "title = Test Stream\nVideoQualityLow = 500\ncontrol-enabled = true\n");
    client.Start({"c.conf", "vantor://127.0.0.1:1000027015/app", "2000027015", "1", "0", "1"},
                 {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
}

bool HasLogFile(const Client& client)
{
    std::vector<std::string> files;
    ListFiles(client.dir() + "/logs", &files);
    return !files.empty();
}

// A launcher's SIGTERM at the first moments of the start-up, each reached
// as the kernel or the working folder shows it: once the client runs its
// own code, the signal is a request like any other, and the run ends with
// 0 after the whole stop. Before that (the dynamic loader mapping the
// libraries) no program can hear a signal: a client the signal ended must
// then have done nothing, not even made its log folder.
TEST(ExitStatus, AStopSignalAtTheStartUpsFirstMomentsEndsTheRunWithZero)
{
    struct Moment {
        const char* name;
        std::function<bool(Client&)> reached;
        bool mayPrecedeTheProgram;  // the signal may come before the client's code runs
    };
    const Moment moments[] = {
        {"the child exists", [](Client&) { return true; }, true},
        {"the program runs", [](Client& c) { return c.WaitClosely([&c] { return c.RunsTheProgram(); }); }, true},
        {"SIGTERM is caught", [](Client& c) { return c.WaitClosely([&c] { return c.Catches(SIGTERM); }); }, false},
        {"the log folder exists",
         [](Client& c) { return c.WaitClosely([&c] { return access((c.dir() + "/logs").c_str(), F_OK) == 0; }); },
         false},
        {"the log file exists", [](Client& c) { return c.WaitClosely([&c] { return HasLogFile(c); }); }, false},
        {"the configuration is next", [](Client& c) { return c.WaitForLog("url="); }, false},
        {"SDL has started", [](Client& c) { return c.WaitForLog("SDL video driver: "); }, false},
    };
    for (const Moment& m : moments) {
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(std::string(m.name) + ", round " + std::to_string(round));
            Client client;
            StartStreaming(client);
            ASSERT_TRUE(m.reached(client));
            client.Signal(SIGTERM);
            RunResult run = client.Finish();
            const bool logFolder = access((client.dir() + "/logs").c_str(), F_OK) == 0;
            if (m.mayPrecedeTheProgram && run.status == 1000 + SIGTERM && !logFolder) continue;
            EXPECT_EQ(run.status, 0) << (logFolder ? "" : "(no log folder)\n") << run.output;
            EXPECT_NE(run.logs.find("signal 15: the run ends"), std::string::npos) << run.logs;
        }
    }
}

// Whether the log's order is the truth about the stop: the request's line
// ("signal 15: the run ends") comes before anything begun after it, which
// is nothing. Each start writes its line ("start: ...") as it checks for
// the request, so no such line follows the request's; the lines a start
// writes as it goes may follow it only when the start's own line came
// before it (a start under way when the request came). "" when it holds,
// else what breaks it.
std::string StopOrderBroken(const std::string& log)
{
    struct Start {
        const char* line;                // written as it begins
        std::vector<const char*> later;  // written as it goes
    };
    const Start starts[] = {
        {"start: the configuration", {"crash report: started", "# [config]: "}},
        {"start: SDL", {"SDL video driver: "}},
        {"start: the main window", {"[SDL] main window created"}},
        {"start: the control thread", {"client proctoType:", "controller client tcp connect"}},
        {"start: the watchdog thread", {"watchdog: launched"}},
        {"start: the connection thread",
         {"Initializing platform...", "[LunaClient] start connect ...", "[LunaClient] the connection did not start"}},
    };
    const size_t request = log.find("signal 15: the run ends");
    if (request == std::string::npos) return "no request's line";
    if (log.find("start: ", request) != std::string::npos)
        return "a start began after the request: " + log.substr(log.find("start: ", request), 60);
    for (const Start& start : starts) {
        if (log.find(start.line) < request) continue;
        for (const char* later : start.later)
            if (log.find(later, request) != std::string::npos)
                return std::string("\"") + later + "\" follows the request's line, but its start's did not precede it";
    }
    return "";
}

// A launcher's SIGTERM while the start-up is under way, at moments from the
// configuration to the session's threads (the control thread, which starts
// right after the window, among them): whatever started, the log's order
// is the truth (StopOrderBroken), and the run ends with 0. The client runs
// on one CPU, so that the start-up's threads and the one that hears the
// signal take turns, as on a busy machine.
TEST(ExitStatus, NothingBeginsAfterTheStopSignalsLineInTheLog)
{
    const char* moments[] = {"url=",
                             "control port: ",
                             "[SDL] main window created",
                             "client proctoType:1.",
                             "Initializing platform...",
                             "[LunaClient] start connect ..."};
    for (const char* moment : moments) {
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(std::string(moment) + ", round " + std::to_string(round));
            Client client;
            client.SetChildSetup([] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                sched_setaffinity(0, sizeof one, &one);
            });
            StartStreaming(client);
            ASSERT_TRUE(client.WaitForOutput(moment));
            client.Signal(SIGTERM);
            RunResult run = client.Finish();
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(StopOrderBroken(run.logs), "") << run.logs;
        }
    }
}

// A launcher waits for the window: it is made as soon as SDL is up, before
// the session's threads start, which need nothing of it. A TCP control
// channel, which connects in the background and cannot end the start-up,
// starts after it too.
TEST(ExitStatus, TheWindowComesBeforeTheSessionsThreads)
{
    Client client;
    client.Write("c.conf", "title = Test Stream\nVideoQualityLow = 500\ncontrol-enabled = true\n");
    client.Start({"c.conf", "vantor://127.0.0.1:1000027015/app", "2000027015", "1", "0", "1"},
                 {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
    // Both threads have said they run before the stop, so their lines are in the log.
    ASSERT_TRUE(client.WaitForOutput("watchdog: launched"));
    ASSERT_TRUE(client.WaitForOutput("Initializing platform..."));
    ASSERT_TRUE(client.WaitForOutput("controller client tcp connect"));
    client.Signal(SIGTERM);
    RunResult run = client.Finish();
    EXPECT_EQ(run.status, 0) << run.output;
    const size_t window = run.logs.find("[SDL] main window created");
    ASSERT_NE(window, std::string::npos) << run.logs;
    for (const char* text : {"watchdog: launched", "Initializing platform...", "controller client tcp connect"})
        EXPECT_LT(window, run.logs.find(text)) << text << "\n" << run.logs;
}

// A bound UDP port on loopback that never answers, below 21475 so that the
// packed-ports argument still fits an int; -1 when none is free.
int SilentUdpPort(int* fd)
{
    *fd = socket(AF_INET, SOCK_DGRAM, 0);
    for (int port = 20000 + getpid() % 1000; port < 21475; ++port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
    }
    return -1;
}

TEST(ExitStatus, EnetControlChannelThatNeverConnectsEndsWithMinusFour)
{
    int fd = -1;
    int port = SilentUdpPort(&fd);
    ASSERT_GT(port, 0);
    Client client;
    client.Write("c.conf", "title = Test Stream\ncontrol-enabled = true\n");
    RunResult run =
        client.Exec({"c.conf", "rtsp://127.0.0.1:27015", std::to_string(port * 100000 + 27015), "1", "0", "0"},
                    {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
    close(fd);
    EXPECT_EQ(run.status, 256 - 4) << run.output;
    for (const char* text : {"client proctoType:0.", "control stream connect timeout!", "[SDL] exit ...",
                             "ctrl_client_thread_enet exit", "[CtrlClient] exit ..."})
        EXPECT_NE(run.logs.find(text), std::string::npos) << text << "\n" << run.logs;
    // The thread was joined before the last line: its exit comes first.
    EXPECT_LT(run.logs.find("ctrl_client_thread_enet exit"), run.logs.find("[CtrlClient] exit ..."));
    // Nothing after the failed start: no window, watchdog, connection or start-encode.
    EXPECT_EQ(run.logs.find("controlstream init encode"), std::string::npos);
    EXPECT_EQ(run.logs.find("[SDL] main window created"), std::string::npos) << run.logs;
}

// A launcher's stop while ENet or QuickNet waits for its first connection
// (a host port that never answers) ends the run at once with 0, not after
// the attempts with the failed connection's -4.
TEST(ExitStatus, AStopDuringTheFirstConnectionEndsTheRunWithZero)
{
#if defined(__SANITIZE_THREAD__)
    // That runtime holds a signal for the thread the kernel gave it to until
    // the thread calls into the C library; the main thread's wait for the
    // first connection makes no such call, so the stop would be heard only
    // after the attempts. The other builds run this.
    GTEST_SKIP() << "under ThreadSanitizer a signal waits for the thread it reached";
#endif
    for (int transport : {0, 2}) {
        int fd = -1;
        int port = SilentUdpPort(&fd);
        ASSERT_GT(port, 0);
        Client client;
        client.Write("c.conf", "title = Test Stream\ncontrol-enabled = true\n");
        client.Start({"c.conf", "rtsp://127.0.0.1:27015", std::to_string(port * 100000 + 27015), "1", "0",
                      std::to_string(transport)},
                     {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
        ASSERT_TRUE(client.WaitForOutput("client proctoType:" + std::to_string(transport) + "."));
        client.Signal(SIGTERM);
        RunResult run = client.Finish();
        close(fd);
        EXPECT_EQ(run.status, 0) << transport << "\n" << run.output;
        EXPECT_EQ(run.logs.find("control stream connect timeout!"), std::string::npos) << run.logs;
        EXPECT_NE(run.logs.find("[CtrlClient] exit ..."), std::string::npos) << run.logs;
        EXPECT_EQ(run.logs.find("[SDL] main window created"), std::string::npos) << run.logs;
    }
}

// The client's environment as a launcher may leave it: a standard output
// whose reader has gone (a write would raise SIGPIPE), and a file size limit
// that the log passes (a write past it would raise SIGXFSZ). Neither ends
// the client: it runs on and the first SIGTERM ends it with 0.
TEST(ExitStatus, ABrokenStandardOutputOrAFileSizeLimitDoesNotEndTheClient)
{
    // Far below what the log holds once the window is up.
    constexpr rlim_t kFileLimit = 4096;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<bool(Client&)> reached;  // the write that would have ended the client came
    };
    const Case cases[] = {
        {"stdout without a reader",
         [] {
             int fds[2];
             if (pipe(fds) != 0) _exit(122);
             close(fds[0]);
             dup2(fds[1], 1);
         },
         // The window is made after the first console lines.
         [](Client& client) { return client.WaitForLog("[SDL] main window created"); }},
        {"file size limit",
         [] {
             // The console's lines go nowhere, so that the error output
             // stays within the limit and says when the log's write failed.
             int null = open("/dev/null", O_WRONLY);
             dup2(null, 1);
             const rlimit limit = {kFileLimit, kFileLimit};
             if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
         },
         [](Client& client) { return client.WaitForOutput("warning : error on write log file"); }},
    };
    for (const Case& c : cases) {
        Client client;
        client.Write("c.conf", kConfig);
        client.SetChildSetup(c.setup);
        client.Start({"c.conf", "vantor://127.0.0.1:1000027015/app", "2000027015", "1", "0", "1"},
                     {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}});
        EXPECT_TRUE(c.reached(client)) << c.name;
        client.Signal(SIGTERM);
        RunResult run = client.Finish();
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
    }
}

// The client under a process limit, as the user "nobody" (as root the
// limit does not hold): every limit from one thread (the main thread alone)
// up to more than a session needs. Each thread the system refuses is
// refused in one line and the client goes on without that part, or ends
// before its window with a status (no stop-signal thread: it would not hear
// a launcher's stop); never by an abort. Somewhere in between a session
// whose threads could not all start says why in the window title.
TEST(ExitStatus, ThreadsTheSystemRefusesEndTheClientWithAStatusOrLeaveItRunning)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can start the client as another user";
#if defined(__SANITIZE_THREAD__)
    // Its runtime needs threads of its own in the client; the other builds run this.
    GTEST_SKIP() << "under ThreadSanitizer the client cannot run on one thread";
#endif
    int fd = -1;
    const int port = SilentUdpPort(&fd);
    ASSERT_GT(port, 0);
    bool refusedWhileRunning = false;
    bool noticeShown = false;
    // The leak check at exit needs a thread of its own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    for (rlim_t threads = 1; threads <= 16; ++threads) {
        Client client;
        ASSERT_EQ(chmod(client.dir().c_str(), 0777), 0);
        client.Write("c.conf", "title = Test Stream\ncontrol-enabled = false\n");
        client.SetChildSetup([threads] {
            const rlimit limit = {threads, threads};
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
                setrlimit(RLIMIT_NPROC, &limit) != 0)
                _exit(126);
        });
        client.Start({"c.conf", "vantor://127.0.0.1:" + std::to_string(port), std::to_string(port), "1", "0", "1"},
                     {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"ASAN_OPTIONS", asanOptions}});
        const bool windowMade = client.WaitForLog("[SDL] main window created");
        // The session's stages have run (or failed), or had no thread to run on.
        if (windowMade)
            client.WaitFor([&] {
                const std::string logs = client.Logs();
                return logs.find("[LunaClient] start connect ...") != std::string::npos ||
                       logs.find("[LunaClient] the connection did not start") != std::string::npos ||
                       logs.find("cannot start the connection thread") != std::string::npos;
            });
        client.Signal(SIGTERM);
        RunResult run = client.Finish();
        if (windowMade) {
            EXPECT_EQ(run.status, 0) << threads << " threads\n" << run.output;
            refusedWhileRunning = refusedWhileRunning || run.logs.find("cannot start the ") != std::string::npos;
            noticeShown = noticeShown ||
                          run.logs.find("[Window] the video cannot be decoded (the session's ") != std::string::npos;
        } else {
            EXPECT_EQ(run.status, 255) << threads << " threads\n" << run.output;
            EXPECT_TRUE(run.logs.find("cannot watch SIGTERM and SIGINT") != std::string::npos ||
                        run.logs.find("SDL init failed") != std::string::npos)
                << run.logs;
        }
    }
    close(fd);
    EXPECT_TRUE(refusedWhileRunning);
    EXPECT_TRUE(noticeShown);
}

}  // namespace
