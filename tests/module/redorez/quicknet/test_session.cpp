// QuickNet sessions: a client and a server session joined by the framing
// over the virtual-clock lossy link, as the endpoints join them: handshake
// timing, first round trip, close from every state, every channel through
// FEC and combining under loss, and hostile input (stream length prefixes,
// malformed inner packets, forged tokens) that must not end the session's
// caller.
#include "quicknet/Session.h"

#include "quicknet/ProtocolUdp.h"

#include "common/lossy_link.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using QuickNet::FecTransmission;
using QuickNet::ProtocolPacket;
using QuickNet::ProtocolUdp;
using QuickNet::Session;

namespace {

const uint32_t kServerHid = 5 << 14 | 7;

struct sockaddr_in address_of(int port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

std::string text(const ProtocolPacket* p) { return std::string((const char*)p->data(), (size_t)p->size()); }

// Commands waiting in a session's output queue, oldest first.
std::vector<int> queued(const Session& s)
{
    std::vector<int> v;
    for (const ProtocolPacket* p : s.output_queue) v.push_back(p->cmd);
    return v;
}

struct Options {
    bool fec = false;
    int features = 0;       // feature.local of both ends
    uint32_t start = 1000;  // clock of the first update
    bool tuned = true;      // the control channel's KCP settings, or KCP's defaults
    lossy::LinkOptions link;
};

// Two sessions the way the endpoints drive them: datagrams in, a full
// update, the output queue framed and sent.
class Pair {
public:
    explicit Pair(const Options& o = Options(), uint64_t seed = 1)
        : opt(o), clock(o.start), path(o.link, seed), client(new Session(1, 2))
    {
        client->Update(clock.now(), true);
        Tune(*client);
    }

    void Connect()
    {
        struct sockaddr_in server_address = address_of(4000);
        ASSERT_TRUE(client->Connect((struct sockaddr*)&server_address, clock.now()));
    }

    void Tune(Session& s)
    {
        if (opt.fec) s.SetPlugin(FecTransmission::Create);
        if (!opt.tuned) {
            s.SetOption(Session::OPTION_FEATURE_LOCAL, opt.features);
            return;
        }
        // what the control channel sets
        s.SetOption(Session::OPTION_SESSION_NODELAY, 1);
        s.SetOption(Session::OPTION_KCP_INTERVAL, 10);
        s.SetOption(Session::OPTION_KCP_NODELAY, 1);
        s.SetOption(Session::OPTION_KCP_RESEND, 2);
        s.SetOption(Session::OPTION_KCP_NC, 1);
        s.SetOption(Session::OPTION_FEATURE_LOCAL, opt.features);
    }

    // Frames everything a session queued and puts it on the link.
    void Pump(Session& s, lossy::LossyLink& link)
    {
        while (!s.output_queue.empty()) {
            ProtocolPacket* p = s.output_queue.front();
            s.output_queue.pop_front();
            sent_protocols[&s == client.get() ? 0 : 1].push_back(p->protocol);
            ASSERT_TRUE(ProtocolUdp::Encode(p, 0));
            link.send(p->data(), (size_t)p->size(), clock.now());
            delete p;
        }
    }

    // What an endpoint does with a datagram: framing, session header off.
    static ProtocolPacket* Unframe(const std::vector<uint8_t>& d)
    {
        ProtocolPacket* p = ProtocolUdp::Decode(d.data(), (int)d.size(), 0);
        if (p == nullptr || p->size() < 8) {
            delete p;
            return nullptr;
        }
        p->conv = p->pop_head_u32();
        p->hid = p->pop_head_u32();
        return p;
    }

    void ToServer(ProtocolPacket* p)
    {
        if (server == nullptr) {
            if (p->cmd != Session::CMD_SYN1) {
                delete p;
                return;
            }
            server.reset(new Session(kServerHid, p->conv));
            server->Update(clock.now(), true);
            struct sockaddr_in from = address_of(5000);
            server->Accept((struct sockaddr*)&from);
            Tune(*server);
            server->Update(clock.now(), true);
        }
        server->Input(p);
    }

    // One millisecond of both ends, in the endpoints' order: clocks, input,
    // full update, output.
    void Step()
    {
        client->Update(clock.now(), false);
        if (server != nullptr) server->Update(clock.now(), false);
        std::vector<uint8_t> d;
        while (path.ab.receive(clock.now(), &d))
            if (ProtocolPacket* p = Unframe(d)) ToServer(p);
        while (path.ba.receive(clock.now(), &d))
            if (ProtocolPacket* p = Unframe(d)) client->Input(p);
        client->Update(clock.now(), true);
        Pump(*client, path.ab);
        if (server != nullptr) {
            server->Update(clock.now(), true);
            Pump(*server, path.ba);
        }
        clock.advance(1);
    }

    // Steps until the condition holds (true) or the time runs out.
    template <class F>
    bool RunUntil(F done, uint32_t limit_ms)
    {
        for (uint32_t i = 0; i < limit_ms; i++) {
            if (done()) return true;
            Step();
        }
        return done();
    }

    bool Establish()
    {
        Connect();
        return RunUntil(
            [&] {
                return client->state == Session::STATE_ESTABLISHED && server != nullptr &&
                       server->state == Session::STATE_ESTABLISHED;
            },
            20000);
    }

    Options opt;
    lossy::VirtualClock clock;
    lossy::LossyPath path;
    std::unique_ptr<Session> client;
    std::unique_ptr<Session> server;
    std::vector<int> sent_protocols[2];  // of the client's and the server's datagrams
};

// ---- handshake, ping and close ---------------------------------------------

TEST(SessionHandshake, Syn1LeavesAtTheNextUpdateAndBacksOff)
{
    Session s(1, 2);
    struct sockaddr_in to = address_of(4000);
    EXPECT_FALSE(s.Connect((struct sockaddr*)&to, 77));  // not started
    s.Update(1000, true);
    ASSERT_TRUE(s.Connect((struct sockaddr*)&to, 77));
    EXPECT_TRUE(s.IsConnecting());
    EXPECT_TRUE(s.output_queue.empty());
    EXPECT_FALSE(s.Connect((struct sockaddr*)&to, 78));  // only from state 0

    std::vector<uint32_t> sent;
    for (uint32_t now = 1001; now < 2700; now++) {
        s.Update(now, (now & 1) != 0);  // full or not: the state step runs in both
        for (ProtocolPacket* p : s.output_queue) {
            EXPECT_EQ(Session::CMD_SYN1, p->cmd);
            EXPECT_EQ(0u, p->size() - 8u);  // header only
            // wire order conv, hid
            EXPECT_EQ(77u, QuickNet::read_u32le(p->data()));
            EXPECT_EQ(1u, QuickNet::read_u32le(p->data() + 4));
            sent.push_back(now);
            delete p;
        }
        s.output_queue.clear();
    }
    EXPECT_EQ((std::vector<uint32_t>{1001, 1376, 1844, 2429}), sent);
}

TEST(SessionHandshake, EstablishesInTwoRoundTripsAndMeasuresTheFirstRtt)
{
    Options o;
    o.link.delay_ms = 20;
    Pair pair(o);
    pair.Connect();
    uint32_t client_up = 0, server_up = 0;
    pair.RunUntil(
        [&] {
            uint32_t now = pair.clock.now() - 1;  // the step that did it
            if (!server_up && pair.server && pair.server->state == Session::STATE_ESTABLISHED) server_up = now;
            if (!client_up && pair.client->state == Session::STATE_ESTABLISHED) client_up = now;
            return client_up && server_up;
        },
        5000);
    // SYN1 at 1000 (the first step), its answer back at 1040, SYN2 at 1040
    EXPECT_EQ(1060u, server_up);
    EXPECT_EQ(1080u, client_up);
    EXPECT_EQ(kServerHid, pair.client->hid);
    EXPECT_EQ(pair.server->conv, pair.client->conv);
    EXPECT_EQ(size_t(Session::TOKEN_SIZE), pair.client->token.size());
    EXPECT_EQ(pair.server->token, pair.client->token);
    EXPECT_FALSE(pair.client->IsConnecting());
    EXPECT_EQ(0, pair.client->Rto());

    pair.client->Ping();
    ASSERT_TRUE(pair.RunUntil([&] { return pair.client->Rto() != 0; }, 1000));
    // rtt 40: srtt 40, rttvar 20, rto 40 + 4 * 20
    EXPECT_EQ(120, pair.client->Rto());
}

TEST(SessionHandshake, RepeatedAnswersAreIgnoredAndPingsEchoWhole)
{
    Pair pair;
    ASSERT_TRUE(pair.Establish());
    Session& c = *pair.client;
    // a second SYN1 answer (other hid) and SYN2 answer (other token)
    auto* a = new ProtocolPacket(0);
    a->cmd = Session::CMD_SYN1_ANSWER;
    a->conv = c.conv;
    a->hid = c.hid;
    c.Input(a);
    auto* b = new ProtocolPacket(4);
    b->push_tail("ABCD", 4);
    b->cmd = Session::CMD_SYN2_ANSWER;
    b->conv = c.conv;
    b->hid = c.hid;
    c.Input(b);
    EXPECT_EQ(Session::STATE_ESTABLISHED, c.state);
    EXPECT_EQ(pair.server->token, c.token);

    // a ping with a 4-byte payload is echoed whole, remote features unchanged
    int features = c.GetOption(Session::OPTION_FEATURE_REMOTE);
    auto* ping = new ProtocolPacket(4);
    ping->push_tail("\x01\x02\x03\x04", 4);
    ping->cmd = Session::CMD_PING;
    ping->conv = c.conv;
    ping->hid = c.hid;
    c.Input(ping);
    ASSERT_EQ(1u, c.output_queue.size());
    ProtocolPacket* answer = c.output_queue.front();
    EXPECT_EQ(Session::CMD_PING_ANSWER, answer->cmd);
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), text(answer).substr(8));
    EXPECT_EQ(features, c.GetOption(Session::OPTION_FEATURE_REMOTE));
    // one handed over without head room is answered all the same
    auto* bare = new ProtocolPacket(4, 0);
    bare->push_tail("\x05\x06\x07\x08", 4);
    bare->cmd = Session::CMD_PING;
    bare->conv = c.conv;
    bare->hid = c.hid;
    EXPECT_NO_THROW(c.Input(bare));
    ASSERT_EQ(2u, c.output_queue.size());
    EXPECT_EQ(std::string("\x05\x06\x07\x08", 4), text(c.output_queue.back()).substr(8));
    delete c.output_queue.back();
    c.output_queue.pop_back();

