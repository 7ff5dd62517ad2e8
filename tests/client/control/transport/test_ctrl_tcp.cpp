// The control channel over TCP against a Python peer on 127.0.0.1: the
// client thread's framing (bytes one at a time, two messages in one read,
// sizes below the header close the connection) and the server thread's
// single client (a second client is refused, a bad size closes); input a
// host does not read waits in the client queue instead of piling up; what
// the stop queued last reaches the host before the connection closes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "common/free_port.h"
#include "common/slow_reader.h"
#include "control/channel/ctrl_client.h"
#include "control/channel/ctrl_queue.h"
#include "control/transport/ctrl_tcp_client.h"
#include "hostside/ctrl_tcp_server.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "client/control/control_client.h"
#include "client/control/tcp_peer_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Messages as the peer builds them (see ctrl_tcp_peer.py).
Bytes Msg(uint8_t type, uint8_t subtype, const Bytes& body)
{
    Bytes m(body.size() + 4);
    m[0] = uint8_t(m.size() >> 8);
    m[1] = uint8_t(m.size());
    m[2] = type;
    m[3] = subtype;
    std::copy(body.begin(), body.end(), m.begin() + 4);
    return m;
}
const Bytes kA = Msg(13, 0, {6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0});
const Bytes kB = Msg(14, 0, {3, 0, 0, 0, 'a', 'b', 'c'});
const Bytes kC = Msg(36, 0, {0xF9, 0xFF, 0xFF, 0xFF});
const Bytes kSystem = Msg(0xFE, 4, {60});
const Bytes kKey = Msg(1, 0, {1, 0, 0, 0, 4, 0, 0, 0, 97, 0, 0, 0, 0, 0, 0});

// Lower-case hex, as Python's bytes.hex() prints it.
std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// What the handlers received, from the event-loop thread.
struct Received {
    std::mutex lock;
    std::vector<Bytes> messages;
    std::vector<Bytes> system;
    int newClients = 0;
    int disconnects = 0;

    void Add(std::vector<Bytes>* to, const void* m, int n)
    {
        std::lock_guard<std::mutex> guard(lock);
        to->emplace_back(static_cast<const uint8_t*>(m), static_cast<const uint8_t*>(m) + n);
    }
    template <typename Pred>
    bool WaitFor(Pred pred)
    {
        return wait_until_locked(lock, pred);
    }
};
Received* g_received = nullptr;

void OnReplay(const uint8_t* m, int n) { g_received->Add(&g_received->messages, m, n); }

class ControlTcpClient : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        g_received = &received_;
        ASSERT_TRUE(queue_.made());
        ctrl_client_set_replay_callback(OnReplay);
        ctrl_client_tcp_set_retry_interval(200);
    }
    void TearDown() override
    {
        ctrl_client_set_replay_callback(nullptr);
        g_received = nullptr;
    }
    Received received_;
    LogCapture log_{ctrl_set_log_function};
    ControlClientQueue queue_;
};

// Size fields the framing cannot accept: zero and below the 4-byte header.
INSTANTIATE_TEST_SUITE_P(BadSizes, ControlTcpClient, ::testing::Values(0, 3));

