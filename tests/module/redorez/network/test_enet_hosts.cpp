// ENet hosts against Debian's python3-enet on 127.0.0.1: echoes on both
// channels, reconnection with a fresh identifier, sends that ENet refuses,
// busy ports and host names that do not resolve; a second libenet peer that
// announces the identifier of a connected one; a server that asks a peer to
// leave and a client that waits for the host's answer to its farewell
// (within its bound, and not at all while still connecting); a client whose
// unacknowledged packets stay within its send backlog limit.
#include "network/ENetClient.h"
#include "network/ENetServer.h"
#include "system/cxlog.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using AsyncNet::ENetClient;
using AsyncNet::ENetServer;

namespace {

const char* const kPeer = CG_PYTHON3 " " CG_SOURCE_DIR "/tests/module/redorez/network/enet_peer.py ";

class Peer {
public:
    explicit Peer(const std::string& args) { pipe_ = popen((kPeer + args).c_str(), "r"); }
    ~Peer() { finish(); }
    int read_port()
    {
        char line[32] = {0};
        return (pipe_ && fgets(line, sizeof(line), pipe_)) ? atoi(line) : 0;
    }
    // The rest of its output once it has ended.
    std::string finish()
    {
        std::string out;
        if (pipe_ == nullptr) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), pipe_)) > 0) out.append(buf, n);
        pclose(pipe_);
        pipe_ = nullptr;
        return out;
    }

private:
    FILE* pipe_ = nullptr;
};

bool before(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

TEST(ENetServer, EchoesToAPeerThatReconnectsAndForgetsDepartedPeers)
{
    ENetServer server;
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    int port = server.port();
    ASSERT_GT(port, 0);
    Peer peer("client " + std::to_string(port));

    std::set<uint32_t> connected, departed;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (departed.size() < 2 && before(end)) {
        uint32_t id = 0;
        int channel = -5;
        std::string data = "stale";
        int code = server.service(id, channel, data, 20);
        switch (code) {
        case AsyncNet::ENET_SERVICE_CONNECT:
            EXPECT_TRUE(data.empty());
            EXPECT_EQ(channel, -1);
            connected.insert(id);
            // ENet only knows channels 0 and 1: refused, and nothing leaks.
            EXPECT_EQ(server.send(id, 7, "x", 1), -2);
            break;
        case AsyncNet::ENET_SERVICE_RECEIVE:
            EXPECT_EQ(server.send(id, channel, ("echo:" + data).data(), data.size() + 5), 0);
            break;
        case AsyncNet::ENET_SERVICE_DISCONNECT:
            EXPECT_TRUE(connected.count(id)) << "the disconnect names the identifier of its connect";
            departed.insert(id);
            EXPECT_EQ(server.send(id, 0, "late", 4), -1);
            break;
        default:
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(data.empty());
        }
    }
    EXPECT_EQ(connected.size(), 2u) << "a reconnection has a new identifier";
    EXPECT_EQ(departed, connected);
    EXPECT_EQ(server.peer_count(), 0u);
    EXPECT_EQ(server.send(12345, 0, "x", 1), -1);
    EXPECT_EQ(peer.finish(), "got 1 echo:hello\ngot 0 echo:again\nend\n");
}

// A plain libenet client host whose connection identifier is chosen: ENet
// numbers a host's connections from its seed.
struct RawPeer {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    RawPeer(int port, enet_uint32 seed)
    {
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        if (host == nullptr) return;
        host->randomSeed = seed;
        ENetAddress to;
        enet_address_set_host(&to, "127.0.0.1");
        to.port = (enet_uint16)port;
        peer = enet_host_connect(host, &to, 2, 0);
    }
    ~RawPeer()
    {
        if (host != nullptr) enet_host_destroy(host);
    }
    // The next event, or NONE.
    ENetEventType pump(std::string* data = nullptr)
    {
        ENetEvent event;
        if (enet_host_service(host, &event, 5) <= 0) return ENET_EVENT_TYPE_NONE;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            if (data != nullptr) data->assign((const char*)event.packet->data, event.packet->dataLength);
            enet_packet_destroy(event.packet);
        }
        return event.type;
    }
};