    // another conversation's datagram is dropped silently
    auto* stranger = new ProtocolPacket(0);
    stranger->cmd = Session::CMD_CLOSE;
    stranger->conv = c.conv + 1;
    stranger->hid = c.hid;
    c.Input(stranger);
    EXPECT_EQ(1u, c.output_queue.size());
    EXPECT_EQ(Session::STATE_ESTABLISHED, c.state);
}

// Close from every state of either end: two closes queued at once, the
// peer (when it has the session) answers and both end in state 0 without
// lingering.
struct CloseCase {
    const char* name;
    bool on_server;
    int state;
    bool lingers;  // the close acknowledgement carries a hid this end never learnt
};

class SessionClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(SessionClose, PeerAnswersAndBothEndInStateZero)
{
    const CloseCase& cc = GetParam();
    Options o;
    o.link.delay_ms = 5;
    Pair pair(o);
    auto closing = [&]() -> Session* { return cc.on_server ? pair.server.get() : pair.client.get(); };
    if (cc.state == Session::STATE_CLOSING) {
        ASSERT_TRUE(pair.Establish());
        ASSERT_TRUE(closing()->Close());  // these closes are lost
        for (ProtocolPacket* p : closing()->output_queue) delete p;
        closing()->output_queue.clear();
    } else {
        pair.Connect();
        ASSERT_TRUE(pair.RunUntil([&] { return closing() && closing()->state == cc.state; }, 5000));
    }
    Session* s = closing();
    uint32_t start = pair.clock.now();
    ASSERT_TRUE(s->Close());
    EXPECT_EQ(Session::STATE_CLOSING, s->state);
    EXPECT_EQ((std::vector<int>{Session::CMD_CLOSE, Session::CMD_CLOSE}), queued(*s));
    ASSERT_TRUE(pair.RunUntil([&] { return s->state == Session::STATE_CLOSED; }, 5000));
    if (cc.lingers) EXPECT_EQ(3001u, pair.clock.now() - start);
    else EXPECT_LT(pair.clock.now() - start, 100u);  // the answer ended it, not the linger
    Session* peer = cc.on_server ? pair.client.get() : pair.server.get();
    if (peer != nullptr) {
        pair.RunUntil([&] { return peer->state == Session::STATE_CLOSED; }, 100);
        EXPECT_EQ(Session::STATE_CLOSED, peer->state);
    }
    EXPECT_FALSE(s->Close());  // nothing to close in state 0
    EXPECT_TRUE(s->output_queue.empty());
}

