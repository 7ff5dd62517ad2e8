// The loopback host's control session: its readable lines, its statistics
// answer and its script, then the host as a process serving a libenet
// client, and the real CloudGameTQ8 connecting to it over ENet.
#include <gtest/gtest.h>

#include <enet/enet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/control/file_bridge_messages.h"
#include "client/control/picture_http_fixture.h"
#include "client/control/silent_peer.h"
#include "common/media_fixtures.h"
#include "tools/client_end_to_end.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "control/message/ctrl_b64.h"
#include "control/files/picture_download.h"
#include "loopback_host/control_session.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

const std::string kClientConfig = "title = Control Test\ncontrol-enabled = true\n";

Bytes Hex(const std::string& hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// A 420-byte time-statistics message as the client sends it.
Bytes Statistics(uint64_t sendTime, uint32_t index)
{
    Bytes m(420, 0);
    m[0] = 0x01;
    m[1] = 0xA4;
    m[2] = 27;
    for (int i = 0; i < 8; i++) m[4 + i] = uint8_t(sendTime >> (8 * i));
    for (int i = 0; i < 4; i++) m[12 + i] = uint8_t(index >> (8 * i));
    m[36] = 21;  // latency
    std::memcpy(&m[180], "0123456789abcdef0123456789abcdef", 32);
    return m;
}

TEST(ControlSessionText, MessagesReadAsLines)
{
    struct Case {
        Bytes message;
        std::string line;
        bool keyFrameRequest = false;  // answered with a key unit
    };
    const std::vector<Case> cases = {
        {Hex("0013010001000100280000000d000000001001"),
         "control: key type=1 size=19 length=19 pressed=1 repeat=1 scancode=40 keycode=13 unicode=0 mod=0x1001"},
        {Hex("000afd0009037017"), "control: stream type=253 size=10 length=8 payload=4"},
        {Hex("000afd00090370170000"), "control: bitrate type=253 size=10 length=10 kbps=6000"},
        // The request-IDR packet and the invalidation the client sends as
        // its plain key-frame request ask for a key frame; a loss report,
        // a code cut short and the request's code in another type do not.
        {Hex("0008fd0005030000"), "control: key-frame-request type=253 size=8 length=8", true},
        {Hex("001efd000103"
             "6400000000000000"
             "8400000000000000"
             "0000000000000000"),
         "control: invalidate type=253 size=30 length=30 first=100 last=132", true},
        {Hex("0026fd000102"
             "03000000e8030000e8030000"
             "3412000000000000"
             "f401000000000000"
             "14000000"),
         "control: stream type=253 size=38 length=38 payload=34"},
        {Hex("0006fd0005"), "control: stream type=253 size=6 length=5 payload=1"},
        {Hex("0008010005030000"),
         "control: key type=1 size=8 length=8 pressed=5 repeat=0 scancode=0 keycode=0 unicode=0 mod=0x0"},
        {Hex("0005fe043c"), "control: framerate type=254 size=5 length=5 fps=60"},
        // Fields past the bytes received read as zero.
        {Hex("00100300"), "control: motion type=3 size=16 length=4 x=0 y=0 relx=0 rely=0 state=0 relative=0"},
        {Hex("01f82100"), "control: start-encode type=33 size=504 length=4"},
        {Statistics(1700000000123ull, 7),
         "control: statistics type=27 size=420 length=420 sendtime=1700000000123 index=7 latency=21 kbytes=0 fps=0 "
         "loss=0.00 signature=0123..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback::describe_control_message(c.message.data(), int(c.message.size())), c.line);
        EXPECT_EQ(loopback::is_key_frame_request(c.message.data(), int(c.message.size())), c.keyFrameRequest) << c.line;
    }

    Bytes stats = Statistics(1700000000123ull, 7);
    Bytes answer = loopback::statistics_answer(stats.data(), int(stats.size()), 4242);
    ASSERT_EQ(answer.size(), 262u);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), Hex("0106"
                                                             "1c00"));
    EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 16), Bytes(stats.begin() + 4, stats.begin() + 16));
    EXPECT_EQ(Bytes(answer.begin() + 32, answer.begin() + 36), Hex("92100000"));
    EXPECT_TRUE(loopback::statistics_answer(stats.data(), 15, 1).empty());
}

