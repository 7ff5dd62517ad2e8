// Media client against a small Python fake host on 127.0.0.1: the opening
// Actives, keep-alive, NACKs, sequence wrap, quality reports, Finish, the
// datagrams it must not take, and who the sender is: strays held and
// dropped, a new sender confirmed by a new media session or the old one's
// quiet, at most once a second. The client runs on a clock the test drives.
#include "source/RtpClient.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "system/cxlog.h"
#include "system/iplatform.h"
#include "system/isecure.h"

using namespace LunaLight;

namespace {

class FakeHost {
public:
    FakeHost()
    {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            execl(CG_PYTHON3, "python3", CG_SOURCE_DIR "/tests/module/redorez/source/rtp_fake_host.py", (char*)nullptr);
            _exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
        char line[64];
        if (out_ && fgets(line, sizeof(line), out_)) port_ = atoi(line);
    }
    ~FakeHost()
    {
        if (in_) fclose(in_);
        if (out_) fclose(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

    // Sends one command; the lines of its answer.
    std::vector<std::string> cmd(const std::string& line)
    {
        std::vector<std::string> lines;
        if (!in_ || !out_) return lines;
        fprintf(in_, "%s\n", line.c_str());
        fflush(in_);
        char buf[1024];
        while (fgets(buf, sizeof(buf), out_)) {
            std::string s(buf);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            if (s == "end") break;
            lines.push_back(s);
        }
        return lines;
    }
    // Datagrams already in, without the quality reports.
    std::vector<std::string> drain_commands() { return without_reports(cmd("drain")); }
    static std::vector<std::string> without_reports(const std::vector<std::string>& in)
    {
        std::vector<std::string> out;
        for (auto& s : in)
            if (s.rfind("quality", 0) != 0) out.push_back(s);
        return out;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    int port_ = 0;
};

class TestClient : public RtpClient {
public:
    uint32_t t = 1000;

protected:
    uint32_t clock_ms() const override { return t; }
};

// Polls until `count` datagrams are queued (bounded: a lost datagram fails).
bool pump(TestClient& c, size_t count)
{
    return pump_until([&] {
        c.poll(20);
        return c.queued() >= count;
    });
}

int getsockopt_int(int fd, int option, int& value)
{
    socklen_t len = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &len);
}

std::string sha1(const std::string& s)
{
    char text[41];
    HASH_SHA1_Sum(s.data(), (int)s.size(), text);
    return text;
}

using Lines = std::vector<std::string>;

class RtpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(host.port(), 0);
        ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)host.port(), "session-key"));
        std::string active = "active sign=" + sha1("session-key") + " passwd= ts=1000 size=56";
        ASSERT_EQ(host.cmd("take 2"), (Lines{active, active}));
    }
    // Media datagrams from the host, then polls until the client queued them.
    void media(std::initializer_list<int> sns, size_t expect_queued)
    {
        for (int sn : sns) host.cmd("media " + std::to_string(sn));
        ASSERT_TRUE(pump(client, expect_queued));
    }
    // The host streams 3000..3099 (taken and read), then stops: once the
    // quiet time has passed, the client announces itself.
    void streamThenStop()
    {
        host.cmd("flood 3000 100");
        ASSERT_TRUE(pump(client, 100));
        delivered();
        client.t += client.quiet_ms();
        client.poll(0);
    }
    // The host answers the client's announcement; polls until the client
    // took the answer (its keep-alive back at the slow pace).
    void answer()
    {
        host.cmd("resp " + std::to_string(client.t));
        EXPECT_TRUE(pump_until([&] {
            client.poll(20);
            return client.keepalive_period() == (int)RtpClient::KEEPALIVE_MS;
        })) << "the client did not take the answer";
    }
    std::vector<int> delivered()
    {
        std::vector<int> sns;
        while (auto p = client.receive_packet()) sns.push_back(p->rtp.sn);
        return sns;
    }
    FakeHost host;
    TestClient client;
};

TEST_F(RtpClientTest, KeepAliveEvery250msThenEvery2500msAndFinish)
{
    client.t = 1249;
    client.poll(0);
    EXPECT_EQ(host.drain_commands(), Lines{});
    client.t = 1250;
    client.poll(0);
    std::string sign = sha1("session-key");
    EXPECT_EQ(host.drain_commands(), Lines{"active sign=" + sign + " passwd= ts=1250 size=56"});
    client.t = 1500;
    client.poll(0);
    EXPECT_EQ(host.drain_commands().size(), 1u);
    EXPECT_FALSE(client.responded());

    // three answers in a row switch the period once
    for (int i = 0; i < 3; i++) host.cmd("resp 1460");
    client.t = 1500;
    pump_until([&] {
        client.poll(20);
        return client.responded();
    });
    client.poll(50);
    ASSERT_TRUE(client.responded());
    EXPECT_EQ(client.stats().rtt, 40u);
    EXPECT_EQ(client.keepalive_period(), 2500);
    client.t = 3999;
    client.poll(0);
    EXPECT_EQ(host.drain_commands(), Lines{});
    client.t = 4000;
    client.poll(0);
    EXPECT_EQ(host.drain_commands(), Lines{"active sign=" + sign + " passwd= ts=4000 size=56"});

    client.t = 4100;
    client.close();
    std::string finish = "finish sign=" + sign + " passwd= ts=4000 size=56";
    EXPECT_EQ(host.drain_commands(), (Lines{finish, finish}));
    EXPECT_FALSE(client.active());
}

TEST_F(RtpClientTest, CloseWithoutAnswerSendsNoFinish)
{
    client.close();
    EXPECT_EQ(host.drain_commands(), Lines{});
}

