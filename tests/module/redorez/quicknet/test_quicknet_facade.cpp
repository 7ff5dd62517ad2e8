// The plain-function face of QuickNet and the socket interface on real
// loopback sockets: a C program's exchange through the handles (the C half
// lives in quicknet_facade_smoke.c), the null handles that are accepted,
// the peer text written only into as much room as the caller gives, the
// client statistics record, the trace switches, the timers, and two notify
// meshes talking through the handles with one mesh's log in a trace file.
#include "quicknet/QuickNet.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait_until.h"

#include "quicknet/QuickClient.h"
#include "quicknet/QuickServer.h"
#include "quicknet_facade_smoke.h"

namespace {

// Works like the server-object helper, but reads the port through the handle's own LocalAddress.
int server_port(qnet_server* s)
{
    sockaddr_in a{};
    return s->LocalAddress(0, &a) ? ntohs(a.sin_port) : 0;
}

// A started server and a client connected to it, both pumped by the test.
struct Connected {
    // The handles are created in the member initialisers, so they already exist when the
    // constructor body runs startup and connect.
    qnet_server* server = qnet_server_new();
    qnet_client* client = qnet_client_new();
    uint32_t hid = 0;
    int port = 0;

    Connected()
    {
        // The facade reports success differently per call: startup gives 0, while connect gives 1.
        EXPECT_EQ(qnet_server_startup(server, 0, "127.0.0.1"), 0);
        port = server_port(server);
        EXPECT_EQ(qnet_client_connect(client, "127.0.0.1", port), 1);
        int event = 0;
        uint32_t wparam = 0, lparam = 0;
        char buf[64];
        // The poll interval is 0 because pump() already sleeps up to 2 ms in client->Wait on every
        // pass.
        wait_until(
            [&] {
                pump();
                if (qnet_server_read(server, &event, &wparam, &lparam, buf, sizeof(buf)) >= 0 && event == 0)
                    hid = wparam;
                return hid != 0 && qnet_client_connected(client);
            },
            kWaitBound, std::chrono::milliseconds(0));
        EXPECT_EQ(qnet_client_connected(client), 1);
        EXPECT_NE(hid, 0u);
    }
    ~Connected()
    {
        qnet_client_delete(client);
        qnet_server_delete(server);
    }
    // Both ends are advanced once, and then the thread blocks briefly, so polling loops do not
    // spin.
    void pump()
    {
        qnet_client_update(client);
        qnet_server_update(server);
        client->Wait(2);
    }
};

}  // namespace

TEST(QuickNetFacade, PlainCProgramExchangesMessages)
{
    qnet_server* server = qnet_server_new();
    ASSERT_EQ(qnet_server_startup(server, 0, "127.0.0.1"), 0);
    char at_server[64], at_client[64];
    // The C half connects a client to this port, exchanges one message each way, and copies each
    // received text into a buffer of the given size.
    EXPECT_EQ(smoke_quicknet_exchange(server, server_port(server), at_server, at_client, sizeof(at_server)), 0);
    EXPECT_STREQ(at_server, "ping");
    EXPECT_STREQ(at_client, "pong");
    qnet_server_shutdown(server);
    qnet_server_delete(server);

    char at_core[64], at_sock[64];
    // The socket interface and the async core exchange one message each way.
    EXPECT_EQ(smoke_sock_to_core(at_core, at_sock, sizeof(at_core)), 0);
    EXPECT_STREQ(at_core, "hello");
    EXPECT_STREQ(at_sock, "world");
}

TEST(QuickNetFacade, NullHandlesAcceptedWhereSaid)
{
    // A null handle gives -1 from connect and option_get and 0 from route_id_get. The setters and
    // deletes that follow pass the test only by returning without a crash.
    EXPECT_EQ(qnet_client_connect(nullptr, "127.0.0.1", 1), -1);
    EXPECT_EQ(qnet_server_option_get(nullptr, 0, 0), -1);
    EXPECT_EQ(qnet_client_route_id_get(nullptr), 0u);
    qnet_client_route_id(nullptr, 7);
    qnet_client_route_server(nullptr, "127.0.0.1", 8866);
    qnet_client_route_setting1(nullptr, 1);
    qnet_client_route_setting2(nullptr, 2);
    qnet_client_route_setting3(nullptr, 3);
    qnet_client_delete(nullptr);
    qnet_server_delete(nullptr);
}

