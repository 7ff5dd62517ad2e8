// The operating-system seam: what the portable library relies on from each
// call, checked against the kernel's own view of the descriptors.
#include "system/iplatform.h"
#include "system/inetsock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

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
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(iplatform_send(sv[0], "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(isend(sv[0], "x", 1, 0), -1);
    EXPECT_LT(isocket_send_all(sv[0], "xy", 2), -1000);  // -1000 - errno
    close(sv[0]);

    // nor is one left waiting to end the thread later, and the thread's
    // signal mask is as it was (the POSIX form holds SIGPIPE over a send)
    sigset_t mask, pending;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), sigismember(&before, SIGPIPE));
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(iplatform_sendto(sv[0], "x", 1, 0, nullptr, 0), -1);
    EXPECT_NE(errno, 0);
    close(sv[0]);
}

// The kernel's name of the option the seam switches: Linux's own, else
// the BSD one the POSIX form uses where the system has it.
#if defined(__linux__) && !defined(CG_POSIX_FORMS)
constexpr int kNoPushOption = TCP_CORK;
#elif defined(TCP_NOPUSH)
constexpr int kNoPushOption = TCP_NOPUSH;
#else
constexpr int kNoPushOption = -1;
#endif

TEST(IPlatform, NoPushHoldsBackPartialSegmentsUntilTurnedOff)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    if (kNoPushOption < 0) {
        // no such option here: refused as such, no other option set
        errno = 0;
        EXPECT_EQ(iplatform_tcp_nopush(fd, 1), -1);
        EXPECT_EQ(errno, ENOPROTOOPT);
        close(fd);
        return;
    }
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

bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The waiting thread sleeps in poll until another thread raises the
// signal; a clear takes every raise before it, however many, and a raise
// after it is seen again.
TEST(IPlatform, WakeSignalWakesAWaiterAndOneClearTakesEveryRaise)
{
    int fds[2];
    ASSERT_EQ(iplatform_wake_open(fds), 0);
    for (int fd : fds) {
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(Readable(fds[0]));

    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        // Bounded: a raise that never comes fails here, not at the suite's
        // timeout.
        pollfd p = {fds[0], POLLIN, 0};
        int ready = 0;
        while ((ready = poll(&p, 1, 60000)) < 0 && errno == EINTR) {
        }
        iplatform_wake_clear(fds[0]);
        woken = ready == 1;
    });
    iplatform_wake_raise(fds[1]);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(Readable(fds[0]));

    // more raises than a pipe holds: none blocks, one clear takes them all
    for (int i = 0; i < 100000; i++) iplatform_wake_raise(fds[1]);
    EXPECT_TRUE(Readable(fds[0]));
    iplatform_wake_clear(fds[0]);
    EXPECT_FALSE(Readable(fds[0]));
    iplatform_wake_raise(fds[1]);
    EXPECT_TRUE(Readable(fds[0]));
    iplatform_wake_close(fds);
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(fds[1], -1);
}

TEST(IPlatform, ThreadIdsArePositiveStableAndOwnToEachThread)
{
    const long mine = iplatform_thread_id();
    EXPECT_GT(mine, 0);
    EXPECT_EQ(iplatform_thread_id(), mine);
    long other = 0;
    std::thread t([&] { other = iplatform_thread_id(); });  // both live while it asks
    t.join();
    EXPECT_GT(other, 0);
    EXPECT_NE(other, mine);
}