TEST_F(RtpClientTest, RequestsAGapOnceAndDeliversLateDatagrams)
{
    media({10, 11, 14}, 3);
    EXPECT_EQ(host.drain_commands(),
              (Lines{"request sn=12 size=6", "request sn=12 size=6", "request sn=13 size=6", "request sn=13 size=6"}));
    EXPECT_EQ(client.stats().lost, 2u);
    EXPECT_EQ(client.stats().received, 2u);  // the first datagram counts nothing

    media({12}, 4);
    EXPECT_EQ(client.stats().saved, 1u);
    host.cmd("media 12");  // a second copy is a duplicate
    media({13}, 5);
    EXPECT_EQ(delivered(), (std::vector<int>{10, 11, 14, 12, 13}));
    EXPECT_EQ(client.stats().saved, 2u);

    // a jump of max_gap or more is not requested, only counted
    media({74}, 1);
    EXPECT_EQ(host.drain_commands(), Lines{});
    EXPECT_EQ(client.stats().lost, 2u + 59u);
    EXPECT_EQ(delivered(), std::vector<int>{74});
}

TEST_F(RtpClientTest, SequenceNumbersWrapAndWindowBoundsHistory)
{
    struct Step {
        int sn;
        bool delivered;
    };
    // 65535 -> 0 is an advance of one; 1 is requested and fills its gap; a
    // jump of AHEAD_TAKEN is taken, one more is held (a candidate), and so
    // is a number far off; the sender going on drops them. 2000 behind the
    // highest is late and taken, 2001 behind is too old for the window.
    const int ahead = RtpClient::AHEAD_TAKEN;
    std::vector<Step> steps = {{65534, true},
                               {65535, true},
                               {0, true},
                               {2, true},
                               {1, true},
                               {2 + ahead, true},
                               {3 + 2 * ahead, false},
                               {9001, false},
                               {3 + ahead, true},
                               {3 + ahead - 2001 + 65536, false},
                               {3 + ahead - 2000 + 65536, true}};
    for (auto& s : steps) host.cmd("media " + std::to_string(s.sn));
    size_t want = 0;
    std::vector<int> expect;
    for (auto& s : steps)
        if (s.delivered) {
            want++;
            expect.push_back(s.sn);
        }
    ASSERT_TRUE(pump(client, want));
    client.poll(50);  // a wrongly delivered datagram would show up here
    EXPECT_EQ(delivered(), expect);
    EXPECT_EQ(host.drain_commands(), (Lines{"request sn=1 size=6", "request sn=1 size=6"}));
    EXPECT_EQ(client.highest(), 3 + ahead);
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_EQ(client.strays(), 2u);  // dropped when the sender went on
    EXPECT_EQ(client.held(), 1u);    // the one too old, since
}

TEST_F(RtpClientTest, QualityReportsEvery200ms)
{
    client.t = 1199;
    client.poll(0);
    client.t = 1200;
    client.poll(0);
    // an empty period: zero counts and rates
    EXPECT_EQ(host.cmd("take 1"), Lines{"quality interval=200 pkt_recv=0 pkt_lost=0 pkt_saved=0 recv_size=0 "
                                        "recv_data=0 rtt=0 lost_rate=0 save_rate=0 bandwidth=0 size=44"});

    media({1, 2, 5, 6}, 4);  // 112-byte datagrams, two lost
    media({3}, 5);           // one saved
    client.t = 1400;
    client.poll(0);
    // 5 datagrams, 560 bytes, 770 wire bytes; lost 2 and saved 1 per 10000
    Lines report = host.cmd("drain");
    Lines quality;
    for (auto& s : report)
        if (s.rfind("quality", 0) == 0) quality.push_back(s);
    EXPECT_EQ(quality, Lines{"quality interval=200 pkt_recv=3 pkt_lost=2 pkt_saved=1 recv_size=560 "
                             "recv_data=770 rtt=0 lost_rate=4000 save_rate=2000 bandwidth=3850 size=44"});
    EXPECT_EQ(client.last_report().lost_rate, 4000u);
}

TEST_F(RtpClientTest, TakesOnlyTheHostsWellFormedDatagrams)
{
    host.cmd("spoof 20");                      // another address: ignored
    host.cmd("spoofresp 1000");                // nor is an answer from there
    host.cmd("raw 0301026600000000e8030000");  // command with byte 1 = 1: ignored
    host.cmd("raw 030002660000");              // truncated answer: dropped
    host.cmd("raw 0261");                      // too short
    host.cmd("raw 0261000f");                  // media header cut short: dropped
    host.cmd("raw 07000000");                  // unknown kind
    media({21}, 1);
    EXPECT_EQ(delivered(), std::vector<int>{21});
    EXPECT_FALSE(client.responded());
    EXPECT_EQ(client.stats().rtt, 0u);
    client.close();  // no answer from the host: no Finish
    EXPECT_EQ(host.drain_commands(), Lines{});

    // an empty key gives an empty sign
    ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)host.port(), ""));
    EXPECT_EQ(host.cmd("take 2"),
              (Lines{"active sign= passwd= ts=1000 size=16", "active sign= passwd= ts=1000 size=16"}));
}

TEST_F(RtpClientTest, OversizedDatagramIsDroppedNotBlocking)
{
    // Longer than any datagram a host sends: dropped whole as it arrives,
    // counted, one log line for all of them.
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    host.cmd("media 29 " + std::to_string(RtpClient::DATAGRAM_MAX - RTP_HEADER_SIZE + 1));
    host.cmd("media 30 5000");
    // longer than the caller's buffer: taken off the queue, not blocking it
    host.cmd("media 31 3000");
    host.cmd("media 32 100");
    bool pumped = pump(client, 2);
    std::string log = testing::internal::GetCapturedStdout();
    CXLogShutdown();
    ASSERT_TRUE(pumped);
    EXPECT_EQ(client.oversized(), 2u);
#if defined(__linux__) && !defined(CG_POSIX_FORMS)
    const int logged = RtpClient::DATAGRAM_MAX + 1;  // the batch read tells a cut datagram's whole length
#else
    const int logged = RtpClient::DATAGRAM_MAX;  // what its slot took
#endif
    size_t first = log.find("[rtp] dropped a " + std::to_string(logged) + "-byte datagram");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("[rtp] dropped", first + 1), std::string::npos) << log;

    char buf[2048];
    EXPECT_EQ(client.receive(nullptr, 0), 3012);  // size query keeps it
    EXPECT_EQ(client.receive(buf, sizeof(buf)), -2);
    EXPECT_EQ(client.receive(buf, sizeof(buf)), 112);
    EXPECT_EQ(buf[12], (char)32);  // payload of datagram 32
    EXPECT_EQ(client.receive(buf, sizeof(buf)), -1);
    // the largest a host sends is taken whole
    host.cmd("media 33 " + std::to_string(RtpClient::DATAGRAM_MAX - RTP_HEADER_SIZE));
    ASSERT_TRUE(pump(client, 1));
    EXPECT_EQ(client.receive(nullptr, 0), RtpClient::DATAGRAM_MAX);
}