TEST(QuickNetFacade, ConnectAndRouteSettingsReachTheRoutePicker)
{
    qnet_client* client = qnet_client_new();
    // Route settings 1..3 land at GetSetting indexes 0..2, and route_server fills the cgi host and
    // port.
    qnet_client_route_id(client, 4242);
    qnet_client_route_server(client, "127.0.0.2", 9000);
    qnet_client_route_setting1(client, 11);
    qnet_client_route_setting2(client, 12);
    qnet_client_route_setting3(client, 13);
    EXPECT_EQ(qnet_client_route_id_get(client), 4242u);
    EXPECT_EQ(client->Router().GetCgiHost(), "127.0.0.2");
    EXPECT_EQ(client->Router().GetCgiPort(), 9000);
    EXPECT_EQ(client->Router().GetSetting(0), 11);
    EXPECT_EQ(client->Router().GetSetting(1), 12);
    EXPECT_EQ(client->Router().GetSetting(2), 13);
    // Connect returns 1 without waiting for the handshake (nothing listens on port 9), yet the
    // router already records the destination.
    EXPECT_EQ(qnet_client_connect(client, "127.0.0.1", 9), 1);
    EXPECT_EQ(client->Router().GetDestHost(), "127.0.0.1");
    EXPECT_EQ(client->Router().GetDestPort(), 9);
    // a name that gives no address fails and the status says it ended
    EXPECT_EQ(qnet_client_connect(client, "no-such-host.invalid", 9), 0);
    EXPECT_EQ(qnet_client_status(client), 5);
    qnet_client_delete(client);
}

TEST(QuickNetFacade, PeerTextGoesOnlyIntoTheRoomGiven)
{
    Connected c;
    struct Case {
        const char* host;
        int port_delta;
        int size;
        int result;
        const char* after;  // the buffer afterwards
    };
    const Case cases[] = {
        {"127.0.0.1", 0, 32, 0, "127.0.0.1"},        // its own address: untouched
        {"127.0.0.9", 0, 32, -1, "127.0.0.1"},       // another host: written back
        {"127.0.0.1", 1, 32, -1, "127.0.0.1"},       // another port: written back
        {"127.0.0.1", 1, 10, -1, "127.0.0.1"},       // exactly the room needed
        {"10.1.2.3", 0, 9, -2, "10.1.2.3"},          // one byte short: nothing written
        {"not an address", 0, 16, -1, "127.0.0.1"},  // unreadable text differs
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        // Filling the buffer with 'x' makes a write past the room given, or a missing terminator,
        // show up in the string compare.
        std::vector<char> buf(64, 'x');
        strcpy(buf.data(), k.host);
        int port = c.port + k.port_delta;
        EXPECT_EQ(qnet_client_peer(c.client, buf.data(), k.size, &port), k.result);
        EXPECT_STREQ(buf.data(), k.after);
        // The port is rewritten to the peer's port only when -1 is returned; after 0 or -2 it
        // keeps the value passed in.
        EXPECT_EQ(port, k.result == -1 ? c.port : c.port + k.port_delta);
    }
}

TEST(QuickNetFacade, SocketInterfaceExchangesAndReportsThePeer)
{
    qnet_server* server = qnet_server_new();
    ASSERT_EQ(qnet_server_startup(server, 0, "127.0.0.1"), 0);
    const int port = server_port(server);
    qnet_socket* sock = qnet_socket_new();
    ASSERT_EQ(sock->Connect("127.0.0.1", port), 1);
    EXPECT_EQ(sock->SetOptions("session.nodelay=1;kcp.interval=1"), 0);
    uint32_t hid = 0;
    int event = 0;
    uint32_t wparam = 0, lparam = 0;
    char buf[64];
    std::string at_server, at_client;
    bool sent = false;
    wait_until(
        [&] {
            sock->Update();
            qnet_server_update(server);
            int n = qnet_server_read(server, &event, &wparam, &lparam, buf, sizeof(buf));
            if (n >= 0 && event == 0) hid = wparam;
            if (n >= 0 && event == 2) at_server.assign(buf, (size_t)n);
            // The sent flag makes each side send exactly once, and only after the server has
            // announced the hid and the socket reports connected.
            if (!sent && hid != 0 && sock->IsConnected()) {
                sent = true;
                EXPECT_EQ(sock->Send(1, "up", 2, -1), 1);
                EXPECT_EQ(qnet_server_send_limit(server, hid, 1, "down", 4, -1), 1);
            }
            int channel = -1;
            n = sock->Recv(&channel, buf, sizeof(buf));
            if (n >= 0) at_client.assign(buf, (size_t)n);
            return !at_server.empty() && !at_client.empty();
        },
        kWaitBound, std::chrono::milliseconds(2));
    EXPECT_EQ(at_server, "up");
    EXPECT_EQ(at_client, "down");
    EXPECT_EQ(sock->GetStatus(), 4);  // established
    char host[QNET_HOST_TEXT] = "127.0.0.1";
    int p = port;
    // GetRemoteAddress follows the same rules as qnet_client_peer: 0 on a match, and -1 with the
    // real port written back on a mismatch.
    EXPECT_EQ(sock->GetRemoteAddress(host, sizeof(host), &p), 0);
    p = port + 1;
    EXPECT_EQ(sock->GetRemoteAddress(host, sizeof(host), &p), -1);
    EXPECT_EQ(p, port);
    sock->Disconnect();
    sock->Release();
    qnet_server_delete(server);
}

