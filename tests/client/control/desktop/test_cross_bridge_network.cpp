// The network monitor's netlink watcher and the "en0" address, in a
// private network namespace with a dummy (or veth) interface: the first report is
// the status found, each change of the interface brings one more, and the
// bridge tells the network-change registry from the second reachable
// report on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/private_netns.h"
#include "control/desktop/cross_bridge.h"
#include "session/base/network_change.h"
#include "netmonitor/net_monitor.h"

namespace {

// Statuses the monitor reported, in order, from its thread.
struct Reports {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> statuses;
    int notified = 0;

    // Waits (at most 10 s) until more than `count` statuses came and the
    // last is `last`; the list.
    std::vector<int> waitBeyond(size_t count, int last)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10),
                         [&] { return statuses.size() > count && statuses.back() == last; });
        return statuses;
    }
    int waitNotified(int count)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return notified >= count; });
        return notified;
    }
};
Reports g_reports;

class CrossBridgeNetwork : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = fixtures::enterPrivateNetns();
        if (!why.empty()) {
            if (fixtures::namespaceRequired()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        std::lock_guard<std::mutex> guard(g_reports.lock);
        g_reports.statuses.clear();
        g_reports.notified = 0;
    }
    void TearDown() override { NetMonitorStop(); }
};

}  // namespace

TEST_F(CrossBridgeNetwork, MonitorReportsEachChangeOfTheInterface)
{
    ASSERT_TRUE(NetMonitorStart([](int status) {
        std::lock_guard<std::mutex> guard(g_reports.lock);
        g_reports.statuses.push_back(status);
        g_reports.changed.notify_all();
    }));
    // Only a loopback link that is down: not reachable.
    EXPECT_EQ(g_reports.waitBeyond(0, 0), (std::vector<int>{0}));
    EXPECT_EQ(CrossGetEn0Address(), "error");

    ASSERT_TRUE(fixtures::addTestLink("en0"));
    ASSERT_TRUE(fixtures::ip("addr add 198.51.100.7/24 dev en0"));
    ASSERT_TRUE(fixtures::ip("link set en0 up"));
    std::vector<int> seen = g_reports.waitBeyond(1, 1);
    ASSERT_EQ(seen.back(), 1);
    EXPECT_EQ(CrossGetEn0Address(), "198.51.100.7");

    size_t before = seen.size();
    ASSERT_TRUE(fixtures::ip("addr add 198.51.100.9/24 dev en0"));
    seen = g_reports.waitBeyond(before, 1);
    EXPECT_GT(seen.size(), before) << "a second address is a change";
    EXPECT_EQ(CrossGetEn0Address(), "198.51.100.9") << "the last IPv4 address of en0";

    before = seen.size();
    ASSERT_TRUE(fixtures::ip("link set en0 down"));
    seen = g_reports.waitBeyond(before, 0);
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back(), 0);

    NetMonitorStop();
    ASSERT_TRUE(fixtures::ip("link set en0 up"));
    ASSERT_TRUE(fixtures::ip("link del en0"));
    std::lock_guard<std::mutex> guard(g_reports.lock);
    EXPECT_EQ(g_reports.statuses.size(), seen.size()) << "nothing is reported after the stop";
}

TEST_F(CrossBridgeNetwork, RegistryHearsFromTheSecondReachableReport)
{
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, [] {
        std::lock_guard<std::mutex> guard(g_reports.lock);
        ++g_reports.notified;
        g_reports.changed.notify_all();
    });
    ASSERT_TRUE(fixtures::addTestLink("en0"));
    ASSERT_TRUE(fixtures::ip("addr add 198.51.100.7/24 dev en0"));
    ASSERT_TRUE(fixtures::ip("link set en0 up"));
    // The first report finds the network reachable and only arms.
    CrossStartNetworkMonitor();
    ASSERT_TRUE(fixtures::ip("addr add 2001:db8::7/64 dev en0 nodad"));
    EXPECT_EQ(g_reports.waitNotified(1), 1);
    ASSERT_TRUE(fixtures::ip("addr add 198.51.100.9/24 dev en0"));
    EXPECT_EQ(g_reports.waitNotified(2), 2);
    NetMonitorStop();
    RegisterNetworkChangeCallback(NETWORK_CHANGE_CONTROL_CLIENT, nullptr);
}