TEST(ControlSessionText, ScriptStepsAndRefusals)
{
    std::vector<loopback::ScriptStep> steps;
    std::string error;
    ASSERT_TRUE(
        loopback::parse_control_script("# demo\n\ntitle Hi there\ncursor 3\nwait 250\ntextinput pos 10 20\n"
                                       "clipboard ab\nquit 7\nraw 00 04 fe 03\n",
                                       &steps, &error))
        << error;
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[0].message, Hex("00110e0008000000"
                                    "4869207468657265"
                                    "00"));
    EXPECT_EQ(steps[1].message, Hex("00080b0000030000"));
    EXPECT_EQ(steps[2].waitMs, 250);
    EXPECT_TRUE(steps[2].message.empty());
    EXPECT_EQ(steps[3].message, Hex("0014060000000001000000"
                                    "0a00000014"
                                    "00000000"));
    EXPECT_EQ(steps[4].message, Hex("000b0d0003000000616200"));
    EXPECT_EQ(steps[5].message, Hex("0008240007000000"));
    EXPECT_EQ(steps[6].message, Hex("0004fe03"));

    // A picture offer, repeated, and a whole export in 768-byte messages.
    steps.clear();
    ASSERT_TRUE(
        loopback::parse_control_script("offer 8080 pic.png userdata\\shots 3000\noffer 1 a b\n"
                                       "export save.dat - 0 2000\n",
                                       &steps, &error))
        << error;
    ASSERT_EQ(steps.size(), 6u);
    const Bytes offer = fbmsg::Picture(34, "8080", fbmsg::StandardBase64(b64_encode("pic.png", 7)), "userdata\\shots");
    EXPECT_EQ(steps[0].message, offer);
    EXPECT_EQ(steps[0].repeat, 3000);
    EXPECT_EQ(steps[1].repeat, 1);
    const std::string pattern = "abcdefghijklmnopqrstuvwxyz";
    std::string chunk;
    while (chunk.size() < 768) chunk += pattern;
    chunk.resize(768);
    EXPECT_EQ(steps[2].message, fbmsg::Export(0, "save.dat", "", 0));
    EXPECT_EQ(steps[3].message, fbmsg::Export(1, "save.dat", "", 0, chunk));
    EXPECT_EQ(steps[3].repeat, 2);
    EXPECT_EQ(steps[4].message, fbmsg::Export(1, "save.dat", "", 0, chunk.substr(0, 2000 - 2 * 768)));
    EXPECT_EQ(steps[5].message, fbmsg::Export(2, "save.dat", "", 0));

    // A flood: any type, the header built, the body as given, repeated.
    steps.clear();
    ASSERT_TRUE(loopback::parse_control_script("flood 3 17 00 01000000\nflood 1000000 12\n", &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].message, Hex("0008110001000000"));
    EXPECT_EQ(steps[0].repeat, 3);
    EXPECT_EQ(steps[1].message, Hex("00030c"));
    EXPECT_EQ(steps[1].repeat, loopback::kFloodMaxCount);
    steps.clear();
    const std::string longest = "flood 1 1 " + std::string(2 * 1021, 'a');
    ASSERT_TRUE(loopback::parse_control_script(longest, &steps, &error)) << error;
    EXPECT_EQ(steps.at(0).message.size(), 1024u);
    const std::string tooLong = longest + "aa";

    for (const char* bad : {"flood 0 17",       "flood 1000001 17", "flood 3 256",    "flood 3",
                            "flood 3 17 0g",    "flood 3 17 123",   tooLong.c_str(),  "fly away",
                            "wait soon",        "cursor",           "showcursor 2",   "textinput pos 1",
                            "raw 0g",           "raw 123",          "title",          "quit",
                            "offer 0 a b",      "offer 80 a",       "offer 80 a b 0", "offer 80 a b 100001",
                            "offer 80 a b 1 2", "export a b 0",     "export a b x 1", "export a b 0 1073741825",
                            "export a b 0 1 2"}) {
        steps.clear();
        EXPECT_FALSE(loopback::parse_control_script(std::string("wait 1\n") + bad + "\n", &steps, &error)) << bad;
        EXPECT_EQ(error.rfind("control script line 2: ", 0), 0u) << error;
    }
}

class LoopbackControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // Ten frames a second: the client needs a session, not a fast
        // picture, and decodes each frame under the sanitizers.
        video_ = fixtures::makeVideo(*dir_, "game.h264", fixtures::fixedGopClip("h264", 10, 10, 5));
    }
    static void TearDownTestSuite() { delete dir_; }
    // Starts the host streaming the clip in a loop (with its control over
    // ENet running `script`, when given), then the real client for it in
    // the run's folder with kClientConfig, on SDL's dummy video driver:
    // false, with run.failure() saying which, when one did not start.
    // `asanOptions` (when given) is added to the inherited ASAN_OPTIONS, so
    // the later entries win.
    static bool StartHostAndClient(LoopbackRun& run, const std::string& script = "",
                                   const std::string& asanOptions = "")
    {
        std::ofstream(run.work.file("c.conf")) << kClientConfig;
        std::vector<std::string> environment = {"SDL_VIDEODRIVER=dummy"};
        if (!asanOptions.empty()) {
            const char* inherited = std::getenv("ASAN_OPTIONS");
            environment.push_back("ASAN_OPTIONS=" + (inherited ? std::string(inherited) + ":" : "") + asanOptions);
        }
        LoopbackStart how(video_, "enet");
        if (!script.empty()) how.scripted(script);
        return run.start("", how.withEnvironment(environment));
    }
    static TempDir* dir_;
    static std::string video_;
};
TempDir* LoopbackControl::dir_ = nullptr;
std::string LoopbackControl::video_;