TEST_P(ControlTcpClient, DeliversWholeMessagesInOrderAndClosesOnABadSize)
{
    const int bad = GetParam();
    // Queued before the first connection: goes out once it stands.
    const Bytes early = Msg(33, 0, Bytes(12, 0x5A));
    ASSERT_EQ(ctrl_client_sendmsg(early.data(), int(early.size())), int(early.size()));

    TcpPeerProcess peer("server " + std::to_string(early.size()) + " " + std::to_string(bad));
    ControlClientThread control(std::stoi(peer.Line()));
    control.start(ctrl_client_thread_evpp);

    EXPECT_EQ(peer.Line(), "recv " + Hex(early));
    EXPECT_EQ(peer.Line(), "eof") << "a bad size closes the connection";
    EXPECT_TRUE(received_.WaitFor([&] { return received_.messages.size() >= 3; }));
    control.stop();

    // The message sent byte by byte arrives once, the pair in order, the bad
    // frame never.
    std::lock_guard<std::mutex> guard(received_.lock);
    ASSERT_EQ(received_.messages.size(), 3u);
    EXPECT_EQ(Hex(received_.messages[0]), Hex(kA));
    EXPECT_EQ(Hex(received_.messages[1]), Hex(kB));
    EXPECT_EQ(Hex(received_.messages[2]), Hex(kC));
    const std::string warning =
        bad == 0 ? "ctrl_client_thread_evpp: WARNING - invalid message with size equal to zero!\n"
                 : "ctrl_client_thread_evpp: WARNING - invalid message with size 3 shorter than its header!\n";
    EXPECT_EQ(LogCapture::Count(warning), 1);
    EXPECT_GE(LogCapture::Count("controller client tcp : Connected\n"), 1);
    EXPECT_GE(LogCapture::Count("controller client tcp : Disconnected\n"), 1);
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_evpp leave!"), 1);
}

// A host that never answers: the thread keeps trying and still ends as
// soon as the flag is cleared.
TEST(ControlTcpClientNoHost, EndsWhenTheFlagIsCleared)
{
    LogCapture log{ctrl_set_log_function};
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    ctrl_client_tcp_set_retry_interval(100);
    ControlClientThread control(free_loopback_port(SOCK_STREAM));
    control.start(ctrl_client_thread_evpp);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    control.stop();
    EXPECT_EQ(LogCapture::Count("controller client tcp : Connected\n"), 0);
    EXPECT_EQ(LogCapture::Count("ctrl_client_thread_evpp leave!"), 1);
}

// A host that reads nothing while the client's input keeps coming: what
// the connection has no room for waits in the client queue, which fills
// and refuses (instead of the client taking every byte it is given); once
// the host reads, every message the queue took arrives, whole and in order.
TEST(ControlTcpClientSlowHost, InputTheHostDoesNotReadWaitsInTheQueueAndArrivesInOrder)
{
    LogCapture log{ctrl_set_log_function};
    SlowReader host;
    ASSERT_NE(host.port(), 0);
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    ControlClientThread control(host.port());
    control.start(ctrl_client_thread_evpp);
    ASSERT_TRUE(host.Accept(kWaitBound));

    // Numbered 1000-byte messages until the queue stays full for a while;
    // far more than the connection's limit and the kernel's buffers hold.
    const int size = 1000, most = 20000;
    Bytes message = Msg(1, 0, Bytes(size - 4, 0));
    int accepted = 0;
    for (; accepted < most; accepted++) {
        std::memcpy(&message[4], &accepted, sizeof accepted);
        if (ctrl_client_sendmsg_wait(message.data(), size, 200) == 0) break;
    }
    ASSERT_LT(accepted, most) << "the client took every byte for a host that reads nothing";

    const Bytes got = host.Read(size_t(accepted) * size, kWaitBound);
    ASSERT_EQ(got.size(), size_t(accepted) * size);
    for (int m = 0; m < accepted; m++) {
        int number = -1;
        std::memcpy(&number, &got[size_t(m) * size + 4], sizeof number);
        ASSERT_EQ(Bytes(got.begin() + long(m) * size, got.begin() + long(m) * size + 4),
                  Bytes(message.begin(), message.begin() + 4));
        ASSERT_EQ(number, m);
    }
}