TEST_F(RtpClientTest, LateDatagramWithoutARecordIsSavedOnceThenADuplicate)
{
    // a jump of max_gap or more leaves the numbers between without records
    media({10, 74}, 2);
    media({40}, 3);
    EXPECT_EQ(client.stats().saved, 1u);
    host.cmd("media 40");  // a second copy is a duplicate, not saved again
    media({75}, 4);
    EXPECT_EQ(delivered(), (std::vector<int>{10, 74, 40, 75}));
    EXPECT_EQ(client.stats().saved, 1u);
}

std::vector<int> range(int first, int count, int step = 1)
{
    std::vector<int> sns;
    for (int i = 0; i < count; i++) sns.push_back(first + i * step);
    return sns;
}

TEST_F(RtpClientTest, CopiesOfTakenDatagramsNeverStartTheTrackingOver)
{
    // A gap of 40 is asked for and re-sent, then the delayed originals
    // arrive: more copies in a row than RESTART_AFTER_FOREIGN, all of
    // datagrams taken. They are dropped; nothing is taken twice, asked for
    // again or counted lost again.
    host.cmd("flood 0 10");
    host.cmd("flood 50 11");
    ASSERT_TRUE(pump(client, 21));
    Lines asked;
    for (int sn = 10; sn < 50; sn++) asked.insert(asked.end(), 2, "request sn=" + std::to_string(sn) + " size=6");
    EXPECT_EQ(host.drain_commands(), asked);
    host.cmd("flood 10 40");  // re-sent
    ASSERT_TRUE(pump(client, 61));
    host.cmd("flood 10 40");  // the originals, late
    host.cmd("media 61");
    ASSERT_TRUE(pump(client, 62));
    client.poll(50);  // a copy wrongly taken would show up here

    std::vector<int> want = range(0, 10);
    for (int sn : range(50, 11)) want.push_back(sn);
    for (int sn : range(10, 40)) want.push_back(sn);
    want.push_back(61);
    EXPECT_EQ(delivered(), want);
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_EQ(client.stats().saved, 40u);
    EXPECT_EQ(client.stats().lost, 40u);
    EXPECT_EQ(client.highest(), 61);
    EXPECT_EQ(host.drain_commands(), Lines{});
}

size_t count_kind(const Lines& lines, const std::string& kind)
{
    size_t n = 0;
    for (auto& s : lines)
        if (s.rfind(kind + " ", 0) == 0) n++;
    return n;
}

// The start-overs the hook was told of, each with the datagrams queued by
// then (the old sender's); made, it is the client's hook.
struct StartOvers {
    explicit StartOvers(TestClient& c) : client(&c) { c.set_start_over(told, this); }
    TestClient* client;
    std::vector<size_t> queued;
    static void told(void* context)
    {
        auto& s = *static_cast<StartOvers*>(context);
        s.queued.push_back(s.client->queued());
    }
};

// Two polls that wait up to 50 ms each: what the host sent is in by then, so
// a datagram wrongly delivered (or wrongly held) shows.
void settle(TestClient& c)
{
    c.poll(50);
    c.poll(50);
}

// Strays from the host's address while it streams: far numbers one at a
// time, a run of 7 far behind, a burst of 32 just behind the window, runs
// of another sender's counters at numbers taken, 100 numbers at random.
// None is delivered and none starts the tracking over: the sender going
// on drops them, counted. However long they keep coming.
TEST_F(RtpClientTest, StraysAmongTheStreamAreHeldAndDroppedNeverFollowed)
{
    StartOvers told(client);
    struct Case {
        const char* name;
        std::string strays;  // a flood command, or "random"
    };
    const Case cases[] = {
        {"one 20000 ahead", "flood 20000 1"},
        {"a run of 7 far behind", "flood 40000 7"},
        {"32 just behind the window", "flood -2100 32"},
        {"another sender's datagrams at numbers taken", "flood -40 32 0 7000"},
        {"100 at random, away from the stream", "random"},
    };
    int sn = 5000;
    host.cmd("flood " + std::to_string(sn) + " 100");
    sn += 100;
    ASSERT_TRUE(pump(client, 100));
    delivered();
    uint64_t strays = 0;
    srand(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> want;
        for (int round = 0; round < 20; ++round) {
            if (c.strays == "random") {
                // beyond the numbers the stream may take (ahead, or late
                // within the window): those it would take as its own
                for (int i = 0; i < 5; ++i)
                    host.cmd("flood " + std::to_string((sn + 4100 + rand() % 57000) % 65536) + " 1 0 3000");
            } else {
                // relative to the stream's next number
                std::istringstream words(c.strays);
                std::string flood, args;
                int at = 0;
                words >> flood >> at;
                std::getline(words, args);
                host.cmd("flood " + std::to_string((sn + at + 65536) % 65536) + args);
            }
            host.cmd("flood " + std::to_string(sn) + " 10");
            for (int i = 0; i < 10; ++i) want.push_back(sn + i);
            sn += 10;
            client.t += 10;
        }
        ASSERT_TRUE(pump(client, want.size()));
        settle(client);
        EXPECT_EQ(delivered(), want);
        EXPECT_GT(client.strays(), strays);
        strays = client.strays();
    }
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_TRUE(told.queued.empty());
}