TEST_F(LoopbackControl, HostLogsAnswersStatisticsAndRunsItsScript)
{
    ASSERT_FALSE(video_.empty());
    const std::string script = dir_->file("demo.script");
    std::ofstream(script) << "title Loopback\nwait 50\ncursor 2\n";
    int port = FreeClientControlPort();
    ASSERT_GT(port, 0);
    HostProcess host;
    ASSERT_TRUE(
        host.start({"--video", video_, "--loop", "--control-port", std::to_string(port), "--control-script", script}));
    ASSERT_NE(host.await("control on 0.0.0.0:"), "") << host.all();

    ASSERT_EQ(enet_initialize(), 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = uint16_t(port);
    ENetPeer* peer = enet_host_connect(client, &address, 1, 0);
    std::vector<Bytes> received;
    bool connected = false;
    auto service = [&](int ms) {
        auto end = steady_clock::now() + milliseconds(ms);
        while (steady_clock::now() < end) {
            ENetEvent e{};
            if (enet_host_service(client, &e, 20) <= 0) continue;
            if (e.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                received.emplace_back(e.packet->data, e.packet->data + e.packet->dataLength);
                enet_packet_destroy(e.packet);
            }
        }
    };
    ASSERT_TRUE(wait_until([&] {
        service(100);
        return connected;
    }));
    Bytes stats = Statistics(1700000000999ull, 10);
    enet_peer_send(peer, 0, enet_packet_create(stats.data(), stats.size(), ENET_PACKET_FLAG_RELIABLE));
    // A system message goes through the server's dispatch and still prints as sent.
    const Bytes report =
        Hex("001cfe02"
            "00000001"
            "00000002"
            "00000003"
            "00000004"
            "00000005"
            "00000006");
    enet_peer_send(peer, 0, enet_packet_create(report.data(), report.size(), ENET_PACKET_FLAG_RELIABLE));
    wait_until([&] {
        service(100);
        return received.size() >= 3;
    });

    // The script's two messages and the statistics answer, in any order.
    int titles = 0, cursors = 0, answers = 0;
    for (const Bytes& m : received) {
        if (m == Hex("00110e0008000000"
                     "4c6f6f706261636b"
                     "00"))
            titles++;
        if (m == Hex("00080b0000020000")) cursors++;
        if (m.size() == 262 && m[2] == 28 &&
            Bytes(m.begin() + 4, m.begin() + 16) == Bytes(stats.begin() + 4, stats.begin() + 16))
            answers++;
    }
    EXPECT_EQ(titles, 1);
    EXPECT_EQ(cursors, 1);
    EXPECT_EQ(answers, 1);
    EXPECT_NE(host.await("control: statistics type=27 size=420 length=420 sendtime=1700000000999 index=10"), "")
        << host.all();
    // The signature is never printed whole.
    EXPECT_EQ(host.all().find("0123456789abcdef0123"), std::string::npos);
    EXPECT_NE(host.await("control: script sent: title Loopback"), "");
    EXPECT_NE(host.await("control: netreport type=254 size=28 length=28 values=1,2,3,4,5,6"), "") << host.all();

    // A client's title report is answered with the host's title: a client
    // whose window came after the script's title still gets it.
    Bytes report19(522, 0);
    report19[0] = 0x02;
    report19[1] = 0x0a;
    report19[2] = 19;
    report19[4] = 5;
    std::memcpy(report19.data() + 8, "Local", 5);
    enet_peer_send(peer, 0, enet_packet_create(report19.data(), report19.size(), ENET_PACKET_FLAG_RELIABLE));
    EXPECT_TRUE(wait_until([&] {
        service(100);
        return std::count(received.begin(), received.end(),
                          Hex("00110e0008000000"
                              "4c6f6f706261636b"
                              "00")) == 2;
    }));
    EXPECT_NE(host.await("control: title answered"), "") << host.all();
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(client);
}

TEST_F(LoopbackControl, RealClientOverEnetReachesTheHost)
{
    ASSERT_FALSE(video_.empty());
    LoopbackRun run;
    HostProcess& host = run.host;
    ASSERT_TRUE(StartHostAndClient(run)) << run.failure() << "\n" << host.all();
    // The initial bitrate (1000 kB/s -> 5600 kbit/s) and the start-encode request.
    EXPECT_NE(host.await("control: bitrate type=253 size=10 length=10 kbps=5600"), "") << host.all();
    EXPECT_NE(host.await("control: start-encode type=33 size=504 length=504"), "") << host.all();
    EXPECT_NE(host.await("control-server: a new client connected from 127.0.0.1"), "") << host.all();
    int status = -1;
    run.client.stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The files in a folder and every folder below it, by their paths from
// that folder.
std::vector<std::string> AllFiles(const std::string& folder, const std::string& prefix = "")
{
    std::vector<std::string> found;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR)
            for (const std::string& f : AllFiles(folder + "/" + name, prefix + name + "/")) found.push_back(f);
        else found.push_back(prefix + name);
    }
    closedir(d);
    return found;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The paths of the files in a folder and below it that end in ".part".
std::vector<std::string> PartFiles(const std::string& folder)
{
    std::vector<std::string> found;
    for (const std::string& f : AllFiles(folder))
        if (EndsWith(f, ".part")) found.push_back(folder + "/" + f);
    return found;
}

// The host's script exports a game file and offers a picture; the real
// client writes both below its working folder, replacing the earlier copy.
// Its start removed the partial files an earlier run, killed while writing,
// left there.
TEST_F(LoopbackControl, RealClientSavesAnExportAndAPictureOffer)
{
    ASSERT_FALSE(video_.empty());
    TempDir served;
    PictureHttpFixture http;
    ASSERT_TRUE(http.start(served.path(), {"cGljLnBuZw=="}));  // "pic.png" in the file-body Base64
    const std::string picture = ReadFile(served.file("cGljLnBuZw=="));

    std::mt19937 rng(9);
    const std::string save = peer::random_bytes(rng, 1500);
    const std::string script = dir_->file("files.script");
    {
        std::ofstream out(script);
        auto raw = [&](const fbmsg::Bytes& m) { out << "raw " << fbmsg::Hex(m) << "\n"; };
        raw(fbmsg::Export(0, "save.dat", "abc", 6));
        for (size_t at = 0; at < save.size(); at += 700)
            raw(fbmsg::Export(1, "save.dat", "abc", 6, save.substr(at, 700)));
        raw(fbmsg::Export(2, "save.dat", "abc", 6));
        const std::string pathText = b64_encode("pic.png", 7);
        raw(fbmsg::Picture(34, http.portText(), fbmsg::StandardBase64(pathText), "userdata\\screenshot"));
    }
    LoopbackRun run;
    HostProcess& host = run.host;
    const TempDir& work = run.work;
    // What a killed run left: the earlier copy and partial files of a
    // process that has ended (a reaped child).
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::vector<std::string> leftovers = {
        "userdata/鹤汀9/abc/.hostfile-" + std::to_string(ended) + "-0.part",
        "userdata/鹤汀9/screenshot/.picture-" + std::to_string(ended) + "-3.part"};
    ASSERT_EQ(std::system(("mkdir -p '" + work.file("userdata/鹤汀9/abc") + "' '" +
                           work.file("userdata/鹤汀9/screenshot") + "'")
                              .c_str()),
              0);
    work.Write("userdata/鹤汀9/abc/save.dat", "the earlier copy");
    for (const std::string& leftover : leftovers) work.Write(leftover, "half a file");
    ASSERT_TRUE(StartHostAndClient(run, script)) << run.failure() << "\n" << host.all();
    EXPECT_NE(host.await("control: script sent: raw"), "") << host.all();

    // The export is complete once the close arrived; the picture once its
    // temporary file was renamed.
    const std::string savePath = work.file("userdata/鹤汀9/abc/save.dat");
    const std::string picturePath = work.file("userdata/鹤汀9/screenshot/pic.png");
    std::string savedBytes, pictureBytes;
    wait_until(
        [&] {
            savedBytes = ReadFile(savePath);
            pictureBytes = ReadFile(picturePath);
            return savedBytes == save && pictureBytes.size() == picture.size();
        },
        kWaitBound, milliseconds(100));
    EXPECT_TRUE(savedBytes == save) << savedBytes.size();
    EXPECT_TRUE(pictureBytes == picture) << pictureBytes.size();
    EXPECT_EQ(PartFiles(work.path()), std::vector<std::string>{});
    // The peer's line about the request is read on its own thread.
    wait_until([&] { return !http.requests().empty(); });
    EXPECT_EQ(http.requests(), std::vector<std::string>{"/cGljLnBuZw=="});

    int status = -1;
    run.client.stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The threads of a running process (0 once it is gone).
size_t ThreadCount(pid_t pid)
{
    size_t threads = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d)) threads += e->d_name[0] != '.';
        closedir(d);
    }
    return threads;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A hostile host: a flag-less export named like the client's configuration,
