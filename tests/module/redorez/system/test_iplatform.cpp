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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

// Neither kind of pipe leaks into a child; the one for a waker never
// blocks, the one for a child's output does (its reader waits for it).
TEST(IPlatform, PipeEndsNeitherBlockNorLeakIntoChildren)
{
    struct Kind {
        const char* name;
        int (*open)(int fds[2]);
        bool nonblocking;
    };
    for (const Kind& kind :
         {Kind{"nonblock", iplatform_pipe_nonblock, true}, Kind{"cloexec", iplatform_pipe_cloexec, false}}) {
        SCOPED_TRACE(kind.name);
        int fds[2];
        ASSERT_EQ(kind.open(fds), 0);
        for (int fd : fds) {
            EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, kind.nonblocking);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
        if (kind.nonblocking) {
            char c;
            EXPECT_EQ(read(fds[0], &c, 1), -1);  // empty: refused at once, not waited for
            EXPECT_EQ(errno, EAGAIN);
        }
        close(fds[0]);
        close(fds[1]);
    }
}

// The kernel's modification time comes whole, nanoseconds included, which
// the cursor and the log prune tell files apart by.
TEST(IPlatform, FileTimeKeepsItsNanoseconds)
{
    char path[] = "/tmp/cg_iplatform_mtime_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const timespec times[2] = {{1234567890, 123456789}, {1234567890, 987654321}};
    ASSERT_EQ(futimens(fd, times), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(iplatform_file_mtime_ns(&st), 1234567890987654321LL);
    close(fd);
    unlink(path);
}

// Where the system has a descriptor for a child, it turns readable once
// the child has ended (before it is reaped); elsewhere there is none and
// the caller looks again from time to time.
#if defined(__linux__) && !defined(CG_POSIX_FORMS)
constexpr bool kProcessDescriptors = true;
#else
constexpr bool kProcessDescriptors = false;
#endif

TEST(IPlatform, ProcessDescriptorTurnsReadableWhenTheChildEnds)
{
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Runs until the test closes its end.
        char c;
        close(hold[1]);
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(hold[0]);
    errno = 0;
    const int fd = iplatform_process_fd(child);
    if (!kProcessDescriptors) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ENOSYS);
    } else if (fd < 0 && errno == ENOSYS) {
        // a kernel older than 5.3: the caller's fallback
    } else {
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "readable while the child runs";
        close(hold[1]);
        hold[1] = -1;
        EXPECT_EQ(poll(&p, 1, 60000), 1);
        close(fd);
    }
    if (hold[1] >= 0) close(hold[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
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