INSTANTIATE_TEST_SUITE_P(AllStates, SessionClose,
                         ::testing::Values(CloseCase{"ClientSyn1", false, Session::STATE_SYN1_SENT, true},
                                           CloseCase{"ClientSyn2", false, Session::STATE_SYN2_SENT, false},
                                           CloseCase{"ClientEstablished", false, Session::STATE_ESTABLISHED, false},
                                           CloseCase{"ClientClosing", false, Session::STATE_CLOSING, false},
                                           CloseCase{"ServerAccepted", true, Session::STATE_ACCEPTED, false},
                                           CloseCase{"ServerEstablished", true, Session::STATE_ESTABLISHED, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

// Nobody answers: the closes go out at once (two), at the next update and
// then on the back-off, until the 3000 ms linger ends.
TEST(SessionCloseCommand, UnansweredCloseLingersThreeSeconds)
{
    Session s(kServerHid, 42);
    s.Update(1000, true);
    struct sockaddr_in from = address_of(5000);
    s.Accept((struct sockaddr*)&from);
    ASSERT_TRUE(s.Close());
    std::vector<uint32_t> closes;
    uint32_t closed_at = 0;
    for (uint32_t now = 1000; now < 6000 && !closed_at; now++) {
        if (now > 1000) s.Update(now, true);
        for (ProtocolPacket* p : s.output_queue) {
            if (p->cmd == Session::CMD_CLOSE) closes.push_back(now);
            delete p;
        }
        s.output_queue.clear();
        if (s.state == Session::STATE_CLOSED) closed_at = now;
    }
    EXPECT_EQ((std::vector<uint32_t>{1000, 1000, 1001, 1376, 1844, 2429, 3160}), closes);
    EXPECT_EQ(4000u, closed_at);
}

TEST(SessionCloseCommand, AnsweredEvenInStateZero)
{
    Session s(9, 10);
    s.Update(1000, true);
    auto* p = new ProtocolPacket(0);
    p->cmd = Session::CMD_CLOSE;
    p->conv = 10;
    p->hid = 9;
    s.Input(p);
    EXPECT_EQ((std::vector<int>{Session::CMD_CLOSE_ACK}), queued(s));
    EXPECT_EQ(Session::STATE_CLOSED, s.state);
}

// ---- channels ----------------------------------------------------------------

struct ChannelCase {
    const char* name;
    bool fec;
    int features;
    double loss;
    uint32_t start;
    bool tuned;
    int channels = 0xF;  // the channels that carry messages
};

class SessionChannels : public ::testing::TestWithParam<ChannelCase> {};

// Every channel carries messages from client to server and back under
// loss: 1 and 2 deliver all of them in order, 3 in order (it may give a
// message up), 0 some of them, each intact.
TEST_P(SessionChannels, DeliverUnderLoss)
{
    const ChannelCase& cc = GetParam();
    Options o;
    o.fec = cc.fec;
    o.features = cc.features;
    o.start = cc.start;
    o.tuned = cc.tuned;
    o.link.delay_ms = 15;
    o.link.loss = cc.loss;
    o.link.reorder = 0.1;
    o.link.reorder_ms = 10;
    Pair pair(o, 7);
    ASSERT_TRUE(pair.Establish());

    const int kCount = 120;
    std::mt19937 rng(3);
    std::vector<std::string> msgs;
    for (int i = 0; i < kCount; i++) {
        std::string m(1 + rng() % 700, '\0');
        for (auto& c : m) c = (char)rng();
        m.replace(0, std::min<size_t>(m.size(), 4), std::to_string(i).substr(0, 4));
        msgs.push_back(m);
    }
    struct Way {
        Way(Session* f, Session* t) : from(f), to(t) {}
        Session *from, *to;
        int next[4] = {0, 0, 0, 0};
        std::vector<std::string> got[4];
    };
    Way ways[2] = {Way(pair.client.get(), pair.server.get()), Way(pair.server.get(), pair.client.get())};
    auto done = [&] {
        for (Way& w : ways)
            for (int ch : {1, 2})
                if ((cc.channels >> ch & 1) && w.got[ch].size() < msgs.size()) return false;
        return true;
    };
    for (uint32_t t = 0; t < 120000 && !done(); t++) {
        for (Way& w : ways) {
            if (t % 2 == 0)
                for (int ch = 0; ch < 4; ch++)
                    if ((cc.channels >> ch & 1) && w.next[ch] < kCount) {
                        const std::string& m = msgs[(size_t)w.next[ch]];
                        if (w.from->Send(ch, m.data(), (int)m.size(), 0)) w.next[ch]++;
                    }
            char buf[4096];
            int ch = -1, n;
            while ((n = w.to->Recv(&ch, buf, sizeof(buf))) >= 0) {
                ASSERT_GE(ch, 0);
                ASSERT_LT(ch, 4);
                w.got[ch].emplace_back(buf, (size_t)n);
            }
        }
        pair.Step();
    }
    for (Way& w : ways) {
        SCOPED_TRACE(w.from == pair.client.get() ? "client to server" : "server to client");
        EXPECT_EQ(msgs.size(), w.got[1].size());
        EXPECT_TRUE(msgs == w.got[1]) << "channel 1 lost, altered or reordered a message";
        if (cc.channels != 0xF) continue;
        EXPECT_EQ(msgs.size(), w.got[2].size());
        EXPECT_TRUE(msgs == w.got[2]) << "channel 2 lost, altered or reordered a message";
        // channel 3: in order, nothing invented
        size_t at = 0;
        for (const std::string& m : w.got[3]) {
            while (at < msgs.size() && msgs[at] != m) at++;
            ASSERT_LT(at, msgs.size()) << "channel 3 message out of order or altered";
            at++;
        }
        EXPECT_GE(w.got[3].size(), msgs.size() * 8 / 10);
        // channel 0: intact, each at most once
        std::vector<int> seen(msgs.size(), 0);
        for (const std::string& m : w.got[0]) {
            auto it = std::find(msgs.begin(), msgs.end(), m);
            ASSERT_NE(msgs.end(), it) << "channel 0 message altered";
            EXPECT_EQ(0, seen[(size_t)(it - msgs.begin())]++);
        }
        EXPECT_GT(w.got[0].size(), 0u);
    }
    EXPECT_EQ(Session::STATE_ESTABLISHED, pair.client->state);
    EXPECT_FALSE(pair.client->close_requested || pair.server->close_requested);
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionChannels,
                         ::testing::Values(ChannelCase{"Plain", false, 0, 0.10, 1000, true},
                                           ChannelCase{"Fec", true, 0, 0.10, 1000, true},
                                           ChannelCase{"Combined", false, 3, 0.10, 1000, true},
                                           ChannelCase{"FecCombined", true, 3, 0.10, 1000, true},
                                           ChannelCase{"FecCombinedHeavyLoss", true, 3, 0.20, 1000, true},
                                           // a wall clock's values: the engines' own idle timers start there
                                           ChannelCase{"FecWallClock", true, 0, 0.10, 1700000000u, true},
                                           ChannelCase{"FecWallClockUpperHalf", true, 0, 0.10, 3500000000u, true},
                                           ChannelCase{"FecWallClockWrapping", true, 0, 0.10, 0xFFFFF000u, true},
                                           // KCP's own defaults behind FEC (4, 5), alone or among the others
                                           ChannelCase{"FecDefaultKcp", true, 0, 0.10, 1000, false},
                                           ChannelCase{"FecDefaultKcpHeavyLoss", true, 0, 0.20, 1000, false},
                                           ChannelCase{"FecDefaultKcpAloneHeavyLoss", true, 0, 0.20, 1000, false, 2},
                                           ChannelCase{"FecKcpAloneHeavyLoss", true, 0, 0.20, 1000, true, 2}),
                         [](const ::testing::TestParamInfo<ChannelCase>& i) { return std::string(i.param.name); });

// KCP datagrams go through the combinator only when this end asks for it
// (local bit 1) and the peer can split (remote bit 0).
TEST(SessionChannelsRouting, CombiningNeedsBothFeatureBits)
{
    for (int peer_features : {1, 0}) {
        SCOPED_TRACE(peer_features);
        Options o;
        o.features = 2;
        Pair pair(o);
        ASSERT_TRUE(pair.Establish());
        pair.server->SetOption(Session::OPTION_FEATURE_LOCAL, peer_features);
        pair.client->Ping();  // carries the features both ways
        pair.server->Ping();
        pair.RunUntil([&] { return pair.client->Rto() && pair.server->Rto(); }, 2000);
        ASSERT_EQ(peer_features & 3, pair.client->GetOption(Session::OPTION_FEATURE_REMOTE));
        ASSERT_TRUE(pair.client->Send(1, "one", 3, 0));
        ASSERT_TRUE(pair.client->Send(1, "two", 3, 0));
        pair.sent_protocols[0].clear();
        pair.RunUntil([&] { return pair.server->Peek(true) != nullptr; }, 500);
        const std::vector<int>& protocols = pair.sent_protocols[0];
        bool combined =
            std::find(protocols.begin(), protocols.end(), (int)Session::PROTOCOL_COMBINED) != protocols.end();
        EXPECT_EQ(peer_features == 1, combined);
        ProtocolPacket* first = pair.server->Peek(false);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ("one", text(first));
        EXPECT_EQ(kServerHid, first->wparam);
        EXPECT_EQ(1u, first->lparam);
        delete first;
    }
}

TEST(SessionChannelsRouting, RecvKeepsAMessageTooLargeForTheBuffer)
{
    Pair pair;
    ASSERT_TRUE(pair.Establish());
    ASSERT_TRUE(pair.client->Send(0, "hello", 5, 0));
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server->Recv(nullptr, nullptr, 0) >= 0; }, 100));
    char buf[8];
    int ch = -1;
    EXPECT_EQ(5, pair.server->Recv(&ch, nullptr, 0));
    EXPECT_EQ(-2, pair.server->Recv(&ch, buf, 4));
    EXPECT_EQ(5, pair.server->Recv(&ch, buf, 5));
    EXPECT_EQ(0, ch);
    EXPECT_EQ(-1, pair.server->Recv(&ch, buf, 5));
}