// then 3000 picture offers to an HTTP service that accepts and never
// answers. The configuration keeps its bytes and the export lands below
// userdata; the offers share one download worker, so the client's threads
// and temporary files stay few and the rest are refused; SIGTERM still ends
// the client with status 0 and no temporary file left.
TEST_F(LoopbackControl, RealClientStaysBoundedUnderAHostileScript)
{
    ASSERT_FALSE(video_.empty());
    SilentPeer silent;
    ASSERT_GT(silent.port(), 0);
    constexpr int kOffers = 3000;
    const std::string offerLine =
        "offer " + std::to_string(silent.port()) + " pic.png userdata\\silent " + std::to_string(kOffers);
    const std::string script = dir_->file("hostile.script");
    // The flag file comes after every offer: once it is there, the client
    // handled them all (the control thread takes messages in order).
    std::ofstream(script) << "export c.conf - 0 100\n" << offerLine << "\nexport done.flag - 2 1\n";
    LoopbackRun run;
    HostProcess& host = run.host;
    const TempDir& work = run.work;
    ASSERT_TRUE(StartHostAndClient(run, script)) << run.failure() << "\n" << host.all();
    EXPECT_NE(host.await("control: script sent: " + offerLine + " (3000 of 3000)"), "") << host.all();
    const std::string title = work.file("userdata/鹤汀9");
    struct stat st;
    wait_until([&] { return stat((title + "/done.flag").c_str(), &st) == 0; }, 2 * kWaitBound, milliseconds(100));
    ASSERT_EQ(stat((title + "/done.flag").c_str(), &st), 0) << ReadFile(work.file("client.out")).substr(0, 4000);

    EXPECT_EQ(ReadFile(work.file("c.conf")), kClientConfig);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(ReadFile(title + "/c.conf"), alphabet + alphabet + alphabet + alphabet.substr(0, 22));
    // The client's own threads and the one worker (16 here); one thread
    // per offer would be thousands.
    EXPECT_LT(ThreadCount(run.client.pid()), 64u);
    // The worker's one partial file, made on its own thread: waited for.
    EXPECT_TRUE(wait_until([&] { return PartFiles(work.path()).size() == 1u; }))
        << ::testing::PrintToString(PartFiles(work.path()));

    int status = -1;
    run.client.stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(PartFiles(work.path()), std::vector<std::string>{});
    const std::string out = ReadFile(work.file("client.out"));
    EXPECT_GE(Count(out, "CrossDownloadPicture refused the picture: " + std::to_string(PICTURE_MAX_PENDING) +
                             " offers wait for the download already"),
              1u);
    EXPECT_EQ(Count(out, "not saved: the downloads stopped"), 1u);
}

