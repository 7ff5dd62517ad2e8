// Poll device: driver selection and the readiness of pipes and sockets
// under both Linux drivers.
#include "system/inetsock.h"
#include "system/ipoll.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>

namespace {

// Collects every event of one wait as fd -> (mask, user).
std::map<int, std::pair<int, void*>> collect(ipolld pd, int ms)
{
    std::map<int, std::pair<int, void*>> out;
    if (ipoll_wait(pd, ms) < 0) return out;
    int fd, mask;
    void* user;
    while (ipoll_event(pd, &fd, &mask, &user) == 0) out[fd] = {mask, user};
    return out;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

}  // namespace

TEST(PollDevice, DriverSelection)
{
    ipoll_quit();
    EXPECT_EQ(ipoll_name(), nullptr);
    EXPECT_EQ(ipoll_init(9), -1);
    EXPECT_EQ(ipoll_init(0), 0);
    EXPECT_STREQ(ipoll_name(), "POLL");  // the fastest there is on Linux
    EXPECT_EQ(ipoll_init(1), 1);
    EXPECT_STREQ(ipoll_name(), "POLL");
    ipoll_quit();
    EXPECT_EQ(ipoll_init(IDEVICE_SELECT), 0);
    EXPECT_STREQ(ipoll_name(), "SELECT");
    ipoll_quit();
    EXPECT_EQ(ipoll_init(IDEVICE_KQUEUE), -1);  // no kqueue on Linux
    // the first device selects the default
    ipolld pd = nullptr;
    ASSERT_EQ(ipoll_create(&pd, 0), 0);
    EXPECT_STREQ(ipoll_name(), "POLL");
    ipoll_delete(pd);
}

class PollDriver : public ::testing::TestWithParam<int> {
protected:
    ipolld pd = nullptr;
    void SetUp() override
    {
        ipoll_quit();
        ASSERT_EQ(ipoll_init(GetParam()), 0);
        ASSERT_EQ(ipoll_create(&pd, 0), 0);
    }
    void TearDown() override
    {
        if (pd) ipoll_delete(pd);
        ipoll_quit();
    }
};

TEST_P(PollDriver, PipeAndSocketReadiness)
{
    Pipe p;
    int pair[2];
    ASSERT_EQ(isocket_local_pair(pair, 0), 0);
    int tag_r = 1, tag_w = 2, tag_s = 3;
    ASSERT_EQ(ipoll_add(pd, p.fd[0], IPOLL_IN, &tag_r), 0);
    ASSERT_EQ(ipoll_add(pd, p.fd[1], IPOLL_OUT, &tag_w), 0);
    ASSERT_EQ(ipoll_add(pd, pair[1], IPOLL_IN, &tag_s), 0);  // writable, but not asked

    auto ev = collect(pd, 0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[p.fd[1]].first, IPOLL_OUT);
    EXPECT_EQ(ev[p.fd[1]].second, &tag_w);

    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    ASSERT_EQ(isend(pair[0], "y", 1, 0), 1);
    ev = collect(pd, 10000);
    // the socket's data may arrive a little later than the pipe's
    if (ev.count(pair[1]) == 0) {
        ASSERT_EQ(isocket_poll(pair[1], IPOLL_IN, 10000), IPOLL_IN);
        ev = collect(pd, 0);
    }
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[p.fd[0]].first, IPOLL_IN);
    EXPECT_EQ(ev[p.fd[0]].second, &tag_r);
    EXPECT_EQ(ev[pair[1]].first, IPOLL_IN);
    EXPECT_EQ(ev[pair[1]].second, &tag_s);

    // widen the socket's mask: now it is writable too
    ASSERT_EQ(ipoll_set(pd, pair[1], IPOLL_IN | IPOLL_OUT), 0);
    ev = collect(pd, 0);
    EXPECT_EQ(ev[pair[1]].first, IPOLL_IN | IPOLL_OUT);