TEST(ENetServer, PeerAnnouncingAConnectedPeersIdentifierIsRefused)
{
    testing::internal::CaptureStdout();
    CXLogInit(nullptr, "enet", 255, 0);  // console only

    ENetServer server;
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    std::vector<std::pair<int, uint32_t>> events;
    auto serve = [&] {
        uint32_t id = 0;
        int channel = -1;
        std::string data;
        int code = server.service(id, channel, data, 5);
        if (code != AsyncNet::ENET_SERVICE_NONE) events.emplace_back(code, id);
    };

    RawPeer first(server.port(), 4242);
    ASSERT_NE(first.peer, nullptr);
    const uint32_t id = first.peer->connectID;
    bool up = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!up || events.empty()) && before(end)) {
        serve();
        if (first.pump() == ENET_EVENT_TYPE_CONNECT) up = true;
    }
    ASSERT_TRUE(up);
    ASSERT_EQ(events, (std::vector<std::pair<int, uint32_t>>{{AsyncNet::ENET_SERVICE_CONNECT, id}}));

    // Same seed: the second peer announces the same identifier.
    RawPeer second(server.port(), 4242);
    ASSERT_NE(second.peer, nullptr);
    ASSERT_EQ(second.peer->connectID, id);
    bool sent_away = false;
    while (!sent_away && before(end)) {
        serve();
        first.pump();
        if (second.pump() == ENET_EVENT_TYPE_DISCONNECT) sent_away = true;
    }
    EXPECT_TRUE(sent_away) << "the second peer is disconnected";
    EXPECT_EQ(events.size(), 1u) << "no second connect is reported";
    EXPECT_EQ(server.peer_count(), 1u);

    // The identifier still reaches the first peer.
    ASSERT_EQ(server.send(id, 0, "for the first", 13), 0);
    std::string got;
    while (got.empty() && before(end)) {
        serve();
        second.pump();
        first.pump(&got);
    }
    EXPECT_EQ(got, "for the first");

    CXLogInit(nullptr, "", 0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("refused a peer"); at != std::string::npos; at = out.find("refused a peer", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find("connection id " + std::to_string(id)), std::string::npos) << out;
}