// A hostile host floods every kind at once through the real message path:
// log lines (type 17), animated cursors over many cursor numbers past the
// session's cursor budget, picture offers to a silent HTTP service past the
// download queue, and exports past the open-export limit. The client
// stays alive with few threads and a bounded resident size, keeps within
// the limits on disk, and SIGTERM still ends it with status 0.
TEST_F(LoopbackControl, RealClientStaysBoundedUnderAFloodOfEveryKind)
{
    ASSERT_FALSE(video_.empty());
    // The client's own threads and the one download worker are about 16.
    constexpr size_t kMaxClientThreads = 64;
    constexpr long kMaxResidentGrowthKb = 64 * 1024;
    constexpr size_t kCursorSessionBytes = size_t(32) << 20;
    constexpr int kLogLines = 40000;       // type 17, one client log line each
    constexpr int kCursors = 96;           // cursor numbers, spread over 16 bits
    constexpr int kCursorFragments = 360;  // of kCursorData bytes each: 34.6 MB in all
    constexpr int kCursorData = 1000;
    constexpr int kOffers = 200;
    constexpr int kExports = 40;  // opened at once: 16 may be

    SilentPeer silent;
    ASSERT_GT(silent.port(), 0);
    auto le = [](uint32_t v, int bytes) {
        fbmsg::Bytes b;
        for (int i = 0; i < bytes; i++) b.push_back(uint8_t(v >> (8 * i)));
        return fbmsg::Hex(b);
    };
    const std::string script = dir_->file("flood.script");
    {
        std::ofstream out(script);
        // Start-up first: the resident size is taken at the title.
        out << "wait 2000\ntitle flood\n";
        // The game message the client logs: msgtype 1, balance 7 at 40.
        out << "flood " << kLogLines << " 17 00" << le(1, 4) << std::string(64, '0') << le(7, 4) << "\n";
        const std::string data = fbmsg::Hex(fbmsg::Bytes(kCursorData, 0x5a));
        for (int c = 0; c < kCursors; c++) {
            const std::string head = "12 00" + le(kCursorData, 4) + le(uint32_t(c * 683), 2);
            out << "flood 1 " << head << "0001" << data << "\n";
            out << "flood " << kCursorFragments - 2 << " " << head << "0101" << data << "\n";
            out << "flood 1 " << head << "0202" << data << "\n";
        }
        out << "offer " << silent.port() << " pic.png userdata\\silent " << kOffers << "\n";
        const std::string chunk(700, 'x');
        for (int e = 0; e < kExports; e++) {
            const std::string name = "open" + std::to_string(e) + ".dat";
            out << "raw " << fbmsg::Hex(fbmsg::Export(0, name, "", 2)) << "\n";
            out << "flood 20 20 " << fbmsg::Hex(fbmsg::Export(1, name, "", 2, chunk)).substr(6) << "\n";
        }
        for (int e = 0; e < kExports; e++)
            out << "raw " << fbmsg::Hex(fbmsg::Export(2, "open" + std::to_string(e) + ".dat", "", 2)) << "\n";
        // Once this file is there the client handled all of the above (the
        // control thread takes messages in order).
        out << "export done.flag - 2 1\n";
    }
    LoopbackRun run;
    HostProcess& host = run.host;
    const TempDir& work = run.work;
    // AddressSanitizer keeps freed blocks in a quarantine (256 MB unless
    // told; at 16 MB it still made about 30 MB of the growth here) and a
    // deep stack per allocation: both small here, so that the resident size
    // follows what the client holds. Leak detection stays as inherited.
    ASSERT_TRUE(StartHostAndClient(run, script, "quarantine_size_mb=4:malloc_context_size=4")) << run.failure() << "\n"
                                                                                               << host.all();
    const pid_t client = run.client.pid();
    ASSERT_NE(host.await("control: script sent: title flood"), "") << host.all();
    const long startKb = ResidentKb(client);
    ASSERT_GT(startKb, 0);

    // Samples while the flood runs, at most 5 minutes.
    const std::string title = work.file("userdata/鹤汀9");
    const auto floodStart = steady_clock::now();
    size_t peakThreads = 0;
    long peakKb = 0;
    int status = 0;
    bool alive = true;
    struct stat st;
    for (int i = 0; i < 3000 && alive && stat((title + "/done.flag").c_str(), &st) != 0; i++) {
        peakThreads = std::max(peakThreads, ThreadCount(client));
        peakKb = std::max(peakKb, ResidentKb(client));
        alive = !run.client.awaitEnd(&status, milliseconds(0));
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(alive) << status << ReadFile(work.file("client.out")).substr(0, 4000);
    ASSERT_EQ(stat((title + "/done.flag").c_str(), &st), 0) << host.all().substr(0, 4000);
    const long floodMs = long(duration_cast<milliseconds>(steady_clock::now() - floodStart).count());
    const long endKb = ResidentKb(client);
    peakKb = std::max(peakKb, endKb);
    peakThreads = std::max(peakThreads, ThreadCount(client));
    std::printf(
        "flood handled in %ld ms; resident size %ld kB after start-up, %ld kB at the end, %ld kB at most; "
        "%zu threads at most\n",
        floodMs, startKb, endKb, peakKb, peakThreads);
    EXPECT_LE(endKb - startKb, kMaxResidentGrowthKb);
    EXPECT_LT(peakThreads, kMaxClientThreads);

    // On disk: the cursor files within the session's budget, the exports
    // that were let open, no temporary file, nothing outside the folders a
    // host may write to but the cursor files, the client's own log and what
    // the test put there.
    size_t cursorBytes = 0, logBytes = 0;
    std::vector<std::string> elsewhere;
    for (const std::string& f : AllFiles(work.path())) {
        if (f.rfind("dynamic", 0) == 0) cursorBytes += ReadFile(work.file(f)).size();
        else if (f.rfind("logs/", 0) == 0) logBytes += ReadFile(work.file(f)).size();
        else if (f.rfind("userdata/", 0) != 0 && f.rfind("facedata/", 0) != 0 && f.rfind("selfiedata/", 0) != 0 &&
                 f != "c.conf" && f != "client.out")
            elsewhere.push_back(f);
    }
    std::printf("cursor files %zu bytes, log files %zu bytes\n", cursorBytes, logBytes);
    EXPECT_LE(cursorBytes, kCursorSessionBytes);
    EXPECT_GE(cursorBytes, kCursorSessionBytes - 4 * size_t(kCursorFragments * kCursorData));
    EXPECT_EQ(elsewhere, std::vector<std::string>{});
    size_t exported = 0;
    for (const std::string& f : AllFiles(title)) exported += f.rfind("open", 0) == 0;
    EXPECT_EQ(exported, 16u);

    const auto termAt = steady_clock::now();
    status = -1;
    run.client.stop(&status);
    std::printf("exit %d after SIGTERM in %ld ms\n", status,
                long(duration_cast<milliseconds>(steady_clock::now() - termAt).count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(PartFiles(work.path()), std::vector<std::string>{});
    const std::string out = ReadFile(work.file("client.out"));
    EXPECT_GE(Count(out, "the session's cursor files would pass 33554432 bytes"), 1u);
    // The logger may drop lines under the flood (saying so): one of each
    // refusal is enough here, the files above show the limits held.
    EXPECT_GE(Count(out, "exports are open already"), 1u);
    EXPECT_GE(Count(out, "CrossDownloadPicture refused the picture"), 1u);
}

}  // namespace

namespace {

// A host floods log lines: the same game message many times, then two
// that alternate, more than one log file would hold, into a log folder
// that old sessions have nearly filled. The host's lines are held to their
// bound a second, with lines saying how many were left out, so the flood
// costs the disk little: the session's log stays one small file, the
// oldest old files go, the newest stay and the folder stays within its cap.
TEST_F(LoopbackControl, RealClientKeepsItsLogFolderWithinItsCapUnderALogFlood)
{
    ASSERT_FALSE(video_.empty());
    constexpr uint64_t kFolderCap = uint64_t(32) << 20;  // the logger's folder cap
    constexpr int kOldFiles = 8;
    constexpr size_t kOldFileBytes = size_t(3900) << 10;
    constexpr int kSameLines = 20000;
    constexpr int kAlternatingPairs = 30000;  // about 6 MB of lines
    LoopbackRun run;
    HostProcess& host = run.host;
    const TempDir& work = run.work;
    const std::string logs = work.file("logs/streaming-log");
    const std::string oldDay = logs + "/2026_01_01";
    ASSERT_EQ(mkdir(work.file("logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(oldDay.c_str(), 0755), 0);
    const std::string oldText(kOldFileBytes, 'o');
    for (int i = 0; i < kOldFiles; i++) {
        const std::string path = oldDay + "/strieaming_1_20260101_00000" + std::to_string(i) + ".log";
        std::ofstream(path) << oldText;
        // Older the lower the number.
        const time_t at = time(nullptr) - 100000 + i * 100;
        struct timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    auto le = [](uint32_t v, int bytes) {
        fbmsg::Bytes b;
        for (int i = 0; i < bytes; i++) b.push_back(uint8_t(v >> (8 * i)));
        return fbmsg::Hex(b);
    };
    // The game message the client logs: msgtype 1, the balance at 40.
    auto game = [&](uint32_t balance) { return "17 00" + le(1, 4) + std::string(64, '0') + le(balance, 4); };
    const std::string script = dir_->file("log_flood.script");
    {
        std::ofstream out(script);
        out << "wait 2000\ntitle flood\n";
        out << "flood " << kSameLines << " " << game(7) << "\n";
        for (int i = 0; i < kAlternatingPairs; i++) out << "flood 1 " << game(8) << "\nflood 1 " << game(9) << "\n";
        out << "export done.flag - 2 1\n";
    }
    ASSERT_TRUE(StartHostAndClient(run, script)) << run.failure() << "\n" << host.all();
    const std::string flag = work.file("userdata/鹤汀9/done.flag");
    struct stat st;
    wait_until([&] { return stat(flag.c_str(), &st) == 0 || !run.client.running(); }, 10 * kWaitBound,
               milliseconds(100));
    ASSERT_EQ(stat(flag.c_str(), &st), 0) << host.all().substr(0, 4000);
    int status = -1;
    run.client.stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    uint64_t total = 0;
    std::vector<std::string> session;
    for (const std::string& f : AllFiles(logs)) {
        total += ReadFile(logs + "/" + f).size();
        if (f.rfind("2026_01_01/", 0) != 0) session.push_back(f);
    }
    EXPECT_LE(total, kFolderCap);
    // The oldest old files went first; the newest stay.
    auto old = [&](int i) { return oldDay + "/strieaming_1_20260101_00000" + std::to_string(i) + ".log"; };
    int firstKept = 0;
    while (firstKept < kOldFiles && access(old(firstKept).c_str(), F_OK) != 0) firstKept++;
    EXPECT_GE(firstKept, 1);
    EXPECT_LT(firstKept, kOldFiles);
    for (int i = firstKept; i < kOldFiles; i++) EXPECT_EQ(access(old(i).c_str(), F_OK), 0) << i;
    // The session's log: one file, far below a file's cap.
    ASSERT_EQ(session.size(), 1u) << ::testing::PrintToString(session);
    const std::string first = ReadFile(logs + "/" + session[0]);
    EXPECT_LT(first.size(), size_t(1) << 20);
    EXPECT_LT(Count(first, "game msg msgtype:1 balance:"), size_t(kSameLines) / 10);
    EXPECT_GE(Count(first, "were left out (over 10 a second)"), 1u);
    EXPECT_EQ(Count(first, "CXLog: log file full at "), 0u);
}

}  // namespace