// ---- hostile input -------------------------------------------------------------

// A stream engine of our own, in step with a fresh session's, writes what a
// hostile peer would: raw bytes with any length prefix.
struct RawStream {
    itcpcb* tcp;
    std::vector<std::string> out;
    RawStream()
    {
        tcp = itcp_create(Session::ENGINE_CONV, this);
        itcp_setmtu(tcp, Session::ENGINE_MTU);
        tcp->state = TCP_ESTAB;
        tcp->snd_wnd = 8192;  // as if the session's window had been seen
        tcp->output = [](const char* b, int n, itcpcb*, void* u) {
            static_cast<RawStream*>(u)->out.emplace_back(b, (size_t)n);
            return 0;
        };
    }
    ~RawStream() { itcp_release(tcp); }
    void Write(const std::string& bytes, uint32_t now)
    {
        itcp_send(tcp, bytes.data(), (long)bytes.size());
        itcp_update(tcp, now);
    }
};

ProtocolPacket* data_packet(const Session& s, int protocol, const std::string& payload, int cmd = 17)
{
    auto* p = new ProtocolPacket((int)payload.size());
    p->push_tail(payload.data(), (int)payload.size());
    p->cmd = (uint8_t)cmd;
    p->protocol = (uint8_t)protocol;
    p->conv = s.conv;
    p->hid = s.hid;
    return p;
}

