// QuickNet client endpoint on real loopback sockets against the Python
// peer (framing and handshake written independently): option strings,
// names that do not resolve, the connect and ping time-outs, a second
// connect, and the route switch handed over by the route picker.
#include "quicknet/QuickClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quicknet/OptionString.h"
#include "quicknet_peers.h"

using qnpeer::pump_until;
using qnpeer::PythonServer;
using QuickNet::QuickClient;
using QuickNet::Session;

namespace {

TEST(QuickNetOptions, ParseTable)
{
    struct Case {
        const char* text;
        std::vector<int> ids;
        std::vector<int> values;
    } cases[] = {
        {"kcp.nodelay = TRUE ;; garbage ; FEC.K=3", {4099, 4360}, {1, 3}},
        {"kcp.interval=0x10", {4098}, {16}},
        {"\tkcp.sndwnd =\t128\r\nkcp.rcvwnd=010,unknown.key=5", {4102, 4103}, {128, 8}},
        {"session.nodelay=false;feature.local=3=4", {4097, 4228}, {0, 3}},
        {"=5;kcp.nc;kcp.resend=", {4100}, {0}},
        {"kcp.minrto=99999999999;kcp.log=-99999999999", {4104, 4105}, {2147483647, -2147483647 - 1}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> ids, values;
        EXPECT_TRUE(QuickNet::ParseOptions(c.text, &ids, &values));
        EXPECT_EQ(ids, c.ids) << c.text;
        EXPECT_EQ(values, c.values) << c.text;
    }
}

TEST(QuickClient, SetOptionsAppliesEveryPairAndReportsRefusals)
{
    UdpPeer silent;
    QuickClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", silent.port()));
    EXPECT_EQ(c.SetOptions("kcp.nodelay = TRUE ;; garbage ; FEC.K=3"), 0);
    EXPECT_EQ(c.GetOption(4099), 1);
    EXPECT_EQ(c.GetOption(4360), 3);
    EXPECT_EQ(c.SetOptions("kcp.interval=0x10"), 0);
    EXPECT_EQ(c.GetOption(4098), 16);
    // refused, and the rest of the string still applies
    EXPECT_EQ(c.SetOptions("fec.maxk=8;kcp.resend=2"), -2);
    EXPECT_EQ(c.GetOption(4100), 2);
    EXPECT_EQ(c.SetOptions("session.nodelay=1;kcp.interval=1;kcp.nodelay=1;kcp.resend=2;kcp.nc=1;fec.n=5;fec.k=4"), 0);
}

TEST(QuickClient, NameThatDoesNotResolveFailsAndSendsNothing)
{
    UdpPeer listener;
    QuickClient c;
    EXPECT_FALSE(c.Connect("no-such-host.invalid", listener.port()));
    EXPECT_FALSE(c.Connect(nullptr, listener.port()));
    for (int i = 0; i < 5; i++) {
        c.Update();
        c.Wait(10);
    }
    EXPECT_EQ(listener.drain(std::chrono::milliseconds(0)).size(), 0u);
    // the failed attempt reads as one that timed out
    EXPECT_EQ(c.GetStatus(), 5);
    EXPECT_EQ(c.GetCloseCode(), QuickClient::CLOSE_CONNECT_TIMEOUT);
    EXPECT_FALSE(c.IsConnected());
    EXPECT_TRUE(c.Connect("127.0.0.1", listener.port()));
    EXPECT_EQ(c.GetStatus(), 1);
}

// The client's clock; the test moves it, only the test's thread pumps.
uint32_t g_now;
uint32_t FakeNow() { return g_now; }

TEST(QuickClient, ConnectTimeoutClosesWithCode82AndStays)
{
    PythonServer peer;
    ASSERT_TRUE(peer.start("silent"));
    QuickClient c;
    g_now = 1000;
    c.SetClock(&FakeNow);
    c.SetTimeout(-1, 500);  // SYN1 leaves at 0 and 375 ms
    ASSERT_TRUE(c.Connect("127.0.0.1", peer.port));
    EXPECT_EQ(c.GetStatus(), 1);
    const uint32_t start = g_now;
    for (uint32_t at : {0u, 374u, 375u, 499u}) {
        g_now = start + at;
        c.Update();
        EXPECT_EQ(c.GetStatus(), 1) << at << " ms";
    }
    g_now = start + 500;
    c.Update();
    EXPECT_EQ(c.GetStatus(), 5);
    EXPECT_EQ(c.GetCloseCode(), QuickClient::CLOSE_CONNECT_TIMEOUT);
    EXPECT_FALSE(c.IsConnected());
    peer.mark();
    for (int i = 0; i < 10; i++) {
        g_now += 400;
        c.Update();
    }
    EXPECT_EQ(c.GetStatus(), 5);
    // SYN1 twice, then the two closes; nothing after the time-out
    EXPECT_EQ(peer.line("before"), "22 22 21 21");
    EXPECT_EQ(peer.line("after"), "");
}

TEST(QuickClient, PingTimeoutClosesWithCode81)
{
    PythonServer peer;
    ASSERT_TRUE(peer.start("handshake"));
    QuickClient c;
    g_now = 1000;
    c.SetClock(&FakeNow);
    c.SetKeepalive(10000);
    c.SetTimeout(300, 5000);
    ASSERT_TRUE(c.Connect("127.0.0.1", peer.port));
    // the clock stands still: the handshake is never late
    ASSERT_TRUE(pump_until(c, [&] { return c.IsConnected(); }));
    EXPECT_EQ(c.GetHid(), 3 << 14 | 5);  // the hid the peer gave
    g_now += 299;
    c.Update();
    EXPECT_TRUE(c.IsConnected()) << "299 ms after the last datagram";
    g_now += 1;
    c.Update();
    EXPECT_EQ(c.GetStatus(), 5);
    EXPECT_EQ(c.GetCloseCode(), QuickClient::CLOSE_PING_TIMEOUT);
    EXPECT_FALSE(c.IsConnected());
    // the peer saw the handshake, the first keepalive ping and the closes
    std::string before = peer.line("before");
    EXPECT_EQ(before.substr(0, 5), "22 25") << before;
    EXPECT_NE(before.find("24"), std::string::npos) << before;
    EXPECT_EQ(before.substr(before.size() - 5), "21 21") << before;
}

TEST(QuickClient, SecondConnectSendsNothingToTheOldServer)
{
    PythonServer old_server, new_server;
    ASSERT_TRUE(old_server.start("handshake"));
    ASSERT_TRUE(new_server.start("silent"));
    QuickClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", old_server.port));
    ASSERT_TRUE(pump_until(c, [&] { return c.IsConnected(); }));
    ASSERT_TRUE(c.Send(1, "queued", 6, -1));
    c.Update();
    old_server.mark();
    ASSERT_TRUE(c.Connect("127.0.0.1", new_server.port));
    for (int i = 0; i < 20; i++) {
        c.Update();
        c.Wait(10);
    }
    EXPECT_EQ(old_server.line("after"), "");
    EXPECT_EQ(new_server.line("before").substr(0, 2), "22");
}

TEST(QuickClient, SwitchAddressOnlyWhenEstablished)
{
    PythonServer half;
    ASSERT_TRUE(half.start("syn1only"));
    QuickClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", half.port));
    ASSERT_TRUE(pump_until(c, [&] { return c.GetStatus() == 2; }));
    EXPECT_FALSE(c.SwitchAddress("127.0.0.1", half.port));
}

TEST(QuickClient, RouteSwitchFromThePickerMovesTheSession)
{
    PythonServer first, second;
    ASSERT_TRUE(first.start("handshake"));
    ASSERT_TRUE(second.start("handshake"));
    QuickClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", first.port));
    ASSERT_TRUE(pump_until(c, [&] { return c.IsConnected(); }));

    sockaddr_in remote{};
    // an empty host or a port of 0 is no switch
    for (auto t : {std::make_pair(std::string(""), second.port), std::make_pair(std::string("127.0.0.1"), 0)}) {
        c.Router().SetTransfer(t.first, t.second);
        c.Update();
        c.CheckRemoteAddress(&remote);
        EXPECT_EQ(ntohs(remote.sin_port), first.port);
        c.Router().ClearTransfer();
    }

    c.Router().SetTransfer("127.0.0.1", second.port);
    c.Update();
    EXPECT_EQ(c.Router().GetTransferPort(), 0);  // taken
    ASSERT_TRUE(pump_until(c, [&] {
        remote = sockaddr_in{};
        c.CheckRemoteAddress(&remote);
        return ntohs(remote.sin_port) == second.port;
    }));
    EXPECT_TRUE(c.IsConnected());
    // the change carried the session's conv, hid and the token it was given
    std::string report = second.finish();
    EXPECT_NE(report.find(" " + std::to_string(3 << 14 | 5) + " 0123456789ABCDEF0123456789ABCDEF"), std::string::npos)
        << report;
}

}  // namespace