// A host that restarted: the old one stops; the new one is admitted anew
// (it answers the announcement the client makes once the old one is quiet)
// and streams, its numbers far from the old ones or right on them. Or it is
// not heard answering, and the old sender's quiet with a run of the new
// numbers confirms it, also right after the old numbers, where its
// counters (its own, from a start of their own) do not go on from the old
// ones; a sender whose numbers and counters both go on is the old one
// after a pause. The hook is told once, after the old sender's datagrams
// and before the new one's, which come in the order sent (the first ones
// held meanwhile); the new numbers are tracked from then on.
TEST_F(RtpClientTest, ANewSenderIsConfirmedByItsSessionOrTheOldOnesQuiet)
{
    struct Case {
        const char* name;
        bool answer;          // the new host is heard answering
        int first;            // its first number (the old host sent 3000..3099)
        int step;             // between its numbers (-1: sent in reverse)
        bool startOver;       // false: taken as the old sender going on
        int counters = 7000;  // added to its numbers: its counters
    } cases[] = {
        {"far behind, a new session", true, 0, 1, true},
        {"one ahead, a new session", true, 3100, 1, true},
        {"on the old numbers, a new session", true, 3000, 1, true},
        {"4100 ahead, a new session", true, 7200, 1, true},
        {"reversed, a new session", true, 3180, -1, true},
        {"far behind, the old one quiet", false, 0, 1, true},
        {"one ahead, not heard answering", false, 3100, 1, true},
        {"one ahead with the old counters going on, not heard answering", false, 3100, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)host.port(), "session-key"));
        ASSERT_EQ(host.cmd("take 2").size(), 2u);  // the two Actives
        StartOvers told(client);
        host.cmd("flood 3000 100");
        ASSERT_TRUE(pump(client, 100));
        host.drain_commands();

        // The old host stops: the client announces itself at once.
        client.t += client.quiet_ms();
        client.poll(0);
        Lines in = host.drain_commands();
        ASSERT_EQ(count_kind(in, "active"), 1u) << "no announcement once quiet";
        if (c.answer) {
            answer();
        }
        // The new host's first datagrams, with counters of its own.
        const int run = RtpClient::CONFIRM_RUN;
        const std::string counters = " 0 " + std::to_string(c.counters) + " ";
        host.cmd("flood " + std::to_string(c.first) + " " + std::to_string(run - 1) + counters +
                 std::to_string(c.step));
        settle(client);
        if (c.startOver) {
            EXPECT_EQ(client.queued(), 100u) << "taken before a run confirmed it";
        }
        EXPECT_EQ(client.restarts(), 0u);
        host.cmd("flood " + std::to_string(c.first + (run - 1) * c.step) + " 40" + counters + std::to_string(c.step));
        ASSERT_TRUE(pump(client, 100u + run - 1 + 40));
        settle(client);
        std::vector<int> want = range(3000, 100);
        for (int sn : range(c.first, run - 1 + 40, c.step)) want.push_back(sn);
        EXPECT_EQ(delivered(), want);
        EXPECT_EQ(client.restarts(), c.startOver ? 1u : 0u);
        EXPECT_EQ(told.queued, c.startOver ? std::vector<size_t>{100} : std::vector<size_t>{});
        {
            // the new numbers are tracked: a gap is asked for again (the
            // datagram after it is the new host's, with its counters)
            const int next = c.step > 0 ? c.first + run - 1 + 40 : c.first + 1;
            host.drain_commands();
            host.cmd("flood " + std::to_string(next + 2) + " 1" + counters + "1");
            ASSERT_TRUE(pump(client, 1));
            EXPECT_EQ(host.drain_commands(), (Lines{"request sn=" + std::to_string(next) + " size=6",
                                                    "request sn=" + std::to_string(next) + " size=6",
                                                    "request sn=" + std::to_string(next + 1) + " size=6",
                                                    "request sn=" + std::to_string(next + 1) + " size=6"}));
            delivered();
        }
        client.close();
    }
}

// The quiet time follows the stream's pace: the most while it is not known,
// QUIET_MIN_MS for a stream with a datagram every 10 ms. Once quiet, the
// client announces itself at once, then every 250 ms until answered, then
// every 2500 ms again.
TEST_F(RtpClientTest, AQuietSenderMakesTheClientAnnounceItselfAtOnce)
{
    host.cmd("resp 1000");
    pump_until([&] {
        client.poll(20);
        return client.responded();
    });
    media({10}, 1);
    EXPECT_EQ(client.quiet_ms(), RtpClient::QUIET_MAX_MS);
    int sn = 11;
    for (uint32_t ms = 0; ms < RtpClient::PACE_WINDOW_MS + 20; ms += 10) {
        client.t += 10;
        media({sn++}, 1);
        delivered();
    }
    EXPECT_EQ(client.quiet_ms(), RtpClient::QUIET_MIN_MS);
    host.drain_commands();

    // Step: (ms after the last datagram or step, announcements then).
    const uint32_t steps[][2] = {{RtpClient::QUIET_MIN_MS - 1, 0}, {1, 1}, {249, 0}, {1, 1}};
    for (const auto& step : steps) {
        client.t += step[0];
        client.poll(0);
        EXPECT_EQ(count_kind(host.drain_commands(), "active"), step[1]) << client.t;
    }
    answer();
    client.t += RtpClient::KEEPALIVE_MS - 1;
    client.poll(0);
    EXPECT_EQ(count_kind(host.drain_commands(), "active"), 0u);
    client.t += 1;
    client.poll(0);
    EXPECT_EQ(count_kind(host.drain_commands(), "active"), 1u);
}

// While the sender is quiet, strays near each other but not consecutive
// (stale datagrams of an earlier session) are held in one run and never
// confirm it: the sender going on is followed, nobody starts over.
TEST_F(RtpClientTest, ScatteredStraysWhileTheSenderIsQuietConfirmNothing)
{
    StartOvers told(client);
    ASSERT_NO_FATAL_FAILURE(streamThenStop());
    for (int sn : {100, 160, 220, 280, 340, 400}) host.cmd("flood " + std::to_string(sn) + " 1 0 7000");
    settle(client);
    EXPECT_EQ(client.held(), 6u);
    EXPECT_EQ(client.queued(), 0u);
    host.cmd("flood 3100 10");
    ASSERT_TRUE(pump(client, 10));
    EXPECT_EQ(delivered(), range(3100, 10));
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_TRUE(told.queued.empty());
}