std::string prefixed(uint32_t prefix, const std::string& body)
{
    std::string s(4, '\0');
    memcpy(&s[0], &prefix, 4);
    return s + body;
}

TEST(SessionHostileInput, StreamLengthPrefixOutsideFourToBufferSizeClosesTheSession)
{
    struct Case {
        const char* name;
        uint32_t prefix;
        bool closes;
    };
    const Case cases[] = {{"zero", 0, true},           {"three", 3, true}, {"bufsize+1", 8193, true},
                          {"huge", 0xFFFFFFFFu, true}, {"four", 4, false}, {"bufsize", 8192, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(pair.Establish());
        ASSERT_EQ(8192, pair.server->GetOption(Session::OPTION_TCP_BUFSIZE));
        RawStream raw;
        std::string body = c.prefix == 8192 ? std::string(8188, 'b') : std::string("xyz");
        if (c.prefix == 4) body.clear();
        raw.Write(prefixed(c.prefix, body), pair.clock.now());
        Session& s = *pair.server;
        uint32_t now = pair.clock.now();
        for (int round = 0; round < 40 && !s.close_requested && s.Peek(true) == nullptr; round++) {
            for (const std::string& seg : raw.out) s.Input(data_packet(s, 2, seg));
            raw.out.clear();
            s.Update(now, true);
            // acknowledge what the session sent, so our engine sends the rest
            for (ProtocolPacket* p : s.output_queue) {
                p->pop_head(nullptr, 8);
                if (p->protocol == 2) itcp_input(raw.tcp, (const char*)p->data(), p->size());
                delete p;
            }
            s.output_queue.clear();
            now += 50;
            itcp_update(raw.tcp, now);
        }
        EXPECT_EQ(c.closes, s.close_requested);
        if (c.closes) {
            EXPECT_EQ(Session::CLOSE_BAD_STREAM, s.close_code);
            EXPECT_EQ(nullptr, s.Peek(true));
            EXPECT_FALSE(s.Send(2, "no", 2, 0));
        } else {
            ProtocolPacket* m = s.Peek(false);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(2u, m->lparam);
            EXPECT_EQ(body, text(m));
            delete m;
        }
    }
}

TEST(SessionHostileInput, StreamHoldingThreeBytesDeliversNothing)
{
    Pair pair;
    ASSERT_TRUE(pair.Establish());
    RawStream raw;
    raw.Write(std::string("\x09\x00\x00", 3), pair.clock.now());
    for (const std::string& seg : raw.out) pair.server->Input(data_packet(*pair.server, 2, seg));
    pair.server->Update(pair.clock.now(), true);
    EXPECT_EQ(nullptr, pair.server->Peek(true));
    EXPECT_FALSE(pair.server->close_requested);
}

// Inner packets no honest peer makes are dropped inside Input: nothing
// escapes to the endpoint, and the session goes on working.
TEST(SessionHostileInput, MalformedInnerPacketsAreDroppedWithoutThrowing)
{
    Options o;
    o.fec = true;
    o.features = 3;
    Pair pair(o);
    ASSERT_TRUE(pair.Establish());
    Session& s = *pair.client;
    struct Case {
        const char* name;
        int cmd, protocol;
        std::string payload;
    };
    const Case cases[] = {
        {"fec output empty", 17, 0xFF, std::string("\x13", 1)},
        {"fec output one byte", 17, 0xFF, std::string("\x13\x01", 2)},
        {"fec inner sum wrong", 17, 0xFF, std::string("\x13\x00\x00hello", 8)},
        {"fec inner unknown channel", 17, 0xFF, std::string("\x13\x77\x77", 3)},
        {"fec inside fec", 17, 0xFF, std::string("\x13\xff\xff", 3)},
        {"fec coded truncated", 17, 0xFF, std::string("\xec\x01\x00\x00\x00\x01\x00\x00\x00\x45\x00", 11)},
        {"empty fec", 17, 0xFF, ""},
        {"ping answer empty", 20, 0, ""},
        {"ping answer three bytes", 20, 0, "abc"},
        {"ping empty", 24, 0, ""},
        {"combined truncated", 17, 0xEE,
         std::string("\x51\x00"
                     "ab",
                     4)},
        {"combined odd byte", 17, 0xEE, std::string("\x00", 1)},
        {"kcp garbage", 17, 1, "garbage"},
        {"stream short", 17, 2, "short"},
        {"repeat short", 17, 3, "ab"},
        {"repeat unknown kind", 17, 3, std::string("\x09\x01\x00\x00\x00", 5)},
        {"unknown channel", 17, 0x77, "x"},
        {"unknown command", 31, 0, "x"},
        {"address change empty", 26, 0, ""},
        {"syn2 answer in state 4", 23, 0, "forged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(s.Input(data_packet(s, c.protocol, c.payload, c.cmd)));
        EXPECT_NO_THROW(s.Update(pair.clock.now(), true));
    }
    EXPECT_EQ(0, s.Rto());
    EXPECT_EQ(Session::STATE_ESTABLISHED, s.state);
    // a ping answer queued for the empty ping: the peer drops it in turn
    ASSERT_TRUE(s.Send(1, "still here", 10, 0));
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server->Peek(true) != nullptr; }, 2000));
    ProtocolPacket* m = pair.server->Peek(false);
    EXPECT_EQ("still here", text(m));
    delete m;
}

