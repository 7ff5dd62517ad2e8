// QuickNet server endpoint and session table on real loopback sockets: a
// client and the server exchange 10 000 ordered messages through a Python
// relay that drops, duplicates, reorders and delays; the handshake, unknown
// and stale hids, the info probe and a SYN1 flood from a Python crafter
// (framing written independently); an address change; the hid table.
#include "quicknet/QuickServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/peer.h"
#include "common/text_match.h"
#include "quicknet/QuickClient.h"
#include "quicknet/SessionDesc.h"
#include "quicknet_peers.h"
#include "common/wait_until.h"

using QuickNet::QuickClient;
using QuickNet::QuickServer;
using QuickNet::Session;
using QuickNet::SessionDict;

namespace {

// Both ends get this same option string: the client right after Connect, and each server session
// once its announcing event arrives. A SetOptions result of 0 is what the tests check as accepted.
const char* kControlOptions = "session.nodelay=1;kcp.interval=1;kcp.nodelay=1;kcp.resend=2;kcp.nc=1;fec.n=5;fec.k=4";

// Reads the port of the server's first bound endpoint, LocalAddress(0). It returns 0 when nothing
// is bound, so a test running before Startup succeeds would aim at port 0.
int server_port(QuickServer& s)
{
    sockaddr_in a{};
    return s.LocalAddress(0, &a) ? ntohs(a.sin_port) : 0;
}

// Runs the server on its own thread while the test talks to it from
// outside (a Python program); the test touches the server only after stop.
class ServerPump {
public:
    // _t is declared after _s and _stop, so it is built after them. The thread therefore starts
    // only once the reference and the flag it reads right away are initialised; moving _t above
    // them would let the thread read an unbuilt flag.
    explicit ServerPump(QuickServer& s)
        : _s(s), _t([this] {
              while (!_stop.load()) {
                  _s.Update();
                  // The short wait bound lets the loop see _stop soon even if no Wake arrives.
                  _s.Wait(2);
              }
          })
    {
    }
    // Stopping in the destructor joins the thread even when an ASSERT leaves the scope early.
    // Destroying a still-joinable std::thread would call std::terminate.
    ~ServerPump() { stop(); }
    void stop()
    {
        // joinable() turns a second stop, for example the destructor after an explicit stop, into
        // a no-op.
        if (!_t.joinable()) return;
        _stop.store(true);
        // Wake cuts the pending Wait short, so join does not sit out the wait bound.
        _s.Wake();
        _t.join();
    }

private:
    QuickServer& _s;
    std::atomic<bool> _stop{false};
    std::thread _t;
};

// The crafter against the server's port on 127.0.0.1, or on `host`.
std::map<std::string, std::string> crafter(int port, const std::string& args, const std::string& host = "")
{
    std::map<std::string, std::string> out;
    const std::string target = (host.empty() ? "" : host + ":") + std::to_string(port);
    std::istringstream lines(
        peer::run(CG_PYTHON3 " " + qnpeer::script_dir() + "quicknet_crafter.py " + target + " " + args));
    // Each output line "name value" becomes one map entry. `>>` takes the name, getline takes the
    // rest including the separating space, and substr(1) drops that space. A line holding only a
    // name maps to an empty string.
    std::string name, value;
    while (lines >> name && std::getline(lines, value)) out[name] = value.empty() ? value : value.substr(1);
    return out;
}

std::string message(int index)
{
    // For example, index 17 gives 17*37 = 629, 629 % 600 = 29, so the size is 33. Sizes cycle
    // through the range as the index grows.
    int size = 4 + (index * 37) % 600;  // control-size: 4..603 bytes
    std::string m(size, '\0');
    // Bytes 0..3 hold the index, low byte first; index 300 gives 0x2C, 0x01, 0, 0. Together with
    // the index-dependent filler, two neighbouring messages never compare equal.
    for (int i = 0; i < 4; i++) m[i] = (char)(index >> (8 * i));
    for (int i = 4; i < size; i++) m[i] = (char)(index * 7 + i);
    return m;
}

// Runs the lossy relay script through popen. The first line it prints is the port it listens on,
// and finish collects the rest of its output, which carries the drop and duplicate counts.
struct Relay {
    FILE* pipe = nullptr;
    int port = 0;
    bool start(int server, const char* loss, const char* dup, const char* delay)
    {
        std::string cmd = CG_PYTHON3 " " + qnpeer::script_dir() + "lossy_relay.py " + std::to_string(server) + " " +
                          loss + " " + dup + " " + delay + " 7";
        pipe = popen(cmd.c_str(), "r");
        char line[64] = {0};
        // start fails if the pipe is missing or no first line arrives. atoi of text that is not a
        // number gives 0, which the port > 0 check also rejects.
        if (pipe == nullptr || fgets(line, sizeof(line), pipe) == nullptr) return false;
        port = atoi(line);
        return port > 0;
    }
    std::string finish()
    {
        if (pipe == nullptr) return "";
        // The loop below reads until the script's output ends, so the quit datagram is sent first
        // to let the script end.
        UdpPeer().sendTo(uint16_t(port), "relay-quit");
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
        pclose(pipe);
        // Clearing pipe makes finish idempotent, so the destructor does nothing after an explicit
        // finish.
        pipe = nullptr;
        return out;
    }
    ~Relay() { finish(); }
};

TEST(QuickServer, ExchangesTenThousandOrderedMessagesThroughALossyRelay)
{
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    server.SetInterval(2);
    Relay relay;
    // The drop and duplicate fractions go to the relay. The checks at the end require more than
    // 100 drops and 50 duplicates, so the run must really cross a lossy path.
    ASSERT_TRUE(relay.start(server_port(server), "0.1", "0.05", "8"));

    QuickClient client;
    client.SetKeepalive(10000);
    client.SetTimeout(20000, 20000);
    ASSERT_TRUE(client.Connect("127.0.0.1", relay.port));
    ASSERT_EQ(client.SetOptions(kControlOptions), 0);

    const int total = 10000;
    int client_sent = 0, client_got = 0, server_sent = 0, server_got = 0;
    uint32_t hid = 0;
    bool ordered = true;
    std::vector<char> buf(4096);
    // The round cap bounds the test if delivery stalls. The loop ends as soon as both sides have
    // received all 10000 messages.
    for (long round = 0; round < 400000 && (client_got < total || server_got < total); round++) {
        client.Update();
        server.Update();
        int event = 0;
        uint32_t wparam = 0, lparam = 0;
        int n;
        // A negative result means nothing more is queued, so this drains every event of the round.
        // The 4096-byte buffer exceeds the largest message (603 bytes), so the -2 too-small result
        // cannot occur here.
        while ((n = server.Read(&event, &wparam, &lparam, buf.data(), (int)buf.size())) >= 0) {
            if (event == 0) {
                // The event-0 wparam is kept as the hid that server Send and SetOptions address.
                hid = wparam;
                EXPECT_EQ(server.SetOptions(hid, kControlOptions), 0);
            } else if (event == 2) {
                // Data events carry lparam 1, matching the channel 1 the client sends on.
                EXPECT_EQ(lparam, 1u);
                // Comparing with message(server_got) checks order and content at once: the n-th
                // delivery must equal the n-th message built.
                if (std::string(buf.data(), (size_t)n) != message(server_got)) ordered = false;
                server_got++;
            }
        }
        int channel = -1;
        while ((n = client.Recv(&channel, buf.data(), (int)buf.size())) >= 0) {
            if (channel != 1 || std::string(buf.data(), (size_t)n) != message(client_got)) ordered = false;
            client_got++;
        }
        ASSERT_TRUE(ordered) << "client " << client_got << " server " << server_got;
        // Sending starts only once connected. A refused Send ends this round's burst, and
        // client_sent advances only on accepted sends, so the refused message is retried in a
        // later round.
        if (client.IsConnected()) {
            while (client_sent < total) {
                std::string m = message(client_sent);
                if (!client.Send(1, m.data(), (int)m.size(), 64)) break;
                client_sent++;
            }
        }
        // The server cannot send until event 0 has given it a hid; after that it sends the same
        // way as the client.
        while (hid != 0 && server_sent < total) {
            std::string m = message(server_sent);
            if (!server.Send(hid, 1, m.data(), (int)m.size(), 64)) break;
            server_sent++;
        }
        client.Update();
        client.Wait(1);
    }
    EXPECT_EQ(server_got, total);
    EXPECT_EQ(client_got, total);
    std::string counts = relay.finish();
    // the relay really dropped and duplicated
    const std::vector<std::string> m = TextPattern("dropped (\\d+) duplicated (\\d+)").first_match(counts);
    ASSERT_FALSE(m.empty()) << counts;
    EXPECT_GT(std::stoi(m[1]), 100);
    EXPECT_GT(std::stoi(m[2]), 50);
}

TEST(QuickServer, HandshakeUnknownAndStaleHidsFromACrafter)
{
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    server.SetInterval(5);
    server.SetTimeout(500, -1);
    std::map<std::string, std::string> r;
    {
        ServerPump pump(server);
        // The closing brace below destroys the pump, which stops and joins its thread. The Read
        // calls that follow therefore never run alongside Update.
        r = crafter(server_port(server), "handshake");
    }
    EXPECT_EQ(r["syn1_answers"], "2");
    EXPECT_EQ(r["syn1_same_hid"], "1");
    EXPECT_EQ(r["syn1_conv_echoed"], "1");
    EXPECT_EQ(r["new_conv_new_hid"], "1");
    EXPECT_EQ(r["syn2_stranger_answered"], "0");
    EXPECT_EQ(r["syn2_token_length"], "32");
    EXPECT_EQ(r["syn2_token_hex"], "1");
    EXPECT_EQ(r["unknown_17_answered_21"], "1");
    EXPECT_EQ(r["unknown_24_answered_21"], "1");
    EXPECT_EQ(r["unknown_21_answered_19"], "1");
    EXPECT_EQ(r["stale_hid_closed"], "1");

    // the established session was announced, then closed by the ping
    // time-out; a size query leaves the event queued
    int event = -1;
    uint32_t wparam = 0, lparam = 0;
    char buf[64];
    // A null lparam pointer is accepted. This call and the 15-byte attempt both leave the same
    // 16-byte event for the read after them.
    EXPECT_EQ(server.Read(&event, &wparam, nullptr, buf, sizeof(buf)), 16);
    EXPECT_EQ(server.Read(&event, &wparam, &lparam, buf, 15), -2);
    ASSERT_EQ(server.Read(&event, &wparam, &lparam, buf, sizeof(buf)), 16);
    EXPECT_EQ(event, 0);
    uint32_t hid = wparam;
    ASSERT_EQ(server.Read(&event, &wparam, &lparam, buf, sizeof(buf)), 0);
    EXPECT_EQ(event, 1);
    EXPECT_EQ(wparam, hid);
    EXPECT_EQ(lparam, 81u);
    // -1 marks an empty queue, distinct from the -2 given for a too-small buffer.
    EXPECT_EQ(server.Read(&event, &wparam, &lparam, buf, sizeof(buf)), -1);
    // the second handshake never finished: still only reserved
    EXPECT_EQ(server.Manager().BacklogCount(), 1);
    EXPECT_TRUE(server.Manager().Sessions().empty());
}

TEST(QuickServer, InfoProbeAnsweredInANewPacketOrTurnedOff)
{
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    server.SetInterval(5);
    const std::string info = server.InfoText();
    EXPECT_TRUE(TextPattern("(\\d+\\.\\d+\\.\\d+\\.\\d+:)+\\d+:0").matches(info)) << info;
    std::map<std::string, std::string> on, off;
    {
        ServerPump pump(server);
        on = crafter(server_port(server), "probe");
    }
    // The setting is changed while no pump thread runs, so it never races with Update.
    server.SetInfoProbe(false);
    {
        ServerPump pump(server);
        // an answer that should not come is awaited briefly
        off = crafter(server_port(server), "probe 0.5");
    }
    EXPECT_EQ(on["probe_answers"], "1");
    EXPECT_EQ(on["probe_cmd"], "28");
    // The crafter reports the answer's text as the server's InfoText with an "x" in front.
    EXPECT_EQ(on["probe_text"], "x" + info);
    EXPECT_EQ(off["probe_answers"], "0");
}

TEST(QuickServer, Syn1FloodHoldsNoEnginesAndExpiresInSeconds)
{
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    server.SetInterval(5);
    server.SetTimeout(-1, 2000);
    std::map<std::string, std::string> r;
    {
        ServerPump pump(server);
        r = crafter(server_port(server), "flood 1030");
    }
    // the backlog limit holds; the refused get a close of the same size
    EXPECT_EQ(r["flood_syn1_answers"], "1024");
    // 1024 answered plus 6 refused accounts for all 1030 packets, so each packet got exactly one
    // reply.
    EXPECT_EQ(r["flood_refused"], "6");
    EXPECT_EQ(r["flood_largest_answer"], "12");
    EXPECT_EQ(server.Manager().BacklogCount(), 1024);
    EXPECT_TRUE(server.Manager().Sessions().empty());

    // a client refused meanwhile sees its attempt fail, as after a
    // connect time-out, instead of waiting on a closed session
    {
        QuickClient refused;
        ASSERT_TRUE(refused.Connect("127.0.0.1", server_port(server)));
        pump_until([&] {
            refused.Update();
            server.Update();
            refused.Wait(2);
            return refused.GetStatus() == 5;
        });
        EXPECT_EQ(refused.GetStatus(), 5);
        EXPECT_EQ(refused.GetCloseCode(), QuickClient::CLOSE_CONNECT_TIMEOUT);
    }

    // the half-open handshakes leave after the backlog time-out (each
    // told with one close), and then a client gets in
    pump_until([&] {
        server.Update();
        server.Wait(2);
        return server.Manager().BacklogCount() == 0;
    });
    EXPECT_EQ(server.Manager().BacklogCount(), 0);
    QuickClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server_port(server)));
    pump_until([&] {
        server.Update();
        client.Update();
        client.Wait(2);
        return client.IsConnected();
    });
    EXPECT_TRUE(client.IsConnected());
    // Once the backlog has emptied, the new client holds the only established entry.
    EXPECT_EQ(server.Manager().Sessions().size(), 1u);
}

