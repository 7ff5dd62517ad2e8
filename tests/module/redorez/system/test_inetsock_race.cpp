// The local socket pair when another local connector reaches its listener
// first. This suite's own connect() lets an intruder connect to the same
// loopback address just before the pair's own connect; the intruder's
// connection is then the first one the listener accepts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "system/inetsock.h"

namespace {

int g_races = 0;               // connects still to be raced
std::vector<int> g_intruders;  // their sockets, closed by the test

bool IsLoopbackV4(const struct sockaddr* addr)
{
    if (addr == nullptr || addr->sa_family != AF_INET) return false;
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
    return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len)
{
    if (g_races > 0 && IsLoopbackV4(addr)) {
        --g_races;
        int intruder = socket(AF_INET, SOCK_STREAM, 0);
        if (intruder >= 0 && syscall(SYS_connect, intruder, addr, len) == 0) g_intruders.push_back(intruder);
        else if (intruder >= 0) close(intruder);
    }
    return static_cast<int>(syscall(SYS_connect, fd, addr, len));
}

namespace {

sockaddr_in LocalOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

sockaddr_in PeerOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void CloseIntruders()
{
    for (int fd : g_intruders) close(fd);
    g_intruders.clear();
}

TEST(InetSocketRace, AnIntruderAtTheListenerNeverBecomesTheOtherEnd)
{
    int fds[2] = {-1, -1};
    g_races = 1;
    ASSERT_EQ(isocket_local_pair(fds, 0), 0);
    ASSERT_EQ(g_intruders.size(), 1u) << "the race did not happen";
    // the accepted end's peer is our connecting end, not the intruder
    EXPECT_TRUE(Same(PeerOf(fds[1]), LocalOf(fds[0])));
    EXPECT_FALSE(Same(PeerOf(fds[1]), LocalOf(g_intruders[0])));
    ASSERT_EQ(write(fds[0], "abc", 3), 3);
    char buf[8];
    EXPECT_EQ(read(fds[1], buf, sizeof(buf)), 3);
    close(fds[0]);
    close(fds[1]);
    CloseIntruders();
}

TEST(InetSocketRace, GivesUpWhenEveryAttemptIsRaced)
{
    int fds[2] = {-1, -1};
    g_races = 100;
    EXPECT_EQ(isocket_local_pair(fds, 0), -1);
    EXPECT_EQ(g_intruders.size(), 3u);  // three attempts, no more
    g_races = 0;
    CloseIntruders();
}

}  // namespace