TEST(QuickNetFacade, StatisticsRecordCarriesTotalsAndLowRateBits)
{
    Connected c;
    qnet_client_stats_record record;
    // Filling the record with 0xAB means any field the call left unwritten would differ from the
    // directly read statistics.
    memset(&record, 0xAB, sizeof(record));
    qnet_client_stats(c.client, &record);
    QuickNet::UdpStatistics direct;
    c.client->Statistics(&direct);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(record.counters[i], direct.counters[i]) << i;
        // The record keeps each rate as a uint32_t, so only the low 32 bits of each direct rate
        // are compared.
        EXPECT_EQ(record.rates[i], (uint32_t)direct.rates[i]) << i;
    }
    uint64_t total = 0;
    for (uint64_t v : record.counters) total += v;
    EXPECT_GT(total, 0u);  // the handshake went through the socket
}

namespace {
// The callback is a plain function with an unused context pointer, so the collected lines live in
// a global.
std::vector<std::string> g_lines;
void collect(const char* text, void*) { g_lines.push_back(text); }
}  // namespace

TEST(QuickNetFacade, TraceSwitchesOnTheProcessTrace)
{
    // The trace mask is process-wide, so it is saved here and restored at the end, leaving other
    // tests unaffected.
    const int old_mask = AsyncNet::Trace::Global.mask.load();
    g_lines.clear();
    qnet_trace_output(nullptr, nullptr);
    qnet_trace_mask(4);
    EXPECT_EQ(qnet_trace_available(4), 0);  // no output yet
    qnet_trace_output(collect, nullptr);
    EXPECT_EQ(qnet_trace_available(4), 1);
    EXPECT_EQ(qnet_trace_available(8), 0);
    // enable and disable set and clear single bits. Starting from mask 4, enabling 8 gives 12, and
    // disabling 4 then leaves 8.
    qnet_trace_enable(8);
    EXPECT_EQ(qnet_trace_available(8), 1);
    qnet_trace_disable(4);
    EXPECT_EQ(qnet_trace_available(4), 0);
    qnet_trace_out(8, "100% plain");  // a text, not a format
    qnet_trace_out(4, "hidden");
    // Only the bit-8 line arrives; the bit-4 line is dropped because that bit was disabled.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("100% plain"), std::string::npos);
    qnet_trace_output(nullptr, nullptr);
    qnet_trace_mask(old_mask);
}

TEST(QuickNetFacade, TimerAndNullTimer)
{
    iposix_timer* t = qnet_timer_new();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qnet_timer_start(t, 1, 0), 0);
    EXPECT_EQ(qnet_timer_wait_time(t, 5000), 1);
    qnet_timer_stop(t);
    // After stop, a signal still makes a zero-length wait report 1 at once.
    qnet_timer_signal(t);
    EXPECT_EQ(qnet_timer_wait_time(t, 0), 1);
    qnet_timer_delete(t);
    // Unlike the client, server and notify deletes, a null timer delete aborts with a message that
    // mentions "timer".
    EXPECT_DEATH(qnet_timer_delete(nullptr), "timer");
}