TEST(ENetServer, BusyPortUnknownNameAndNoHost)
{
    ENetServer first, second;
    ASSERT_EQ(first.start(0, "127.0.0.1"), 0);
    EXPECT_EQ(second.start(first.port(), "127.0.0.1"), -1);
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.port(), -1);

    // Not a wildcard listener: a name that does not resolve is refused.
    EXPECT_EQ(second.start(0, "no-such-host.invalid"), -1);
    EXPECT_FALSE(second.running());

    // A second start replaces the running host.
    ASSERT_EQ(first.start(0, "127.0.0.1"), 0);
    EXPECT_TRUE(first.running());
    first.stop();
    EXPECT_FALSE(first.running());

    uint32_t id = 77;
    int channel = 9;
    std::string data = "kept";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(first.service(id, channel, data, 60000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "no host: no wait";
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(channel, 9);
    EXPECT_EQ(data, "kept");
}

TEST(ENetClient, TalksToAPeerUntilItDisconnects)
{
    Peer peer("server");
    int port = peer.read_port();
    ASSERT_GT(port, 0);

    ENetClient client;
    EXPECT_EQ(client.send(0, "x", 1), -1) << "before connect";
    ASSERT_EQ(client.connect("127.0.0.1", port), 0);
    EXPECT_EQ(client.state(), ENetClient::CONNECTING);
    EXPECT_EQ(client.send(0, "early", 5), -2) << "ENet refuses a packet before the connection stands";

    std::string got;
    bool sent = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int code = -1;
    while (code != AsyncNet::ENET_SERVICE_DISCONNECT && before(end)) {
        int channel = -5;
        std::string data;
        code = client.service(channel, data, 20);
        if (code == AsyncNet::ENET_SERVICE_CONNECT) {
            EXPECT_EQ(client.state(), ENetClient::CONNECTED);
            EXPECT_EQ(client.send(5, "x", 1), -2);
            EXPECT_EQ(client.send(1, "ping", 4), 0);
            EXPECT_EQ(client.send(0, "bye", 3), 0);
            sent = true;
        } else if (code == AsyncNet::ENET_SERVICE_RECEIVE) {
            got += std::to_string(channel) + ":" + data + ";";
        } else if (code == AsyncNet::ENET_SERVICE_NONE) {
            EXPECT_TRUE(data.empty());
        }
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(code, AsyncNet::ENET_SERVICE_DISCONNECT);
    EXPECT_EQ(got, "1:echo:ping;0:echo:bye;");
    EXPECT_EQ(client.state(), ENetClient::IDLE);
    EXPECT_EQ(client.send(0, "x", 1), -1) << "after the disconnect";
    int channel = 3;
    std::string data = "kept";
    EXPECT_EQ(client.service(channel, data, 60000), 0);
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(peer.finish(), "disconnected\nend\n");
}

// Services the client and the server in turn until the client sees `want`;
// the server's last connect identifier goes to *connected.
bool pump_until(ENetClient& client, ENetServer& server, int want, uint32_t* connected)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (before(end)) {
        uint32_t id = 0;
        int channel = -1;
        std::string data;
        if (server.service(id, channel, data, 5) == AsyncNet::ENET_SERVICE_CONNECT) *connected = id;
        if (client.service(channel, data, 5) == want) return true;
    }
    return false;
}

TEST(ENetHosts, ServerAsksAPeerToLeaveAndAClientWaitsForTheAnswerToItsFarewell)
{
    ENetServer server(AsyncNet::ENetHostLimits{4, 2, 0, 0});
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    ENetClient client(AsyncNet::ENetHostLimits{1, 1, 0, 0});
    client.set_peer_timeout(32, 5000, 100000);
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    uint32_t id = 0;
    ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_CONNECT, &id));
    while (id == 0) ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_NONE, &id));
    uint32_t host = 0;
    ASSERT_TRUE(server.peer_host(id, &host));
    const auto* b = reinterpret_cast<const uint8_t*>(&host);
    EXPECT_EQ(
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]),
        "127.0.0.1");
    EXPECT_FALSE(server.peer_host(id + 1, &host));
    EXPECT_EQ(server.disconnect(id + 1), -1);

    // The server asks the peer to leave: the client sees the disconnect.
    ASSERT_EQ(server.disconnect(id), 0);
    ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_DISCONNECT, &id));
    EXPECT_EQ(client.state(), ENetClient::IDLE);

    // The client's farewell, answered by a server serviced meanwhile.
    id = 0;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_CONNECT, &id));
    std::atomic<bool> done{false};
    std::thread serving([&] {
        while (!done) {
            uint32_t peer = 0;
            int channel = -1;
            std::string data;
            server.service(peer, channel, data, 5);
        }
    });
    EXPECT_EQ(client.disconnect(10000), 1);
    done = true;
    serving.join();
    EXPECT_EQ(client.state(), ENetClient::IDLE);
    EXPECT_EQ(client.disconnect(100), -1) << "no connection left";

    // A host that stops answering once connected: the wait ends with its
    // bound and the peer is reset.
    id = 0;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_CONNECT, &id));
    EXPECT_EQ(client.disconnect(50), 0);
    EXPECT_EQ(client.state(), ENetClient::IDLE);

    // A peer still connecting has no host to say farewell to: reset at once,
    // whatever the bound.
    ENetServer silent;
    ASSERT_EQ(silent.start(0, "127.0.0.1"), 0);
    ASSERT_EQ(client.connect("127.0.0.1", silent.port()), 0);
    EXPECT_EQ(client.disconnect(20000), -2);
    EXPECT_EQ(client.state(), ENetClient::IDLE);
}

