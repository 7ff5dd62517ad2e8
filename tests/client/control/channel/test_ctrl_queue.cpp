// The control send queue: filling, refusing and releasing slots, the
// client wrappers, and the consumer's wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "control/channel/ctrl_queue.h"
#include "common/line_log_capture.h"
#include "control/channel/ctrl_log.h"
#include "common/wait_until.h"

namespace {

const char kFull[] = "controller queue: queue is full.\n";
const char kDropped[] = "controller client-sendmsg: queue full, message dropped.\n";
const char kReleased[] = "controller queue: buffer released.\n";
const char kWrongSlot[] = "controller queue: WARNING - release an incorrect msg?\n";

std::vector<uint8_t> Message(int length, int seed)
{
    std::vector<uint8_t> m(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) m[size_t(i)] = uint8_t(seed * 31 + i);
    return m;
}

std::vector<uint8_t> SlotBytes(const void* slot)
{
    const uint8_t* p = ctrl_queue_slot_data(slot);
    return std::vector<uint8_t>(p, p + ctrl_queue_slot_length(slot));
}

TEST(CtrlQueue, FillRefuseRelease)
{
    struct Case {
        const char* name;
        int total, largest;
        const char* created;  // the creation log line
        int prefill;          // messages pushed first (each must be taken)
        int releases;         // then released
        int length;           // the push under test
        int expected;
        const char* log;  // the one line it logs, or ""
    };
    const Case cases[] = {
        {"client queue takes a message", 0x50000, 516, "controller queue: initialized size=326904 (212 units)\n", 0, 0,
         16, 16, ""},
        {"211 messages fill it", 0x50000, 516, nullptr, 211, 0, 16, 0, kFull},
        {"a release makes room", 0x50000, 516, nullptr, 211, 1, 16, 16, ""},
        {"1024 bytes fit", 0x50000, 516, nullptr, 0, 0, 1024, 1024, ""},
        {"1025 bytes are refused", 0x50000, 516, nullptr, 0, 0, 1025, 0,
         "controller queue: msg size exceeded (2051 > 1542).\n"},
        {"5000 bytes make three slots", 5000, 500, "controller queue: initialized size=4578 (3 units)\n", 1, 0, 500,
         500, ""},
        {"three slots hold two messages", 5000, 500, nullptr, 2, 0, 4, 0, kFull},
        {"and take one more after a release", 5000, 500, nullptr, 2, 1, 4, 4, ""},
    };
    LogCapture log{ctrl_set_log_function};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl_queue q;
        LogCapture::Clear();
        ASSERT_EQ(ctrl_queue_create(&q, c.total, c.largest), 0);
        auto lines = LogCapture::Take();
        if (c.created != nullptr) {
            EXPECT_EQ(lines, std::vector<std::string>{c.created});
        }
        for (int i = 0; i < c.prefill; i++) ASSERT_EQ(ctrl_queue_push(&q, Message(16, i).data(), 16), 16) << i;
        for (int i = 0; i < c.releases; i++) ctrl_queue_release_slot(&q, ctrl_queue_peek(&q));
        EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{});
        EXPECT_EQ(ctrl_queue_push(&q, Message(c.length, 99).data(), c.length), c.expected);
        std::vector<std::string> expectedLog;
        if (*c.log) expectedLog.push_back(c.log);
        EXPECT_EQ(LogCapture::Take(), expectedLog);
        EXPECT_EQ(ctrl_queue_count(&q), c.prefill - c.releases + (c.expected > 0 ? 1 : 0));
        ctrl_queue_destroy(&q);
    }
}