// A second new sender right after the first waits, held, until the first
// is quiet and a second has passed since its start-over.
TEST_F(RtpClientTest, StartOversComeAtMostOnceASecond)
{
    StartOvers told(client);
    host.cmd("flood 3000 10");
    ASSERT_TRUE(pump(client, 10));
    delivered();
    client.t += client.quiet_ms();
    host.cmd("flood 20000 10");
    ASSERT_TRUE(pump(client, 10));
    EXPECT_EQ(told.queued.size(), 1u);
    EXPECT_EQ(delivered(), range(20000, 10));
    const uint32_t first = client.t;
    host.cmd("flood 40000 10");
    settle(client);
    EXPECT_EQ(client.held(), 10u);
    client.t = first + RtpClient::START_OVER_MIN_MS - 1;
    client.poll(0);
    EXPECT_EQ(told.queued.size(), 1u);
    client.t += 1;
    client.poll(0);
    EXPECT_EQ(told.queued.size(), 2u);
    EXPECT_EQ(delivered(), range(40000, 10));
    EXPECT_EQ(client.restarts(), 2u);
}

// The sender's datagrams after a burst it lost lie ahead of AHEAD_TAKEN:
// a run of them over JUMP_SPREAD_MS, with nothing of the numbers before,
// moves the tracking on without a start-over. The first key frame of a
// stream sent in reverse (its last datagram first) is taken whole.
TEST_F(RtpClientTest, TheSameSendersJumpAndAReversedStartAreFollowedWithoutAStartOver)
{
    host.cmd("flood 1199 100 0 0 -1");  // 1199 down to 1100
    ASSERT_TRUE(pump(client, 100));
    EXPECT_EQ(delivered(), range(1199, 100, -1));
    EXPECT_EQ(host.drain_commands(), Lines{});
    host.cmd("flood 1500 2");
    settle(client);
    EXPECT_EQ(client.queued(), 0u);
    client.t += RtpClient::JUMP_SPREAD_MS;
    host.cmd("flood 1502 2");
    ASSERT_TRUE(pump(client, 4));
    EXPECT_EQ(delivered(), range(1500, 4));
    EXPECT_EQ(client.highest(), 1503);
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_EQ(client.stats().lost, 300u);
}

// Polls until the socket has had `count` datagrams since connect (bounded).
bool arrived(TestClient& c, uint64_t count)
{
    return pump_until([&] {
        c.poll(5);
        return c.stats().socket_packets >= count;
    });
}

// The host's datagrams with a forger's among them, sent from the host's
// address: each a copy of one of the host's last 64 datagrams (its counter
// too) with a transport number of its own, rising by 1 to 39 from behind
// the host's through them and on ahead. None of the forger's is delivered;
// every one of the host's is, once; nothing is asked for again (the host
// lost nothing), nobody starts over or jumps.
TEST_F(RtpClientTest, ABlindForgerWhoseNumbersRiseTakesNothing)
{
    StartOvers told(client);
    srand(11);
    int sn = 1000;
    host.cmd("flood " + std::to_string(sn) + " 400");
    ASSERT_TRUE(pump(client, 400));
    std::vector<int> want = range(sn, 400);
    sn += 400;
    uint64_t sent = 400;
    uint16_t forger = (uint16_t)(sn - 300);
    for (int round = 0; round < 80; ++round) {
        host.cmd("flood " + std::to_string(sn) + " 10");
        for (int i = 0; i < 10; ++i) want.push_back(sn + i);
        sn += 10;
        for (int k = 0; k < 3; ++k) {
            forger = (uint16_t)(forger + 1 + rand() % 39);
            const int copied = sn - 1 - rand() % 64;  // its counter is the copied datagram's
            host.cmd("flood " + std::to_string(forger) + " 1 0 " + std::to_string(copied - forger));
        }
        client.t += 10;
        ASSERT_TRUE(arrived(client, sent += 13));
    }
    settle(client);
    EXPECT_TRUE(forger > sn + 100) << "the forger's numbers passed the host's";
    EXPECT_EQ(delivered(), want);
    EXPECT_EQ(count_kind(host.drain_commands(), "request"), 0u);
    EXPECT_EQ(client.restarts(), 0u);
    EXPECT_EQ(client.jumps(), 0u);
    EXPECT_TRUE(told.queued.empty());
}

// A forger who sees the host's numbers sends four consecutive ones 150
// ahead of them, spread over 50 ms, in each pause of the host's stream (a
// frame every 60 ms, no sound). As copies of the host's datagrams their
// counters do not move with the numbers: no jump. With counters that do (a
// forger who reckons them too), the first jump is taken, but the host's
// numbers carrying on right after its old highest undo it, and the next
// ones wait a second: every datagram of the host's is delivered once and
// in order, and at most one jump a second of the forger's is.
TEST_F(RtpClientTest, AnAimedJumpIsUndoneByTheSenderCarryingOn)
{
    for (const bool reckoned : {false, true}) {
        SCOPED_TRACE(reckoned ? "counters reckoned" : "copies");
        ASSERT_TRUE(client.connect("127.0.0.1", (uint16_t)host.port(), "session-key"));
        ASSERT_EQ(host.cmd("take 2").size(), 2u);
        int sn = 5000;
        std::vector<int> hostSent;
        std::vector<int> got, hostGot;  // the forger's datagrams carry a payload byte
        uint64_t sent = 0;
        const uint32_t start = client.t;
        for (int frame = 0; frame < 40; ++frame) {
            host.cmd("flood " + std::to_string(sn) + " 5");
            for (int i = 0; i < 5; ++i) hostSent.push_back(sn + i);
            sn += 5;
            ASSERT_TRUE(arrived(client, sent += 5));
            // the pause: four numbers 150 ahead, 50 ms from first to last
            for (int k = 0; k < 4; ++k) {
                const int at = sn - 1 + 150 + k;
                const int counter = reckoned ? at : sn - 1 - k;
                host.cmd("flood " + std::to_string(at) + " 1 1 " + std::to_string(counter - at));
                ASSERT_TRUE(arrived(client, ++sent));
                if (k < 3) client.t += 17;
            }
            client.t += 9;
        }
        settle(client);
        while (auto p = client.receive_packet()) {
            got.push_back(p->rtp.sn);
            if (p->data.size() == RTP_HEADER_SIZE) hostGot.push_back(p->rtp.sn);
        }
        EXPECT_EQ(hostGot, hostSent);
        const uint64_t seconds = (client.t - start) / 1000 + 1;
        EXPECT_LE(got.size() - hostGot.size(), 4 * seconds);
        if (reckoned) {
            EXPECT_GE(client.jumps(), 1u);
            EXPECT_LE(client.jumps(), seconds);
            EXPECT_EQ(client.undone(), client.jumps());
        } else {
            EXPECT_EQ(client.jumps(), 0u);
            EXPECT_EQ(got.size(), hostGot.size());
        }
        EXPECT_EQ(client.restarts(), 0u);
        EXPECT_EQ(count_kind(host.drain_commands(), "request"), 0u);
        client.close();
    }
}