// The token proves an address change: 32 hexadecimal digits from the random
// source, different for every session, compared whole.
TEST(SessionHostileInput, AddressChangeNeedsTheExactToken)
{
    Session a(kServerHid, 1), b(kServerHid + 1, 1);
    struct sockaddr_in from = address_of(5000);
    a.Update(1000, true);
    b.Update(1000, true);
    a.Accept((struct sockaddr*)&from);
    b.Accept((struct sockaddr*)&from);
    ASSERT_EQ(32u, a.token.size());
    EXPECT_EQ(std::string::npos, a.token.find_first_not_of("0123456789ABCDEF"));
    EXPECT_NE(a.token, b.token);

    std::string wrong = a.token;
    wrong[31] = wrong[31] == 'A' ? 'B' : 'A';
    const std::string tries[] = {"", a.token.substr(0, 31), a.token + "0", wrong, b.token};
    for (const std::string& t : tries) {
        EXPECT_FALSE(a.TokenEquals(t.data(), (int)t.size()));
        a.Input(data_packet(a, 0, t, Session::CMD_ADDRESS_CHANGE));
        EXPECT_TRUE(a.output_queue.empty()) << t;
    }
    EXPECT_TRUE(a.TokenEquals(a.token.data(), (int)a.token.size()));
    a.Input(data_packet(a, 0, a.token, Session::CMD_ADDRESS_CHANGE));
    ASSERT_EQ((std::vector<int>{Session::CMD_ADDRESS_CHANGE_ACK}), queued(a));
    EXPECT_EQ(a.token, text(a.output_queue.front()).substr(8));

    // a session without a token proves nothing, not even with empty bytes
    Session fresh(1, 2);
    fresh.Update(1000, true);
    EXPECT_FALSE(fresh.TokenEquals("", 0));
}