TEST(CtrlQueue, MessagesComeOutWholeAndInOrderAcrossTheWrap)
{
    ctrl_queue q;
    ASSERT_EQ(ctrl_queue_create(&q, 5000, 500), 0);
    // Lengths up to 1024 in slots made for 500: the slot holds them all.
    int next = 0;
    for (int round = 0; round < 20; round++) {
        int length = 4 + round * 53;
        ASSERT_EQ(ctrl_queue_push(&q, Message(length, round).data(), length), length);
        if (round % 2 == 1) {
            for (int k = 0; k < 2; k++) {
                void* slot = ctrl_queue_peek(&q);
                ASSERT_NE(slot, nullptr);
                EXPECT_EQ(SlotBytes(slot), Message(4 + next * 53, next));
                ctrl_queue_release_slot(&q, slot);
                next++;
            }
        }
    }
    EXPECT_EQ(ctrl_queue_peek(&q), nullptr);
    ctrl_queue_destroy(&q);
}

TEST(CtrlQueue, StaleReleaseClearDestroyAndBadSizes)
{
    LogCapture log{ctrl_set_log_function};
    ctrl_queue q;
    ASSERT_EQ(ctrl_queue_create(&q, 5000, 500), 0);
    ASSERT_EQ(ctrl_queue_push(&q, Message(8, 1).data(), 8), 8);
    ASSERT_EQ(ctrl_queue_push(&q, Message(8, 2).data(), 8), 8);
    LogCapture::Clear();

    // A pointer that is not the oldest slot still removes the oldest.
    ctrl_queue_release_slot(&q, q.buffer + 1);
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{kWrongSlot});
    void* slot = ctrl_queue_peek(&q);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(SlotBytes(slot), Message(8, 2));

    ctrl_queue_clear(&q);
    EXPECT_EQ(ctrl_queue_peek(&q), nullptr);
    ctrl_queue_release_slot(&q, nullptr);  // empty: left alone, silent
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{});

    ctrl_queue_destroy(&q);
    EXPECT_EQ(ctrl_queue_push(&q, Message(8, 3).data(), 8), 0);
    EXPECT_EQ(ctrl_queue_peek(&q), nullptr);
    EXPECT_EQ(LogCapture::Take(), (std::vector<std::string>{kReleased, kReleased}));

    // Creating again brings the queue back.
    ASSERT_EQ(ctrl_queue_create(&q, 5000, 500), 0);
    EXPECT_EQ(ctrl_queue_push(&q, Message(8, 4).data(), 8), 8);
    ctrl_queue_destroy(&q);

    // A ring of fewer than two slots could never hold a message.
    EXPECT_EQ(ctrl_queue_create(&q, 3000, 500), -1);
    EXPECT_EQ(ctrl_queue_create(&q, 0, 500), -1);
    EXPECT_EQ(ctrl_queue_create(&q, 5000, -1), -1);
    // Never created: every push is refused as too long for its slots.
    ctrl_queue never;
    LogCapture::Clear();
    EXPECT_EQ(ctrl_queue_push(&never, Message(8, 5).data(), 8), 0);
    EXPECT_EQ(LogCapture::Take(), std::vector<std::string>{"controller queue: msg size exceeded (1034 > 0).\n"});
}

TEST(CtrlClientQueue, SendmsgDropsWhenFullAndLogsBoth)
{
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    for (int i = 0; i < 211; i++) ASSERT_EQ(ctrl_client_sendmsg(Message(19, i).data(), 19), 19) << i;
    LogCapture::Clear();
    EXPECT_EQ(ctrl_client_sendmsg(Message(19, 211).data(), 19), 0);
    EXPECT_EQ(LogCapture::Take(), (std::vector<std::string>{kFull, kDropped}));
    // Too long is dropped the same way.
    EXPECT_EQ(ctrl_client_sendmsg(Message(1025, 0).data(), 1025), 0);
    EXPECT_EQ(LogCapture::Count(kDropped), 1);

    void* slot = ctrl_client_queue_peek();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(SlotBytes(slot), Message(19, 0));
    ctrl_client_queue_release(slot);
    EXPECT_EQ(ctrl_client_sendmsg(Message(19, 212).data(), 19), 19);

    ctrl_client_queue_clear();
    EXPECT_EQ(ctrl_client_queue_peek(), nullptr);
}

