// The event loop on its own thread: an echo server for independent Python
// clients, messages posted from another thread, and reads that race with
// posts.
#include "network/AsyncNet.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/peer.h"
#include "common/wait_until.h"
#include "system/inetsock.h"

namespace {

// Echo service whose counters are atomic because the test thread reads them while the loop thread
// updates them; it counts accepted connections, leaves and clean leaves, and checks that posts
// arrive in order.
class EchoService : public AsyncNet::AsyncService {
public:
    long listener = -1;
    std::atomic<int> accepted{0}, left{0}, clean_leaves{0}, messages{0}, callable_messages{0};
    std::atomic<bool> ordered{true};
    int next_message = 0;  // loop thread only

    void on_new(int64_t hid, int64_t lparam, System::ByteArray&) override
    {
        // Only a NEW event whose lparam is the listener's handle counts as an accepted connection;
        // it gets a 20-second session time-out so it does not close during the echo run.
        if (lparam == listener) {
            accepted++;
            _net.set_session_timeout(hid, 20000);
        }
    }
    void on_data(int64_t hid, int64_t, System::ByteArray& payload) override
    {
        // the raw form: an empty range of the array form is refused
        _net.send(hid, payload.data(), payload.size());
    }
    void on_leave(int64_t, int64_t, System::ByteArray& payload) override
    {
        left++;
        // A leave is clean only when its 8-byte payload holds two zero words; the && stops at a
        // nonzero first word, leaving the second unread.
        if (payload.size() == 8 && payload.pop_uint32() == 0 && payload.pop_uint32() == 0) clean_leaves++;
    }
    void on_message(int64_t wparam, int64_t, System::ByteArray& payload) override
    {
        // The single poster sends wparam 0 to 199 in order with 4-byte bodies, so any gap,
        // reordering or other size clears ordered for good.
        if (wparam != next_message || payload.size() != 4) ordered = false;
        next_message++;
        messages++;
    }
};

int local_port(AsyncNet::AsyncNet& net, long hid)
{
    iposix_addr a;
    int len = (int)sizeof(a);
    net.local_address(hid, &a.sa, &len);
    return iposix_addr_get_port(&a);
}

TEST(AsyncService, EchoesForPythonClientsAndTakesPostedMessages)
{
    EchoService s;
    // Port 0 lets the system pick a free port, which is read back through local_address.
    s.listener = s.net().new_listen("127.0.0.1", 0, ASYNC_SOCK_HEAD_WORD_LSB);
    ASSERT_GE(s.listener, 0);
    int port = local_port(s.net(), s.listener);
    // Set before the loop thread starts, so all 200 posts reach both on_message and this callable.
    s.callbacks.on_message = [&](int64_t, int64_t, System::ByteArray&) { s.callable_messages++; };
    std::thread loop([&] { s.run(20); });

    // posts from another thread while the loop waits
    std::thread poster([&] {
        for (int i = 0; i < 200; i++) s.net().post(i, 0, "abcd", 4);
    });
    bool ok = false;
    // The expected reply "ok 100" is 4 × 25, and four connections are expected to be accepted.
    std::string out = peer::run("timeout 60 " CG_PYTHON3 " " CG_SOURCE_DIR
                                "/tests/module/redorez/network/asyncnet_peer.py echo 127.0.0.1 " +
                                    std::to_string(port) + " 4 25",
                                &ok);
    poster.join();
    // Only once all four clients have left and all 200 posts are handled is running cleared;
    // notify then wakes the loop so join can return.
    wait_until([&] { return s.left >= 4 && s.messages >= 200; });
    s.running = false;
    s.net().notify();
    loop.join();

    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(peer::trim(out), "ok 100");
    EXPECT_EQ(s.accepted.load(), 4);
    EXPECT_EQ(s.left.load(), 4);
    EXPECT_EQ(s.clean_leaves.load(), 4);
    EXPECT_EQ(s.messages.load(), 200);
    EXPECT_EQ(s.callable_messages.load(), 200);
    EXPECT_TRUE(s.ordered.load());
}

// A post landing between the size of the next event and its taking must
// not mix into the read: every event read carries exactly its own bytes.
TEST(AsyncNet, ReadsNeverMixAPostIntoACoreEvent)
{
    AsyncNet::AsyncNet net;
    const int kEvents = 3000, kPosts = 3000;
    // Events are queued before the poster starts, with bodies of 1 to 50 'P' bytes and w set to
    // the body length.
    for (int i = 0; i < kEvents; i++) {
        std::string body((size_t)(i % 50) + 1, 'P');
        net.push_event(ASYNC_CORE_EVT_PUT, (int64_t)body.size(), i, body.data(), (long)body.size());
    }
    std::atomic<bool> go{false};
    std::thread poster([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPosts; i++) {
            // Post bodies are 1 to 7 'M' bytes, again with w equal to the length.
            std::string body((size_t)(i % 7) + 1, 'M');
            net.post((int64_t)body.size(), i, body.data(), (long)body.size());
        }
    });
    go = true;
    int puts = 0, posts = 0, bad = 0;
    System::ByteArray array;
    // The round cap bounds the loop if events go missing.
    for (int round = 0; puts + posts < kEvents + kPosts && round < 10000000; round++) {
        int kind = -1;
        int64_t w = 0, l = 0;
        std::string text;
        long n;
        if (round & 1) {
            n = net.read(kind, w, l, text);
        } else {
            // Even rounds read into the array after 3 leading bytes, so it must grow to exactly 3
            // + n.
            n = net.read(kind, w, l, array, 3, true);
            if (n >= 0) {
                if (array.size() != 3 + n) bad++;
                text.assign(reinterpret_cast<const char*>(array.data()) + 3, (size_t)n);
            }
        }
        // A negative result means nothing is queued yet while the poster runs.
        if (n < 0) continue;
        char fill = kind == ASYNC_CORE_EVT_PUT ? 'P' : 'M';
        // A read is bad if its length differs from w or it holds the other kind's fill byte.
        if ((int64_t)text.size() != w || n != w || text.find_first_not_of(fill) != std::string::npos) bad++;
        if (kind == ASYNC_CORE_EVT_PUT) puts++;
        else if (kind == AsyncNet::ASYNC_EVT_MESSAGE) posts++;
        else bad++;
    }
    poster.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(puts, kEvents);
    EXPECT_EQ(posts, kPosts);
}

}  // namespace