TEST(QuickServer, AddressChangeMovesTheSessionToTheNewPath)
{
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "127.0.0.1"));
    server.SetInterval(2);
    Relay relay;
    // With no drop and no duplication, the relay is only a forwarding hop whose port differs from
    // the server's.
    ASSERT_TRUE(relay.start(server_port(server), "0", "0", "1"));
    QuickClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", relay.port));
    client.SetOptions(kControlOptions);
    uint32_t hid = 0;
    int event = 0;
    uint32_t wparam = 0, lparam = 0;
    char buf[256];
    pump_until([&] {
        client.Update();
        server.Update();
        // Only one event is read per pass; event 0 gives the hid that the later server Send needs.
        if (server.Read(&event, &wparam, &lparam, buf, sizeof(buf)) >= 0 && event == 0) hid = wparam;
        client.Wait(2);
        return hid != 0 && client.IsConnected();
    });
    ASSERT_TRUE(client.IsConnected());
    ASSERT_NE(hid, 0u);

    // straight to the server, past the relay
    ASSERT_TRUE(client.SwitchAddress("127.0.0.1", server_port(server)));
    sockaddr_in remote{};
    pump_until([&] {
        client.Update();
        server.Update();
        // remote is cleared on each pass, so a port left from an earlier pass cannot end the loop.
        // The loop ends when CheckRemoteAddress returns true or the server's own port is filled
        // in.
        remote = sockaddr_in{};
        if (client.CheckRemoteAddress(&remote) || ntohs(remote.sin_port) == server_port(server)) return true;
        client.Wait(2);
        return false;
    });
    EXPECT_EQ(ntohs(remote.sin_port), server_port(server));
    relay.finish();  // the old path is gone

    // With the relay finished, these two messages can arrive only over the direct path.
    ASSERT_TRUE(client.Send(1, "after", 5, -1));
    ASSERT_TRUE(server.Send(hid, 1, "back", 4, -1));
    std::string at_server, at_client;
    pump_until([&] {
        client.Update();
        server.Update();
        int n = server.Read(&event, &wparam, &lparam, buf, sizeof(buf));
        if (n >= 0 && event == 2) at_server.assign(buf, (size_t)n);
        int channel = 0;
        n = client.Recv(&channel, buf, sizeof(buf));
        if (n >= 0) at_client.assign(buf, (size_t)n);
        client.Wait(2);
        return !at_server.empty() && !at_client.empty();
    });
    EXPECT_EQ(at_server, "after");
    EXPECT_EQ(at_client, "back");
}