// A host flooding the client with requests meets a full queue for a long
// spell: the first refusal is logged, the rest only counted, and the push
// that ends the spell logs the count; the next spell is logged again.
TEST(CtrlClientQueue, AFullSpellLogsItsFirstRefusalAndThenOneCount)
{
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);
    for (int i = 0; i < 211; i++) ASSERT_EQ(ctrl_client_sendmsg(Message(19, i).data(), 19), 19) << i;
    LogCapture::Clear();
    for (int i = 0; i < 1000; i++) EXPECT_EQ(ctrl_client_sendmsg(Message(19, 1).data(), 19), 0);
    EXPECT_EQ(LogCapture::Take(), (std::vector<std::string>{kFull, kDropped}));

    ctrl_client_queue_release(ctrl_client_queue_peek());
    EXPECT_EQ(ctrl_client_sendmsg(Message(19, 2).data(), 19), 19);
    EXPECT_EQ(LogCapture::Take(),
              std::vector<std::string>{"controller queue: 1000 messages refused while the queue was full.\n"});
    EXPECT_EQ(ctrl_client_sendmsg(Message(19, 3).data(), 19), 0);
    EXPECT_EQ(LogCapture::Take(), (std::vector<std::string>{kFull, kDropped}));
    ctrl_client_queue_clear();
}

// The consumer must see a message pushed before it started to wait (a
// wait without a condition would sleep until the next push), and must not
// sleep once the control-enabled flag is cleared.
TEST(CtrlClientQueue, WaitSeesWhatIsAlreadyThere)
{
    using clock = std::chrono::steady_clock;
    std::atomic<int> enabled{1};
    ctrl_get_config().controlEnabled = &enabled;
    ASSERT_EQ(ctrl_client_queue_init(0x50000, 516), 0);

    ASSERT_EQ(ctrl_client_sendmsg(Message(16, 1).data(), 16), 16);
    // A wait that slept would sleep its whole limit, far past the bound.
    auto start = clock::now();
    void* slot = ctrl_client_queue_wait(int(4 * kWaitBound.count()));
    EXPECT_LT(clock::now() - start, kWaitBound);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(SlotBytes(slot), Message(16, 1));
    ctrl_client_queue_release(slot);

    // Empty: the time runs out.
    EXPECT_EQ(ctrl_client_queue_wait(20), nullptr);

    // Flag cleared: no wait at all, even without a limit.
    enabled = 0;
    ASSERT_EQ(ctrl_client_sendmsg(Message(16, 2).data(), 16), 16);
    start = clock::now();
    EXPECT_EQ(ctrl_client_queue_wait(-1), nullptr);
    EXPECT_LT(clock::now() - start, std::chrono::seconds(5));

    ctrl_get_config().controlEnabled = nullptr;
    EXPECT_EQ(ctrl_client_queue_wait(-1), nullptr);
    ctrl_client_queue_clear();
}

TEST(CtrlServerQueue, ReadmsgCopiesOrRefusesAndRemoves)
{
    LogCapture log{ctrl_set_log_function};
    ASSERT_EQ(ctrl_server_queue_init(0x50000, 516), 0);
    ASSERT_EQ(ctrl_server_sendmsg(Message(30, 1).data(), 30), 30);
    ASSERT_EQ(ctrl_server_sendmsg(Message(40, 2).data(), 40), 40);
    uint8_t buf[32];
    EXPECT_EQ(ctrl_server_readmsg(buf, sizeof buf), 30);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 30), Message(30, 1));
    EXPECT_EQ(ctrl_server_readmsg(buf, sizeof buf), -1);  // too long, removed all the same
    EXPECT_EQ(ctrl_server_queue_peek(), nullptr);

    for (int i = 0; i < 211; i++) ASSERT_EQ(ctrl_server_sendmsg(Message(4, i).data(), 4), 4);
    EXPECT_EQ(ctrl_server_sendmsg(Message(4, 0).data(), 4), 0);
    EXPECT_EQ(LogCapture::Count("controller server-sendmsg: queue full, message dropped.\n"), 1);
    ctrl_server_queue_destroy();
}

}  // namespace
