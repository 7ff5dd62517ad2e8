// The operating-system seam: what the portable library relies on from each
// call, checked against the kernel's own view of the descriptors.
#include "system/iplatform.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

TEST(IPlatform, PipeEndsNeitherBlockNorLeakIntoChildren)
{
    int fds[2];
    ASSERT_EQ(iplatform_pipe_nonblock(fds), 0);
    for (int fd : fds) {
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1);  // empty: refused at once, not waited for
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);
}

// A send to a connection whose peer is gone must report EPIPE and leave
// the process alive (the default action of SIGPIPE ends it).
TEST(IPlatform, SendToAClosedPeerFailsWithoutSignal)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(iplatform_send(sv[0], "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(isend(sv[0], "x", 1, 0), -1);
    EXPECT_LT(isocket_send_all(sv[0], "xy", 2), -1000);  // -1000 - errno
    close(sv[0]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(iplatform_sendto(sv[0], "x", 1, 0, nullptr, 0), -1);
    EXPECT_NE(errno, 0);
    close(sv[0]);
}

// The kernel's name of the option the seam switches.
#ifdef TCP_CORK
constexpr int kNoPushOption = TCP_CORK;
#else
constexpr int kNoPushOption = TCP_NOPUSH;
#endif

TEST(IPlatform, NoPushHoldsBackPartialSegmentsUntilTurnedOff)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int value = -1;
    socklen_t len = sizeof(value);
    ASSERT_EQ(iplatform_tcp_nopush(fd, 1), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, kNoPushOption, &value, &len), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(isocket_disable(fd, ISOCK_NOPUSH), 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, kNoPushOption, &value, &len), 0);
    EXPECT_EQ(value, 0);
    close(fd);
}

TEST(IPlatform, ErrorTextIsTheSystemsAndTimedWaitsEnd)
{
    char work[256];
    EXPECT_EQ(std::string(iplatform_strerror(EPIPE, work, sizeof(work))), std::string(strerror(EPIPE)));

    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(iplatform_cond_init(&cond), 0);
    pthread_mutex_lock(&mutex);
    int64_t start = iplatform_now_ms();
    int woken = 1;
    // spurious wake-ups end a wait early; a time-out ends the loop
    while (woken == 1 && iplatform_now_ms() - start < 1000) woken = iplatform_cond_wait_ms(&cond, &mutex, 30);
    EXPECT_EQ(woken, 0);
    EXPECT_GE(iplatform_now_ms() - start, 30);
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
}