// After a new media session, a run that never confirms (2100 datagrams on
// every other number) fills the held store: the oldest it holds give way,
// and the new host's run is followed.
TEST_F(RtpClientTest, ARunThatNeverConfirmsCannotKeepANewSenderOut)
{
    StartOvers told(client);
    ASSERT_NO_FATAL_FAILURE(streamThenStop());
    answer();
    host.cmd("flood 40000 2100 0 0 2");
    pump_until([&] {
        client.poll(20);
        return client.held() + client.strays() >= 2100;
    });
    EXPECT_LE(client.held(), RtpClient::HELD_MAX);
    host.cmd("flood 100 40 0 7000");
    ASSERT_TRUE(pump(client, 40));
    EXPECT_EQ(delivered(), range(100, 40));
    EXPECT_EQ(client.restarts(), 1u);
    EXPECT_EQ(told.queued, std::vector<size_t>{0});
}

// The client announces itself once the sender is quiet and nobody answers;
// a new sender's run then starts the tracking over (the quiet's path). A
// host that restarts within the second after it and answers the
// announcement still waiting is a new session too, however well its
// numbers and counters follow the sender before it: its datagrams wait
// for the second to pass and start the tracking over again.
TEST_F(RtpClientTest, AnAnswerAfterAQuietsStartOverIsANewSession)
{
    StartOvers told(client);
    ASSERT_NO_FATAL_FAILURE(streamThenStop());
    ASSERT_EQ(count_kind(host.drain_commands(), "active"), 1u);
    host.cmd("flood 20000 10 0 7000");
    ASSERT_TRUE(pump(client, 10));
    EXPECT_EQ(delivered(), range(20000, 10));
    ASSERT_EQ(client.restarts(), 1u);
    const uint32_t first = client.t;
    client.t += 300;
    client.poll(0);
    answer();
    host.cmd("flood 20010 40 0 7000");
    settle(client);
    EXPECT_EQ(client.queued(), 0u) << "taken as the sender before";
    client.t = first + RtpClient::START_OVER_MIN_MS;
    client.poll(0);
    ASSERT_TRUE(pump(client, 40));
    EXPECT_EQ(delivered(), range(20010, 40));
    EXPECT_EQ(client.restarts(), 2u);
    EXPECT_EQ(told.queued, (std::vector<size_t>{0, 0}));
}

// A new sender's run that also holds what merely came near its numbers (a
// forger's datagrams a little before them, counters of their own, arrived
// first) starts the tracking over on the new sender's own first datagram:
// its stream is taken as it comes, and the forger's stay out.
TEST_F(RtpClientTest, AStartOverBeginsOnTheNewSendersOwnDatagrams)
{
    StartOvers told(client);
    ASSERT_NO_FATAL_FAILURE(streamThenStop());
    for (int sn : {4900, 4930, 4960, 4990, 4999}) host.cmd("flood " + std::to_string(sn) + " 1 0 9000");
    settle(client);
    host.cmd("flood 5000 40 0 7000");
    ASSERT_TRUE(pump(client, 40));
    settle(client);
    EXPECT_EQ(delivered(), range(5000, 40));
    EXPECT_EQ(client.restarts(), 1u);
    EXPECT_EQ(client.highest(), 5039);
    EXPECT_EQ(told.queued, std::vector<size_t>{0});
}

// A host restarted on numbers behind the old one's, within the window, not
// heard answering, its counters fitting the old ones loosely: taken late at
// first, its datagrams at numbers the tracking never knew do not keep the
// old sender from going quiet, and once it is quiet they confirm a new
// sender. Every datagram of the new host comes once, in order, and its
// numbers are tracked from then on: a datagram it lost is asked for again.
TEST_F(RtpClientTest, AHostRestartedBehindTheOldNumbersIsFollowedOnceTheOldOnesQuiet)
{
    StartOvers told(client);
    host.cmd("flood 3000 100");
    ASSERT_TRUE(pump(client, 100));
    delivered();
    // 10 datagrams every 20 ms from 1200, its counters 50 ahead of its
    // numbers, until well past the quiet time.
    const int batches = (int)(client.quiet_ms() + 300) / 20;
    uint64_t sent = 100;
    for (int k = 0; k < batches; ++k) {
        host.cmd("flood " + std::to_string(1200 + 10 * k) + " 10 0 50");
        client.t += 20;
        ASSERT_TRUE(arrived(client, sent += 10));
    }
    settle(client);
    const int next = 1200 + 10 * batches;
    EXPECT_EQ(delivered(), range(1200, 10 * batches));
    EXPECT_EQ(client.restarts(), 1u);
    EXPECT_EQ(client.highest(), next - 1);
    host.drain_commands();
    host.cmd("flood " + std::to_string(next + 1) + " 1 0 50");
    ASSERT_TRUE(pump(client, 1));
    EXPECT_EQ(host.drain_commands(), (Lines{"request sn=" + std::to_string(next) + " size=6",
                                            "request sn=" + std::to_string(next) + " size=6"}));
}