// The stop as the program makes it with a file prompt open: the prompt's
// answer (message 23, 1014 bytes) is queued, then the control-enabled flag
// cleared. A host that reads until the connection closes gets that answer
// at every stop: the connection closes only once it is written.
TEST(ControlTcpClientStop, WhatWasQueuedLastIsWrittenBeforeTheConnectionCloses)
{
    LogCapture log{ctrl_set_log_function};
    constexpr int kStops = 40;
    ControlClientQueue queue;
    ASSERT_TRUE(queue.made());
    TcpPeerProcess peer("sink " + std::to_string(kStops));
    const int port = std::stoi(peer.Line());
    const Bytes first = Msg(33, 0, Bytes(4, 1));
    const Bytes cancel = Msg(23, 0, Bytes(1010, 0));
    int answered = 0;
    for (int stop = 0; stop < kStops; stop++) {
        ControlClientThread control(port);
        control.start(ctrl_client_thread_evpp);
        // Once the first message has arrived the connection stands for the
        // control thread too.
        const bool standing = peer.Line() == "accepted" &&
                              ctrl_client_sendmsg(first.data(), int(first.size())) == int(first.size()) &&
                              peer.Line() == "recv " + Hex(first);
        ctrl_client_sendmsg(cancel.data(), int(cancel.size()));
        control.stop();
        ASSERT_TRUE(standing) << "stop " << stop;
        std::string after;
        for (std::string line = peer.Line(); line.rfind("recv ", 0) == 0; line = peer.Line()) after += line.substr(5);
        if (after == Hex(cancel)) answered++;
    }
    EXPECT_EQ(answered, kStops);
}

TEST(ControlTcpServer, ServesOneClientAndRefusesOthers)
{
    LogCapture log{ctrl_set_log_function};
    Received received;
    g_received = &received;
    ASSERT_EQ(ctrl_server_queue_init(0x50000, 516), 0);
    CtrlServerTcpHooks hooks;
    hooks.dispatch = [](void* m, int n) {
        if (n < 4 || static_cast<uint8_t*>(m)[2] != 0xFE) return 0;
        g_received->Add(&g_received->system, m, n);
        return 1;
    };
    hooks.replay = [](void* m, int n) { g_received->Add(&g_received->messages, m, n); };
    hooks.newClient = [] {
        std::lock_guard<std::mutex> guard(g_received->lock);
        g_received->newClients++;
    };
    hooks.disconnected = [] {
        std::lock_guard<std::mutex> guard(g_received->lock);
        g_received->disconnects++;
    };
    ctrl_server_tcp_set_hooks(hooks);

    const int port = free_loopback_port(SOCK_STREAM);
    std::atomic<int> running{1};
    ctrl_server_config config;
    config.port = uint16_t(port);
    config.running = &running;
    std::thread thread([&config] { ctrl_server_thread_evpp(&config); });

    const Bytes toClient = Msg(14, 0, {2, 0, 0, 0, 'o', 'k'});
    TcpPeerProcess peer("client " + std::to_string(port) + " " + std::to_string(toClient.size()));
    ASSERT_TRUE(received.WaitFor([&] { return received.newClients == 1; }));
    ASSERT_EQ(ctrl_server_sendmsg(toClient.data(), int(toClient.size())), int(toClient.size()));
    const std::vector<std::string> lines = peer.Finish();

    running = 0;
    ctrl_server_wakeup();
    thread.join();
    ctrl_server_tcp_set_hooks(CtrlServerTcpHooks());
    ctrl_server_queue_destroy();
    g_received = nullptr;

    EXPECT_EQ(lines, (std::vector<std::string>{"recv " + Hex(toClient), "second closed", "first closed"}));
    // Only the current client's messages reach the handlers: no intruder key.
    ASSERT_EQ(received.system.size(), 1u);
    EXPECT_EQ(Hex(received.system[0]), Hex(kSystem));
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(Hex(received.messages[0]), Hex(kKey));
    EXPECT_EQ(received.newClients, 1);
    EXPECT_EQ(received.disconnects, 1) << "the refused peer's disconnect keeps the client";
    EXPECT_EQ(
        LogCapture::Count("controller server tcp: WARNING - invalid message with size 2 shorter than its header!\n"),
        1);
    EXPECT_EQ(LogCapture::Count("ctrl_server_thread_evpp tcp exited "), 1);
}

}  // namespace
