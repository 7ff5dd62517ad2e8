// The drivers' listener thread: its waits tell a readable descriptor from a
// wake or a time-out, a stop ends a wait that has no time-out, and a thread
// whose body has ended by itself starts again. Runs in the ThreadSanitizer
// build, which takes the system seam's POSIX forms.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "listenerthread/listener_thread.h"

namespace {

// What a body's waits answered, in order; `lock` guards `answers`.
struct Answers {
    std::mutex lock;
    std::vector<ListenerWait> answers;
    void add(ListenerWait answer)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(answer);
    }
    std::vector<ListenerWait> get()
    {
        std::lock_guard<std::mutex> guard(lock);
        return answers;
    }
};

bool ThreadNamed(const std::string& name)
{
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            std::getline(comm, line);
            found = found || line == name;
        }
        closedir(d);
    }
    return found;
}

class ListenerThreadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(pipe_), 0); }
    void TearDown() override
    {
        listener_.Stop();
        close(pipe_[0]);
        close(pipe_[1]);
    }
    int pipe_[2] = {-1, -1};
    ListenerThread listener_;
    Answers answers_;
};

// Each kind of answer in turn, from one body that waits without a
// time-out but for the one wait that runs out; the stop comes while it
// waits, and nothing of the body runs after Stop has returned.
TEST_F(ListenerThreadTest, WaitsAnswerWhatHappenedAndTheStopEndsAWaitWithoutTimeOut)
{
    std::atomic<int> step{0};
    std::atomic<bool> returned{false};
    const int fd = pipe_[0];
    ASSERT_TRUE(listener_.Start("listener test", [&] {
        // 1: the time runs out with nothing to read (a negative
        // descriptor is passed over)
        const int none[2] = {-1, fd};
        answers_.add(listener_.Wait(none, 2, 20));
        step = 1;
        // 2: the test writes a byte
        answers_.add(listener_.Wait(fd, -1));
        char c;
        if (read(fd, &c, 1) != 1) answers_.add(LISTENER_WAIT_STOP);
        step = 2;
        // 3: the test wakes it
        answers_.add(listener_.Wait(fd, -1));
        step = 3;
        // 4: the test stops it
        for (ListenerWait w; (w = listener_.Wait(fd, -1)) != LISTENER_WAIT_STOP;) answers_.add(w);
        answers_.add(LISTENER_WAIT_STOP);
        returned = true;
    }));
    EXPECT_TRUE(wait_until([&] { return ThreadNamed("listener test"); }));
    ASSERT_TRUE(wait_until([&] { return step == 1; }));
    ASSERT_EQ(write(pipe_[1], "x", 1), 1);
    ASSERT_TRUE(wait_until([&] { return step == 2; }));
    listener_.Wake();
    ASSERT_TRUE(wait_until([&] { return step == 3; }));
    listener_.Stop();
    EXPECT_TRUE(returned);
    EXPECT_EQ(answers_.get(), (std::vector<ListenerWait>{LISTENER_WAIT_IDLE, LISTENER_WAIT_READY, LISTENER_WAIT_IDLE,
                                                         LISTENER_WAIT_STOP}));
}

// A body that ends by itself leaves the thread to be joined by the next
// start, which runs a fresh body: a wake left from before and the last
// stop do not end its first wait.
TEST_F(ListenerThreadTest, StartsAgainAfterItsBodyEndedOrItWasStopped)
{
    std::atomic<int> runs{0};
    ASSERT_TRUE(listener_.Start("listener test", [&] { runs++; }));
    ASSERT_TRUE(wait_until([&] { return runs == 1; }));
    listener_.Wake();
    ASSERT_TRUE(listener_.Start("listener test", [&] {
        answers_.add(listener_.Wait(nullptr, 0, 20));
        runs++;
    }));
    ASSERT_TRUE(wait_until([&] { return runs == 2; }));
    listener_.Stop();
    ASSERT_TRUE(listener_.Start("listener test", [&] {
        answers_.add(listener_.Wait(nullptr, 0, 20));
        runs++;
    }));
    ASSERT_TRUE(wait_until([&] { return runs == 3; }));
    EXPECT_EQ(answers_.get(), (std::vector<ListenerWait>{LISTENER_WAIT_IDLE, LISTENER_WAIT_IDLE}));
}

}  // namespace