TEST(QuickServer, StartupBindsEveryAddressOrNone)
{
    QuickServer server;
    // not an address of this machine: nothing stays bound
    EXPECT_FALSE(server.Startup(0, "192.0.2.1"));
    sockaddr_in a{};
    // LocalAddress(0) failing shows that the failed Startup left no endpoint behind.
    EXPECT_FALSE(server.LocalAddress(0, &a));
    // The same object starts successfully after the failure, so a failed Startup leaves it
    // reusable.
    EXPECT_TRUE(server.Startup(0, "127.0.0.1"));
    EXPECT_TRUE(server.LocalAddress(0, &a));
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(QuickServer, StarListensOnEveryAddress)
{
    // "*" is the wildcard: a client reaching this machine on an address the
    // server never named (another loopback address here, another network
    // namespace's route elsewhere) is answered.
    QuickServer server;
    ASSERT_TRUE(server.Startup(0, "*"));
    sockaddr_in a{};
    ASSERT_TRUE(server.LocalAddress(0, &a));
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_FALSE(server.LocalAddress(1, &a));  // one endpoint serves them all
    server.SetInterval(5);
    std::map<std::string, std::string> got;
    {
        ServerPump pump(server);
        got = crafter(server_port(server), "probe", "127.0.0.2");
    }
    EXPECT_EQ(got["probe_answers"], "1");
    EXPECT_EQ(got["probe_text"], "x" + server.InfoText());
}

TEST(SessionDict, HidsUseSlotsBelow16383AndChangeGenerationOnReuse)
{
    SessionDict dict;
    std::vector<uint32_t> hids;
    for (int i = 0; i < SessionDict::MAX_SLOTS; i++) {
        uint32_t hid = dict.Reserve();
        ASSERT_NE(hid, 0u) << i;
        // The low 14 bits (mask 0x3FFF) stay below 16383, and the whole hid stays below 2^27.
        ASSERT_LT(hid & 0x3FFFu, 16383u);
        ASSERT_LT(hid, 1u << 27);
        hids.push_back(hid);
    }
    // Once all MAX_SLOTS are taken, Reserve returns 0. Because 0 is never handed out (asserted
    // above), it can safely signal failure.
    EXPECT_EQ(dict.Reserve(), 0u);  // full

    uint32_t old = hids[100];
    dict.Remove(old);
    EXPECT_FALSE(dict.Names(old));
    uint32_t reused = dict.Reserve();
    // The reused hid keeps the old slot bits but differs elsewhere, so the stale hid still names
    // nothing.
    EXPECT_EQ(reused & 0x3FFFu, old & 0x3FFFu);
    EXPECT_NE(reused, old);
    EXPECT_FALSE(dict.Names(old));
    // Reserve only claims a hid, and Attach creates the session. A second Attach on the same hid
    // returns null rather than replacing it.
    EXPECT_EQ(dict.Get(reused), nullptr);  // reserved, no session yet
    ASSERT_NE(dict.Attach(reused, 5), nullptr);
    EXPECT_EQ(dict.Get(reused)->hid, reused);
    EXPECT_EQ(dict.Attach(reused, 5), nullptr);
    EXPECT_EQ(dict.Get(old), nullptr);
    EXPECT_EQ(dict.Sessions().size(), 1u);

    dict.Clear();
    EXPECT_EQ(dict.Count(), 0);
    // After Clear the table is empty and accepts new sessions again.
    EXPECT_NE(dict.NewSession(9), 0u);
}

}  // namespace
