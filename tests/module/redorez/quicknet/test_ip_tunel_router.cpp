// Route picker: sample windows and averages, the best route through at most
// one relay, the node-list request (its key checked by Python's base64) and
// the bounded reader of node-list answers.
#include "quicknet/IpTunelRouter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer.h"

namespace {

// Dotted text goes through inet_addr, so each key is the same value the router derives from the
// same text, which ChooseTransfer below relies on when it matches a host string against samples
// added by key.
uint32_t ip(const char* text) { return (uint32_t)inet_addr(text); }

// S is the source, D the destination, and R1 and R2 the relays; R1's key is below R2's in either
// byte order, which the relay tie case depends on.
const uint32_t S = ip("127.0.0.1");
const uint32_t D = ip("10.0.0.9");
const uint32_t R1 = ip("10.0.0.2");
const uint32_t R2 = ip("10.0.0.3");

// Each case fills a fresh router's S→D window; lost samples (any negative) are dropped from the
// mean unless they make up half the window or more, e.g. {10,-1,30} gives (10+30)/2=20 but
// {10,-1,-1,30} gives -1, and twelve samples keep 1..10 for 55/10=5.
TEST(IpTunelRouter, WindowAverages)
{
    struct Case {
        const char* name;
        std::vector<int> samples;
        // -1 is both "no samples" and "unusable"; the large-sample case needs a sum kept wider
        // than int, since 3×2147483000 overflows it.
        int average;
    } cases[] = {
        {"empty window", {}, -1},
        {"plain", {10, 20, 30}, 20},
        {"integer division", {10, 11}, 10},
        {"one lost of three", {10, -1, 30}, 20},
        {"half lost", {10, -1, -1, 30}, -1},
        {"all lost", {-1}, -1},
        {"other negatives count as lost", {10, -7, 30}, 20},
        // twelve samples: the two oldest (1000s) leave the window
        {"window keeps the last ten", {1000, 1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
        {"large samples do not wrap", {2147483000, 2147483000, 2147483000}, 2147483000},
    };
    for (const Case& c : cases) {
        IpTunelRouter router;
        // With no AddSample call the route is unknown, not lost, and must still read -1.
        if (c.samples.empty()) {
            EXPECT_EQ(router.RouteAverage(S, D), -1) << c.name;
            continue;
        }
        for (int v : c.samples) router.AddSample(S, D, v);
        EXPECT_EQ(router.RouteAverage(S, D), c.average) << c.name;
    }
}

// A relay's cost is the sum of its two leg averages and must be strictly below the direct average:
// 30+60=90<100 picks R1, 30+70=100 keeps D; two relays give 40+50=90 against 10+20=30, so R2 wins.
TEST(IpTunelRouter, BestRouteTakesOneRelayOnlyWhenStrictlyBetter)
{
    struct Case {
        const char* name;
        int direct;      // 0: no direct route
        int s_r1, r1_d;  // 0: route absent
        int s_r2, r2_d;
        // 0xFFFFFFFFu with hop D is what BestRoute reports when no route at all is known.
        uint32_t best;
        uint32_t hop;
    } cases[] = {
        {"relay is shorter", 100, 30, 60, 0, 0, 90, R1},
        {"tie keeps the direct route", 100, 30, 70, 0, 0, 100, D},
        {"relay without its second leg", 100, 30, 0, 0, 0, 100, D},
        {"no direct route", 0, 30, 70, 0, 0, 100, R1},
        {"nothing known", 0, 0, 0, 0, 0, 0xFFFFFFFFu, D},
        {"relays tie: lower key first", 200, 40, 50, 50, 40, 90, R1},
        {"the better of two relays", 200, 40, 50, 10, 20, 30, R2},
    };
    for (const Case& c : cases) {
        IpTunelRouter router;
        // A zero field skips AddSample, leaving that leg unknown rather than holding a sample of
        // 0.
        if (c.direct) router.AddSample(S, D, c.direct);
        if (c.s_r1) router.AddSample(S, R1, c.s_r1);
        if (c.r1_d) router.AddSample(R1, D, c.r1_d);
        if (c.s_r2) router.AddSample(S, R2, c.s_r2);
        if (c.r2_d) router.AddSample(R2, D, c.r2_d);
        // hop starts at 0 so each case shows BestRoute wrote it, D included.
        uint32_t hop = 0;
        EXPECT_EQ(router.BestRoute(S, D, &hop), c.best) << c.name;
        EXPECT_EQ(hop, c.hop) << c.name;
    }

    // an unusable relay leg (half lost) is passed over
    IpTunelRouter router;
    // R1→D holds {5,-1}, one lost of two, so that leg reads -1 and the cheap 5+5 relay is ignored
    // in favour of the direct 100.
    router.AddSample(S, D, 100);
    router.AddSample(S, R1, 5);
    router.AddSample(R1, D, 5);
    router.AddSample(R1, D, -1);
    uint32_t hop = 0;
    EXPECT_EQ(router.BestRoute(S, D, &hop), 100u);
    EXPECT_EQ(hop, D);
}

TEST(IpTunelRouter, ChooseTransferFromLocalSamples)
{
    IpTunelRouter router;
    std::string host;
    // relayed starts true so the first success proves ChooseTransfer cleared it.
    bool relayed = true;
    router.SetDestHost("10.0.0.9");
    EXPECT_EQ(router.ChooseTransfer(&host, &relayed), -1);

    router.AddLocalSample(false, 100, "10.0.0.9");
    ASSERT_EQ(router.ChooseTransfer(&host, &relayed), 0);
    EXPECT_EQ(host, "10.0.0.9");
    EXPECT_FALSE(relayed);

    router.AddLocalSample(false, 30, "10.0.0.2");
    router.AddSample(R1, D, 60);
    ASSERT_EQ(router.ChooseTransfer(&host, &relayed), 0);
    EXPECT_EQ(host, "10.0.0.2");
    EXPECT_TRUE(relayed);
}

// -2 with status 500 reports a request that got no answer, yet url still receives the built
// address; a null host gives -3.
TEST(IpTunelRouter, QueryBuildsTheRequestAndReportsNotSent)
{
    IpTunelRouter router;
    router.SetCgiHost("127.0.0.1");
    int status = 0;
    std::string url;
    EXPECT_EQ(router.QueryNodeList("game.example", 7000, 4000000000u, &status, &url), -2);
    EXPECT_EQ(status, 500);
    // The key is the base64 of "host,port,id" computed outside the router, so the check doesn't
    // share the router's encoder.
    std::string key = peer::trim(peer::run(
        CG_PYTHON3 " -c 'import base64; print(base64.b64encode(b\"game.example,7000,4000000000\").decode())'"));
    ASSERT_FALSE(key.empty());
    // 8866 is the port used when SetCgiPort has not been called.
    EXPECT_EQ(url, "http://127.0.0.1:8866/qnet/get_node_list?key=" + key);
    EXPECT_EQ(router.QueryNodeList(nullptr, 7000, 1, &status), -3);

    // the node-list server is fixed once running
    router.SetRunning(true);
    router.SetCgiPort(1);
    EXPECT_EQ(router.GetCgiPort(), 8866);
    // a refresh gets no answer and changes nothing
    router.SetDestHost("10.0.0.9");
    router.RefreshNodes();
    EXPECT_FALSE(router.NodePort("10.0.0.2", nullptr));
}

// ParseNodeEntry reads "address port rtt" from a length-bounded buffer: the rtt is read as a
// number and truncated (12.9 gives 12), the port must be 1..65535, and the rtt finite,
// non-negative and within int.
TEST(IpTunelRouter, NodeEntryReader)
{
    // 71 digits followed by a valid port and rtt, so only the address length can refuse it.
    const std::string long_address = "1" + std::string(70, '0') + " 80 5";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* address;
        int port;
        int rtt;
    } cases[] = {
        {"plain", "10.0.0.2 9000 12.9", true, "10.0.0.2", 9000, 12},
        {"blanks before the numbers", "10.0.0.2   9000   7", true, "10.0.0.2", 9000, 7},
        {"text after the rtt is ignored", "10.0.0.2 9000 7ms", true, "10.0.0.2", 9000, 7},
        {"zero rtt", "10.0.0.2 1 0", true, "10.0.0.2", 1, 0},
        {"no rtt", "10.0.0.2 9000", false, "", 0, 0},
        {"no port", "10.0.0.2", false, "", 0, 0},
        {"leading blank", " 10.0.0.2 9000 7", false, "", 0, 0},
        {"host name", "relay.example 9000 7", false, "", 0, 0},
        {"address too long", long_address, false, "", 0, 0},
        {"port 0", "10.0.0.2 0 7", false, "", 0, 0},
        {"port too large", "10.0.0.2 65536 7", false, "", 0, 0},
        {"port beyond long", "10.0.0.2 99999999999999999999999 7", false, "", 0, 0},
        {"negative rtt", "10.0.0.2 9000 -3", false, "", 0, 0},
        {"rtt not a number", "10.0.0.2 9000 nan", false, "", 0, 0},
        {"infinite rtt", "10.0.0.2 9000 inf", false, "", 0, 0},
        {"rtt beyond int", "10.0.0.2 9000 1e20", false, "", 0, 0},
        {"embedded NUL", std::string("10.0.0.2 90\0 7", 14), false, "", 0, 0},
        {"entry too long", "10.0.0.2 9000 7" + std::string(200, ' '), false, "", 0, 0},
    };
    for (const Case& c : cases) {
        IpTunelRouter::NodeEntry e;
        // Data and size are passed rather than a C string, so the embedded-NUL case reaches the
        // reader with all 14 bytes.
        bool ok = IpTunelRouter::ParseNodeEntry(c.text.data(), c.text.size(), &e);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Fields are compared only when both the reader and the case accept the entry.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(e.address, c.address) << c.name;
        EXPECT_EQ(e.port, c.port) << c.name;
        EXPECT_EQ(e.rtt, c.rtt) << c.name;
    }
}

// ApplyNodeList walks comma-ended entries and returns how many it took: bad entries are skipped,
// an empty one stops the walk, and text without a final comma is not read.
TEST(IpTunelRouter, NodeListWalk)
{
    struct Case {
        const char* name;
        std::string body;
        int taken;
    } cases[] = {
        {"two entries", "10.0.0.2 9000 60.5,10.0.0.3 9001 80,", 2},
        {"bad entry skipped", "10.0.0.2 9000 60,junk,10.0.0.3 9001 80,", 2},
        {"empty entry ends the walk", "10.0.0.2 9000 60,,10.0.0.3 9001 80,", 1},
        {"cut-off last entry is not read", "10.0.0.2 9000 60,10.0.0.3 9001 8", 1},
        {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        IpTunelRouter router;
        router.SetDestHost("10.0.0.9");
        EXPECT_EQ(router.ApplyNodeList(c.body.data(), c.body.size()), c.taken) << c.name;
        if (c.taken < 1) continue;
        int port = 0;
        EXPECT_TRUE(router.NodePort("10.0.0.2", &port)) << c.name;
        EXPECT_EQ(port, 9000) << c.name;
        // A taken entry stores its port and becomes an R1→D sample; 60.5 reads as 60, which is why
        // the destination host is set first.
        EXPECT_EQ(router.RouteAverage(R1, D), 60) << c.name;
    }

    // With the stop flag set nothing is taken, even from a valid body.
    IpTunelRouter stopped;
    stopped.SetStopFlag(true);
    const std::string body = "10.0.0.2 9000 60,";
    EXPECT_EQ(stopped.ApplyNodeList(body.data(), body.size()), 0);
}

TEST(IpTunelRouter, WorkerAndPendingSwitch)
{
    // IsReady needs the destination host, the port and the CuteId all set.
    IpTunelRouter router;
    EXPECT_FALSE(router.IsReady());
    router.SetDestHost("10.0.0.9");
    router.SetDestPort(7000);
    EXPECT_FALSE(router.IsReady());
    router.SetCuteId(5);
    EXPECT_TRUE(router.IsReady());
    EXPECT_EQ(router.Start(), 1);
    EXPECT_EQ(router.Start(), 1);  // a restart joins the first worker
    EXPECT_FALSE(router.GetStopFlag());

    // The transfer reads empty host and port 0 until SetTransfer, and ClearTransfer restores both.
    EXPECT_EQ(router.GetTransferHost(), "");
    EXPECT_EQ(router.GetTransferPort(), 0);
    router.SetTransfer("10.0.0.2", 9000);
    EXPECT_EQ(router.GetTransferHost(), "10.0.0.2");
    EXPECT_EQ(router.GetTransferPort(), 9000);
    router.ClearTransfer();
    EXPECT_EQ(router.GetTransferHost(), "");
    EXPECT_EQ(router.GetTransferPort(), 0);
}

}  // namespace