TEST_F(RtpClientTest, OnePollReadsABoundedBatchAndRunsTheTimersAfterIt)
{
    const size_t flood = 3 * RtpClient::POLL_BUDGET + 50;
    host.cmd("flood 100 " + std::to_string(flood));
    size_t calls = 0, reading_calls = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (client.queued() < flood && std::chrono::steady_clock::now() < deadline) {
        size_t before = client.queued();
        client.t += 250;  // the keep-alive and the report are due at every call
        client.poll(calls == 0 ? 50 : 0);
        calls++;
        size_t read = client.queued() - before;
        ASSERT_LE(read, (size_t)RtpClient::POLL_BUDGET);
        if (read > 0) reading_calls++;
        else usleep(1000);  // the rest is still on its way
    }
    ASSERT_EQ(client.queued(), flood);
    EXPECT_GE(reading_calls, 4u);
    // every call ran the timers, also those that left datagrams waiting
    // (one more announcement where calls found nothing for the quiet time)
    Lines in = host.cmd("drain");
    EXPECT_GE(count_kind(in, "active"), calls);
    EXPECT_EQ(count_kind(in, "quality"), calls);
    EXPECT_EQ(client.queue_dropped(), 0u);
}

TEST_F(RtpClientTest, FullDeliveryQueueDropsAndCountsWithOneLogLine)
{
    // A reader that takes nothing while the host sends more than the queue
    // holds, in batches the socket buffer keeps. The batches are bounded
    // whatever the limit says, so a queue without a cap fails here instead
    // of being flooded on and on.
    const int batch = 500;
    const size_t most_batches = 40;  // 20000 datagrams, twice the cap and more
    const int batches = (int)std::min(RtpClient::QUEUE_LIMIT / batch + 4, most_batches);
    size_t most_queued = 0;
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    for (int b = 0; b < batches && most_queued <= RtpClient::QUEUE_LIMIT; b++) {
        client.t += 250;
        host.cmd("flood " + std::to_string(b * batch) + " " + std::to_string(batch));
        uint64_t sent = (uint64_t)(b + 1) * batch;
        // bounded: a datagram the kernel dropped never comes
        wait_until(
            [&] {
                client.poll(0);
                most_queued = std::max(most_queued, client.queued());
                return most_queued > RtpClient::QUEUE_LIMIT || client.queued() + client.queue_dropped() >= sent;
            },
            kWaitBound, std::chrono::milliseconds(1));
    }
    client.poll(0);  // brings the socket's counters into the statistics
    // Checks come after the capture ends, so their messages are seen.
    std::string log = testing::internal::GetCapturedStdout();
    CXLogShutdown();
    ASSERT_LE(most_queued, RtpClient::QUEUE_LIMIT) << "the delivery queue grew past its cap";

    uint64_t arrived = client.stats().socket_packets;
    ASSERT_GT(arrived, RtpClient::QUEUE_LIMIT);
    EXPECT_EQ(client.queued(), RtpClient::QUEUE_LIMIT);
    EXPECT_EQ(client.queue_dropped(), arrived - RtpClient::QUEUE_LIMIT);
    size_t first = log.find("[rtp] delivery queue full");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("[rtp] delivery queue full", first + 1), std::string::npos) << "one line per overflow";
    // the keep-alive and the report went on while the queue was full
    Lines in = host.cmd("drain");
    EXPECT_EQ(count_kind(in, "active"), (size_t)batches);
    EXPECT_EQ(count_kind(in, "quality"), (size_t)batches);

    // once the reader takes one, the next datagram is delivered again
    ASSERT_NE(client.receive_packet(), nullptr);
    host.cmd("flood " + std::to_string(batches * batch) + " 1");
    pump_until([&] {
        client.poll(20);
        return client.queued() >= RtpClient::QUEUE_LIMIT;
    });
    EXPECT_EQ(client.queued(), RtpClient::QUEUE_LIMIT);
    EXPECT_EQ(client.queue_dropped(), arrived - RtpClient::QUEUE_LIMIT);
}

TEST_F(RtpClientTest, AnotherThreadTakesWhatPollDelivers)
{
    // The receive thread polls while a consumer on another thread takes the
    // datagrams: the queue lock is all that stands between them.
    const int kCount = 10;
    std::vector<int> got;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        wait_until(
            [&] {
                while (auto p = client.receive_packet()) got.push_back(p->rtp.sn);
                return (int)got.size() >= kCount;
            },
            kWaitBound, std::chrono::milliseconds(1));
        done = true;
    });
    for (int sn = 40; sn < 40 + kCount; sn++) host.cmd("media " + std::to_string(sn));
    wait_until(
        [&] {
            client.poll(20);
            return done.load();
        },
        kWaitBound, std::chrono::milliseconds(0));
    consumer.join();
    std::vector<int> want;
    for (int sn = 40; sn < 40 + kCount; sn++) want.push_back(sn);
    EXPECT_EQ(got, want);
}