TEST(SessionOptions, AppliedRefusedAndPassedToThePlugin)
{
    Session s(1, 2);
    struct Case {
        int id, value, set_result, get;
    };
    const Case cases[] = {
        {Session::OPTION_SESSION_NODELAY, 5, 0, 1},
        {Session::OPTION_KCP_INTERVAL, 16, 0, 16},
        {Session::OPTION_KCP_NODELAY, 1, 0, 1},
        {Session::OPTION_KCP_RESEND, 2, 0, 2},
        {Session::OPTION_KCP_NC, 1, 0, 1},
        {Session::OPTION_KCP_SNDWND, 128, 0, 128},
        {Session::OPTION_KCP_RCVWND, 256, 0, 256},
        {Session::OPTION_KCP_DEADLINK, 3, 0, 20},  // 4 or less leaves it
        {Session::OPTION_KCP_DEADLINK, 30, 0, 30},
        {Session::OPTION_KCP_STREAM, 7, 0, 1},
        {Session::OPTION_TCP_NODELAY, 1, 0, 1},
        {Session::OPTION_TCP_BUFSIZE, 16384, 0, 16384},
        {Session::OPTION_TCP_BUFSIZE, 0, -1, 16384},  // the engine takes positive sizes only
        {Session::OPTION_NACK_BUFSIZE, 80, 0, 80},
        {Session::OPTION_NACK_SKIPSIZE, 9, 0, 9},
        {Session::OPTION_COMBINE_LIMIT, 5000, 0, 2048},
        {Session::OPTION_COMBINE_PERIOD, 1, 0, 2},
        {Session::OPTION_FEATURE_LOCAL, 7, 0, 3},
        {Session::OPTION_FEATURE_REMOTE, 1, -1, 0},
        {Session::OPTION_KCP_MINRTO, 50, 0, -1},  // read through the plug-in: none
        {Session::OPTION_KCP_RTO, 50, -1, 200},   // set through the plug-in: none
        {QuickNet::FEC_OPTION_K, 3, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.set_result, s.SetOption(c.id, c.value));
        EXPECT_EQ(c.get, s.GetOption(c.id));
    }
    s.SetPlugin(FecTransmission::Create);
    EXPECT_EQ(0, s.SetOption(QuickNet::FEC_OPTION_K, 3));
    EXPECT_EQ(3, s.GetOption(QuickNet::FEC_OPTION_K));
    EXPECT_EQ(-1, s.SetOption(QuickNet::FEC_OPTION_MAXK, 8));
    EXPECT_EQ(0, s.SetMtu(1400));
    EXPECT_NE(0, s.SetMtu(32));
    EXPECT_NE(0, s.SetMtu(65537));
}

}  // namespace