    // the peer closes: its end reads as readable (end of data)
    char buf[4];
    ASSERT_EQ(irecv(pair[1], buf, sizeof(buf), 0), 1);
    ASSERT_EQ(ipoll_set(pd, pair[1], IPOLL_IN), 0);
    iclose(pair[0]);
    ev = collect(pd, 10000);
    EXPECT_EQ(ev[pair[1]].first, IPOLL_IN);
    EXPECT_EQ(irecv(pair[1], buf, sizeof(buf), 0), 0);

    // removal between a wait and the fetch: the collected event is skipped
    ASSERT_GT(ipoll_wait(pd, 0), 0);
    ASSERT_EQ(ipoll_del(pd, p.fd[0]), 0);
    int fd, mask;
    void* user;
    std::set<int> seen;
    while (ipoll_event(pd, &fd, &mask, &user) == 0) seen.insert(fd);
    EXPECT_EQ(seen.count(p.fd[0]), 0u);
    EXPECT_EQ(seen.count(p.fd[1]), 1u);
    iclose(pair[1]);
}

TEST_P(PollDriver, ManyDescriptorsComeOutOnce)
{
    const int n = 40;
    std::vector<int> fds(2 * n);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(pipe(&fds[2 * i]), 0);
        ASSERT_EQ(ipoll_add(pd, fds[2 * i], IPOLL_IN, nullptr), 0);
    }
    for (int i = 0; i < n; i += 3) ASSERT_EQ(write(fds[2 * i + 1], "z", 1), 1);
    auto ev = collect(pd, 10000);
    std::set<int> expect;
    for (int i = 0; i < n; i += 3) expect.insert(fds[2 * i]);
    std::set<int> got;
    for (auto& e : ev) {
        EXPECT_EQ(e.second.first, IPOLL_IN);
        got.insert(e.first);
    }
    EXPECT_EQ(got, expect);
    for (int fd : fds) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PollDriver, ::testing::Values(IDEVICE_SELECT, IDEVICE_POLL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == IDEVICE_SELECT ? std::string("Select") : std::string("Poll");
                         });

TEST(PollDevice, DriverSpecificRules)
{
    ipolld pd = nullptr;
    ipoll_quit();
    ASSERT_EQ(ipoll_init(IDEVICE_SELECT), 0);
    ASSERT_EQ(ipoll_create(&pd, 0), 0);
    EXPECT_EQ(ipoll_add(pd, 1024, IPOLL_IN, nullptr), -1);
    EXPECT_EQ(ipoll_add(pd, -1, IPOLL_IN, nullptr), -1);
    EXPECT_EQ(ipoll_set(pd, 900, IPOLL_IN), -1);  // never registered
    ipoll_delete(pd);
    ipoll_quit();

    ASSERT_EQ(ipoll_init(IDEVICE_POLL), 0);
    ASSERT_EQ(ipoll_create(&pd, 0), 0);
    Pipe a, b, c;
    ASSERT_EQ(ipoll_add(pd, a.fd[0], IPOLL_IN, nullptr), 0);
    ASSERT_EQ(ipoll_add(pd, b.fd[0], IPOLL_IN, nullptr), 0);
    ASSERT_EQ(ipoll_add(pd, c.fd[0], IPOLL_IN, nullptr), 0);
    EXPECT_EQ(ipoll_add(pd, a.fd[0], IPOLL_OUT, nullptr), 1);  // already there, unchanged
    // the first goes; the third takes its place and still reports
    ASSERT_EQ(ipoll_del(pd, a.fd[0]), 0);
    ASSERT_EQ(write(c.fd[1], "q", 1), 1);
    ASSERT_EQ(write(a.fd[1], "q", 1), 1);
    auto ev = collect(pd, 10000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[c.fd[0]].first, IPOLL_IN);
    ASSERT_EQ(ipoll_set(pd, c.fd[0], 0), 0);
    EXPECT_TRUE(collect(pd, 0).empty());
    ipoll_delete(pd);
    ipoll_quit();
}