TEST(QuickNetFacade, CoreAddressTextNeedsRoom)
{
    async_core* core = qnet_core_new();
    long listener = qnet_core_new_listen(core, "127.0.0.1", 0, 0);
    ASSERT_GE(listener, 0);
    char text[QNET_ADDRESS_TEXT];
    ASSERT_EQ(qnet_core_sockname(core, listener, text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text).rfind("127.0.0.1:", 0), 0u);
    EXPECT_GT(smoke_port_of_text(text + 10), 0);
    char small[8];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(qnet_core_sockname(core, listener, small, sizeof(small)), -2);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(qnet_core_peername(core, listener, text, sizeof(text)), -1);  // a listener has no peer
    EXPECT_STREQ(text, "");
    EXPECT_EQ(qnet_core_new_listen(core, "no-such-host.invalid", 0, 0), -2);
    // The count stays at 1, so the failed listen added no listener.
    EXPECT_EQ(qnet_core_count(core), 1);
    async_sock* sock = qnet_sock_new();
    EXPECT_EQ(qnet_sock_connect(sock, "no-such-host.invalid", 1, 0), -2);
    // A connect that fails on name lookup returns -2 and leaves the socket closed.
    EXPECT_EQ(qnet_sock_state(sock), ASYNC_SOCK_STATE_CLOSED);
    qnet_sock_delete(sock);
    qnet_core_delete(core);
}

TEST(QuickNetFacade, NotifyMeshesTalkAndLogIntoTheTraceFile)
{
    TempDir dir("qnet_notify");
    async_notify *a = qnet_notify_new(1), *b = qnet_notify_new(2);
    // Both meshes get the same 6-byte token.
    qnet_notify_token(a, "shared", 6);
    qnet_notify_token(b, "shared", 6);
    // Mesh b reports only data events, while a logs at every mask bit into its trace.
    qnet_notify_option(b, NOTIFY_OPT_EVENT_MASK, NOTIFY_EVT_DATA);
    qnet_notify_option(a, NOTIFY_OPT_LOG_MASK, 0xFF);
    const std::string prefix = dir.path() + "/mesh_";
    qnet_notify_trace(a, prefix.c_str(), 0, -1);
    qnet_notify_trace(a, prefix.c_str(), 0, -1);  // the first trace is replaced, not leaked

    // Listening on port 0 lets the system choose the port, which get_port then reads back.
    long listener = qnet_notify_listen(b, "127.0.0.1", 0, 0);
    ASSERT_GE(listener, 0);
    const int port = qnet_notify_get_port(b, listener);
    EXPECT_EQ(qnet_notify_listen(b, "no-such-host.invalid", 0, 0), -2);
    // For an unresolvable name, sid_add returns -1 where listen returned -2.
    EXPECT_EQ(qnet_notify_sid_add(a, 2, "no-such-host.invalid", port), -1);
    EXPECT_EQ(qnet_notify_allow_add(b, "not an address"), -1);
    EXPECT_EQ(qnet_notify_allow_add(b, "127.0.0.1"), 0);
    qnet_notify_allow_enable(b, 1);
    ASSERT_EQ(qnet_notify_sid_add(a, 2, "127.0.0.1", port), 0);
    int sids[4];
    // sid_list returns how many ids it wrote (here 1) and fills sids[0].
    ASSERT_EQ(qnet_notify_sid_list(a, sids, 4), 1);
    EXPECT_EQ(sids[0], 2);
    ASSERT_EQ(qnet_notify_send(a, 2, 0x123, "over", 4), 0);

    std::string got;
    long command = 0;
    wait_until(
        [&] {
            qnet_notify_wait(a, 1);
            qnet_notify_wait(b, 1);
            int event = 0;
            long wparam = 0, lparam = 0;
            char buf[64];
            long n;
            while ((n = qnet_notify_read(b, &event, &wparam, &lparam, buf, sizeof(buf))) >= 0) {
                // wparam is the sending mesh's id (a was created with 1), and lparam carries the
                // command given to send.
                if (event == NOTIFY_EVT_DATA && wparam == 1) {
                    got.assign(buf, (size_t)n);
                    command = lparam;
                }
            }
            return !got.empty();
        },
        kWaitBound, std::chrono::milliseconds(0));
    EXPECT_EQ(got, "over");
    EXPECT_EQ(command, 0x123);
    qnet_notify_delete(a);
    qnet_notify_delete(b);
    // A null notify handle is accepted by delete.
    qnet_notify_delete(nullptr);

    // the mesh's lines went to the daily file of the trace
    std::string log;
    // The test does not know the rest of each trace file name, so it reads every file that starts
    // with "mesh_".
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("mesh_", 0) != 0) continue;
        std::ifstream in(dir.path() + "/" + e->d_name);
        std::stringstream ss;
        ss << in.rdbuf();
        log += ss.str();
    }
    closedir(d);
    EXPECT_FALSE(log.empty());
}