TEST(ENetClient, NameThatDoesNotResolveIsAnError)
{
    ENetClient client;
    EXPECT_EQ(client.connect("no-such-host.invalid", 7777), -3);
    EXPECT_EQ(client.connect(nullptr, 7777), -3);
    EXPECT_EQ(client.state(), ENetClient::IDLE);
    EXPECT_EQ(client.send(0, "x", 1), -1);
}

}  // namespace

namespace {

// A host that does not acknowledge (its side is not serviced) while the
// client sends as fast as it can: the bytes of unacknowledged packets stay
// within the client's limit and the sends past it are refused and counted;
// once the host is serviced again every accepted packet arrives in order
// and the backlog empties as the acknowledgements free the packets.
TEST(ENetClient, SendBacklogStaysWithinItsLimitWhileTheHostDoesNotAcknowledge)
{
    const AsyncNet::ENetHostLimits unlimited = {4, 1, 0, 0};
    ENetServer server(unlimited);
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    ENetClient client(unlimited);
    const size_t limit = 64 * 1024, size = 1000;
    client.set_send_backlog_limit(limit);
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    uint32_t id = 0;
    ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_CONNECT, &id));

    std::vector<uint8_t> message(size);
    size_t tried = 0, accepted = 0, peak = 0;
    for (; client.refused_sends() == 0 && tried < 20000; tried++) {
        for (size_t i = 0; i < size; i++) message[i] = uint8_t(accepted + i);
        if (client.send(0, message.data(), size) == 0) accepted++;
        else EXPECT_EQ(client.send(0, message.data(), size), -4);
        peak = std::max(peak, client.send_backlog());
        int channel = -1;
        std::string data;
        client.service(channel, data, 0);
    }
    ASSERT_GT(client.refused_sends(), 0u) << accepted * size << " bytes held for a host that acknowledges nothing";
    EXPECT_LE(peak, limit);
    EXPECT_GE(accepted * size, limit - size);

    std::vector<std::string> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got.size() < accepted || client.send_backlog() > 0) && before(end)) {
        uint32_t from = 0;
        int channel = -1;
        std::string data;
        if (server.service(from, channel, data, 5) == AsyncNet::ENET_SERVICE_RECEIVE) got.push_back(data);
        client.service(channel, data, 5);
    }
    ASSERT_EQ(got.size(), accepted);
    for (size_t m = 0; m < accepted; m++) {
        ASSERT_EQ(got[m].size(), size);
        EXPECT_EQ(uint8_t(got[m][size - 1]), uint8_t(m + size - 1)) << m;
    }
    EXPECT_EQ(client.send_backlog(), 0u);
    EXPECT_EQ(client.send(0, message.data(), size), 0);
}

// A client that connects again at once, on a new host each time: every
// connection announces an identifier of its own. After a forged disconnect
// the server still holds the old connection, and a reconnection announcing
// its identifier would be refused as a peer taking over a held one.
TEST(ENetClient, EachConnectionAnnouncesAFreshIdentifier)
{
    const AsyncNet::ENetHostLimits limits = {4, 1, 0, 0};
    ENetServer server(limits);
    ASSERT_EQ(server.start(0, "127.0.0.1"), 0);
    ENetClient client(limits);
    std::set<uint32_t> identifiers;
    for (int round = 0; round < 8; round++) {
        ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
        uint32_t id = 0;
        ASSERT_TRUE(pump_until(client, server, AsyncNet::ENET_SERVICE_CONNECT, &id)) << round;
        // The server's side of the connection: it stands when the server has
        // reported it.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (id == 0 && before(end)) {
            int channel = -1;
            std::string data;
            if (server.service(id, channel, data, 5) != AsyncNet::ENET_SERVICE_CONNECT) id = 0;
            client.service(channel, data, 0);
        }
        ASSERT_NE(id, 0u) << round;
        identifiers.insert(id);
        client.close();
    }
    EXPECT_EQ(identifiers.size(), 8u);
}

}  // namespace