TEST_F(RtpClientTest, ASinkTakesEachDatagramParsedOnThePollingThread)
{
    // With a sink, poll hands each datagram over as it takes it, its headers
    // already read: nothing waits in the queue.
    struct Taken {
        std::thread::id thread;
        std::vector<std::unique_ptr<RtpPacket>> packets;
    } taken;
    client.set_sink(
        [](void* context, std::unique_ptr<RtpPacket> packet) {
            auto& t = *static_cast<Taken*>(context);
            t.thread = std::this_thread::get_id();
            t.packets.push_back(std::move(packet));
        },
        &taken);
    // a video data packet (sn 61, frame 9, index 2 of 5 at 20 % parity)
    // and one cut inside its video header (sn 62)
    RtpPacket video(RTP_PACKET_OVERHEAD + 3);
    video.rtp.header = RTP_KIND_MEDIA;
    video.rtp.type = RTP_TYPE_VIDEO;
    video.rtp.bs = 19;
    video.rtp.sn = 61;
    video.video.frame = 9;
    video.video.contentSize = 3;
    video.video.fec = fec_word(5, 2, 20);
    video.write_rtp();
    video.write_video();
    const std::string whole((const char*)video.data.data(), (size_t)video.data.size());
    std::string cut = whole.substr(0, RTP_PACKET_OVERHEAD - 1);
    cut[7] = 62;
    auto hex = [](const std::string& bytes) {
        std::string out;
        char two[3];
        for (unsigned char b : bytes) {
            snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    host.cmd("media 60");
    host.cmd("raw " + hex(whole));
    host.cmd("raw " + hex(cut));
    ASSERT_TRUE(wait_until(
        [&] {
            client.poll(20);
            return taken.packets.size() >= 3;
        },
        kWaitBound, std::chrono::milliseconds(0)));
    EXPECT_EQ(taken.thread, std::this_thread::get_id());
    EXPECT_EQ(client.queued(), 0u);
    EXPECT_EQ(client.receive_packet(), nullptr);
    ASSERT_EQ(taken.packets.size(), 3u);
    const RtpPacket& audio = *taken.packets[0];
    EXPECT_EQ(audio.parsed, RtpPacket::PARSED_RTP);
    EXPECT_EQ(audio.rtp.sn, 60);
    const RtpPacket& frame = *taken.packets[1];
    ASSERT_EQ(frame.parsed, RtpPacket::PARSED_VIDEO);
    EXPECT_EQ(frame.rtp.sn, 61);
    EXPECT_EQ(frame.video.frame, 9u);
    EXPECT_EQ(frame.video.contentSize, 3);
    EXPECT_EQ(std::vector<int>({frame.index, frame.count, frame.percent}), std::vector<int>({2, 5, 20}));
    EXPECT_EQ(std::string((const char*)frame.data.data(), (size_t)frame.data.size()), whole);
    EXPECT_EQ(taken.packets[2]->parsed, RtpPacket::PARSED_RTP);
    EXPECT_EQ(taken.packets[2]->rtp.sn, 62);
    client.set_sink(nullptr, nullptr);
    media({63}, 1);
    EXPECT_EQ(delivered(), std::vector<int>{63});
}

// The system's ceiling for a receive buffer asked for without privilege.
long rmem_max()
{
    long v = 0;
    if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%ld", &v) != 1) v = 0;
        fclose(f);
    }
    return v;
}

TEST(RtpSocket, AsksForTheLargestReceiveBufferTheSystemGrants)
{
    // A short buffer turns a stall of the receiving thread into lost frames.
    CXLogInit(nullptr, "tests", 0xff, 0);
    testing::internal::CaptureStdout();
    RtpSocket s;
    bool opened = s.open(0, "127.0.0.1");
    std::string log = testing::internal::GetCapturedStdout();
    CXLogShutdown();
    ASSERT_TRUE(opened);
    // as root the system's ceiling does not apply, where the system lets
    // root pass it
    long want = RtpSocket::RECV_SYSTEM_BUFFER;
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    const bool forced = geteuid() == 0 && iplatform_rcvbuf_force(probe, RtpSocket::RECV_SYSTEM_BUFFER) == 0;
    ::close(probe);
    if (!forced) want = std::min(want, rmem_max());
    EXPECT_GE(s.recv_buffer(), want);
    int granted = 0;
    ASSERT_EQ(getsockopt_int(s.fd(), SO_RCVBUF, granted), 0);
    EXPECT_EQ(granted, s.recv_buffer());
    EXPECT_NE(log.find("[rtp] receive buffer: " + std::to_string(granted) + " bytes granted"), std::string::npos)
        << log;
}

// Without privilege the system's cap applies: the socket knows its buffer
// is short, and the log line names the setting that gives the whole of it.
TEST(RtpSocket, AnUnprivilegedShortBufferSaysWhatToSet)
{
    if (rmem_max() >= RtpSocket::RECV_SYSTEM_BUFFER) GTEST_SKIP() << "the system's cap is raised already";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // as nobody, where the test runs as root
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
        CXLogInit(nullptr, "tests", 0xff, 0);
        RtpSocket s;
        const bool opened = s.open(0, "127.0.0.1");
        CXLogShutdown();
        std::printf("short=%d\n", opened ? int(s.recv_buffer_short()) : -1);
        std::fflush(stdout);
        _exit(0);
    }
    ::close(out[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("short=1"), std::string::npos) << text;
    EXPECT_NE(text.find("set net.core.rmem_max=16777216 (as root: sysctl -w net.core.rmem_max=16777216)"),
              std::string::npos)
        << text;
}

// A full receive buffer drops datagrams; the socket counts them, so a loss
// can be laid at the buffer's door.
TEST(RtpSocket, CountsTheDatagramsAFullBufferDropped)
{
    RtpSocket s;
    ASSERT_TRUE(s.open(0, "127.0.0.1"));
    if (iplatform_rcvbuf_drops(s.fd()) < 0) GTEST_SKIP() << "the system does not count a socket's drops";
    EXPECT_EQ(s.overflow_drops(), 0u);
    int small = 4096;
    ASSERT_EQ(setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    iposix_addr to;
    s.local_address(to);
    RtpSocket sender;
    ASSERT_TRUE(sender.open(0, "127.0.0.1"));
    System::ByteArray datagram;
    datagram.resize(1000);
    for (int i = 0; i < 100; ++i) sender.send(datagram, to);
    EXPECT_GT(s.overflow_drops(), 0u);
    EXPECT_LT(s.overflow_drops(), 100u);
    // what was kept is still read, and the count stays
    const uint32_t dropped = s.overflow_drops();
    iposix_addr from;
    int kept = 0;
    while (s.recv(datagram, from) > 0) ++kept;
    EXPECT_EQ(kept + int(dropped), 100);
    EXPECT_EQ(s.overflow_drops(), dropped);
}

TEST(RtpClient, ConnectRefusesAnUnknownHost)
{
    RtpClient c;
    EXPECT_FALSE(c.connect("no-such-host.invalid", 47998, "k"));
    EXPECT_FALSE(c.active());
    c.poll(0);
    EXPECT_EQ(c.receive(nullptr, 0), -1);
}

}  // namespace
