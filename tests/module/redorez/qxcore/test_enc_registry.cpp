// The encoder registry: loadable modules and their entry wrappers, the
// registry's clients and sink, timestamp lists, and the packet queue's
// wrap, gap and split cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/wait_until.h"
#include "qxcore/enc_registry.h"
#include "qxcore/qx_module.h"

namespace {

// Comes from the QX_TEST_MODULE_DIR macro given at build time; the loadable and the non-module
// shared objects are looked up in it by file name.
const std::string kModuleDir = QX_TEST_MODULE_DIR;

// Fields are set as given and never normalised, so callers keep the microseconds below 1000000.
timeval Tv(long s, long us)
{
    timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

// The test module's counters: init calls, last command, packets sent.
const int* Counters(qx_module* m) { return static_cast<const int*>(m->raw(nullptr, nullptr)); }

// Each call adds channel + 1, so a callback for channel 1 adds 2; the queue test counts calls by
// reading the sum.
std::atomic<int> g_callbacks{0};
void CountCallback(int channel) { g_callbacks += channel + 1; }

}  // namespace

TEST(EncRegistry, ModulesLoadAndEntriesAreChecked)
{
    // A missing file and a shared object without module_load both come back as null from the
    // loader.
    EXPECT_EQ(qx_load_module((kModuleDir + "/no_such_module").c_str()), nullptr);
    EXPECT_EQ(qx_load_module((kModuleDir + "/qx_not_a_module").c_str()), nullptr);
    qx_module* m = qx_load_module((kModuleDir + "/qx_test_module").c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "test_module");

    // The test module's Init returns whatever int its argument points to: 3 maps to 0 and -5 maps
    // to -1.
    int fail = -5, ok = 3;
    EXPECT_EQ(qx_module_init("test_module", m, &ok), 0);
    EXPECT_EQ(qx_module_init("test_module", m, &fail), -1);
    // Both init calls reached the module, including the one that failed.
    EXPECT_EQ(Counters(m)[0], 2);

    // Only the name is set here, so every entry stays null and each wrapper takes its
    // missing-entry path.
    qx_module empty{};
    empty.name = "empty";
    struct Case {
        const char* entry;
        int nullModule, missing;
        int (*call)(qx_module*);
    } cases[] = {
        {"init", -2, 0, [](qx_module* x) { return qx_module_call_init(x, nullptr); }},
        {"start", -2, -3, [](qx_module* x) { return qx_module_start(x, nullptr); }},
        {"stop", -2, 0, [](qx_module* x) { return qx_module_stop(x, nullptr); }},
        {"deinit", -2, 0, [](qx_module* x) { return qx_module_deinit(x, nullptr); }},
        {"command", -2, -3, [](qx_module* x) { return qx_module_command(x, 1, 0, nullptr); }},
        {"notify", -2, 0, [](qx_module* x) { return qx_module_notify(x, nullptr); }},
        {"send_packet", -2, 0, [](qx_module* x) { return qx_module_send_packet(x, 0, nullptr, 0, 0, nullptr); }},
        {"send_packet2", -2, -1, [](qx_module* x) { return qx_module_send_packet2(x, 0, nullptr, 0, 0, nullptr); }},
    };
    // A null module gives -2 from every wrapper. A missing entry gives 0, except start and
    // command, which give -3, and send_packet2, which gives -1.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(nullptr), c.nullModule) << c.entry;
        EXPECT_EQ(c.call(&empty), c.missing) << c.entry;
    }
    qx_release_module(m);
    // Releasing twice must not crash.
    qx_release_module(m);  // already released: nothing
}

TEST(EncRegistry, ClientsStartTheEncodersAndThePacketsReachTheSink)
{
    qx_module* m = qx_load_module((kModuleDir + "/qx_test_module").c_str());
    ASSERT_NE(m, nullptr);
    const uint8_t bytes[3] = {1, 2, 3};
    // With no sink module set, sending returns -1.
    EXPECT_EQ(encSendPacket(0, bytes, 3, 0, nullptr), -1) << "no sink yet";

    // The reader answers null for every key.
    encSetConfigReader([](const char*, char*, size_t) -> char* { return nullptr; });
    EXPECT_FALSE(encIsRunning());
    encSetVideoEncoder(m, nullptr);
    int audioInit = 0;
    // Init for the audio encoder receives audioInit, and the module's Init returns 0 for it.
    encSetAudioEncoder(m, &audioInit);
    qx_module noSend{};
    noSend.name = "no_send";
    // The sink must have a send_packet entry, so a record without one is refused and the sink is
    // left unset.
    EXPECT_EQ(encSetSinkServer(&noSend), -1);
    EXPECT_EQ(encSetSinkServer(m), 0);
    EXPECT_EQ(encGetSinkServer(), m);

    // The queue has two channels of 64 bytes each. The 3 bytes put in channel 1 here let the test
    // watch which client removal empties the queues.
    encQueueInit(2, 64);
    ASSERT_EQ(encQueueAppend(1, bytes, 3, 7, nullptr), 0);
    int a = 0, b = 0;
    encAddClient(&a);
    // Counters(m)[1] is the last command the module received, so the first client's start is seen
    // through it.
    EXPECT_EQ(Counters(m)[1], 259) << "the first client starts the video encoder";
    EXPECT_EQ(Counters(m)[0], 1) << "and initialises the audio encoder";
    encAddClient(&b);
    // The second client does not initialise the audio encoder again.
    EXPECT_EQ(Counters(m)[0], 1);
    EXPECT_EQ(encClientCount(), 2);
    EXPECT_TRUE(encIsRunning());

    // The packet goes through the sink's Send, which returns its size and bumps the sent counter.
    EXPECT_EQ(encSendPacket(0, bytes, 3, 0, nullptr), 3);
    EXPECT_EQ(Counters(m)[2], 1);
    // The test module has no send_packet2 entry, so the second send fails with -1.
    EXPECT_EQ(encSendPacket2(0, bytes, 3, 0, nullptr), -1) << "the module has no second send";

    encRemoveClient(&a);
    // One client is still attached, so channel 1 keeps its 3 bytes.
    EXPECT_EQ(encQueueUsed(1), 3);
    encRemoveClient(&b);
    EXPECT_FALSE(encIsRunning());
    EXPECT_EQ(encQueueUsed(1), 0) << "the last client empties the queues";
    // The first sync after the restart reads 0. Later reads never go below it.
    EXPECT_EQ(encPtsSync(48000), 0) << "and restarts the PTS clock";
    EXPECT_GE(encPtsSync(48000), 0);
    // The registry is global, so the encoders are cleared to keep later tests from seeing this
    // module.
    encSetVideoEncoder(nullptr, nullptr);
    encSetAudioEncoder(nullptr, nullptr);
}

TEST(EncRegistry, TimestampLists)
{
    // Index 8 is refused. So is -1 on the next lookup.
    EXPECT_EQ(encTimeListAdd(8, 1, nullptr), -1);
    timeval out;
    EXPECT_EQ(encTimeListGet(-1, 1, &out, 1), nullptr);
    // The list is cleared first because the registry is global.
    ASSERT_EQ(encTimeListClear(3), 0);
    timeval t1 = Tv(10, 500000), t2 = Tv(11, 100);
    // Pts 100 maps to 10.500000, and pts 200 and 300 both map to 11.000100.
    encTimeListAdd(3, 100, &t1);
    encTimeListAdd(3, 200, &t2);
    encTimeListAdd(3, 300, &t2);

    struct Case {
        int64_t pts;
        int rate;
        bool found;
        long sec, usec;
    } cases[] = {
        {100, 0, true, 10, 500000},                                   // exact: its own time, removed
        {100, 100, true, 10, 100},                                    // gone now: 1 s before pts 200
        {150, 100, true, 10, 500100},                                 // 0.5 s before pts 200, borrowing
        {150, 0, false, 0, 0},                                        // no rate
        {200, 0, true, 11, 100},      {250, 1000, true, 10, 950100},  // 0.05 s before pts 300
        {400, 100, false, 0, 0},                                      // everything older is dropped
    };
    // The cases share the list and run in order, since a hit removes its entry and any older ones.
    // Between entries, a time is worked back from the next newer one by the gap over the rate. For
    // example, pts 250 at rate 1000 is 50/1000 s = 0.05 s before 11.000100, which is 10.950100.
    for (const Case& c : cases) {
        timeval* got = encTimeListGet(3, c.pts, &out, c.rate);
        ASSERT_EQ(got != nullptr, c.found) << c.pts;
        if (got) {
            EXPECT_EQ(out.tv_sec, c.sec) << c.pts;
            EXPECT_EQ(out.tv_usec, c.usec) << c.pts;
        }
    }
}

TEST(EncRegistry, PacketQueueWrapGapAndSplit)
{
    // With zero channels there is nothing to reset, so ResetAll returns -1.
    encQueueInit(0, 0);
    EXPECT_EQ(encQueueResetAll(), -1) << "no queues";
    // Two channels of 100 bytes each, numbered 0 and 1, which makes 2 unknown.
    encQueueInit(2, 100);
    EXPECT_EQ(encQueueAppend(2, "x", 1, 0, nullptr), -1) << "unknown channel";
    ASSERT_EQ(encQueueAddCallback(1, CountCallback), 0);

    char a[40], b[40], c[30], d[30];
    memset(a, 'a', sizeof a);
    memset(b, 'b', sizeof b);
    memset(c, 'c', sizeof c);
    memset(d, 'd', sizeof d);
    timeval when = Tv(5, 6);
    ASSERT_EQ(encQueueAppend(1, a, 40, 1, &when), 0);
    ASSERT_EQ(encQueueAppend(1, b, 40, 2, nullptr), 0);
    // Two appends on channel 1 add 2 each, giving 4.
    EXPECT_EQ(g_callbacks.load(), 4) << "each append calls back with the channel";
    enc_packet front;
    // a is the first packet in an empty queue, so its address marks the buffer's start for the
    // offsets below.
    uint8_t* start = encQueueFront(1, &front);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(front.size, 40);
    EXPECT_EQ(front.time.tv_sec, 5);

    // 20 bytes free in all: 30 do not fit.
    EXPECT_EQ(encQueueAppend(1, c, 30, 3, nullptr), -1);
    // a and b fill 0..80, which leaves 20 bytes.
    EXPECT_EQ(encQueueUsed(1), 80);
    ASSERT_EQ(encQueuePopFront(1), 0);
    EXPECT_EQ(encQueueUsed(1), 40);
    // Now 60 are free, but only 20 at the end: they become the gap after
    // b, and c goes to the start, where a was.
    ASSERT_EQ(encQueueAppend(1, c, 30, 3, nullptr), 0);
    // The used count takes in the gap: 40 for b, 20 for the gap and 30 for c make 90.
    EXPECT_EQ(encQueueUsed(1), 90);
    ASSERT_EQ(encQueueFront(1, &front), start + 40);
    EXPECT_EQ(front.gap, 20);
    // Popping b also frees its gap: 90 - 40 - 20 = 30.
    ASSERT_EQ(encQueuePopFront(1), 0);  // b and its gap
    EXPECT_EQ(encQueueUsed(1), 30);
    ASSERT_EQ(encQueueFront(1, &front), start);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(front.data), 30), std::string(30, 'c'));

    // d fills 30..60, then 40 more end exactly at the buffer's end: the
    // tail wraps to the start, where c still is.
    ASSERT_EQ(encQueueAppend(1, d, 30, 4, nullptr), 0);
    ASSERT_EQ(encQueueAppend(1, a, 40, 5, nullptr), 0);
    EXPECT_EQ(encQueueUsed(1), 100);
    // All 100 bytes are taken: c at 0..30, d at 30..60 and a at 60..100.
    EXPECT_EQ(encQueueAppend(1, "", 1, 6, nullptr), -1) << "full";
    ASSERT_EQ(encQueuePopFront(1), 0);  // c
    // Popping c freed 0..30, and 30 bytes of b land there, so the queue is full again at 100.
    ASSERT_EQ(encQueueAppend(1, b, 30, 7, nullptr), 0);
    ASSERT_EQ(encQueueFront(1, &front), start + 30);

    // Split d: its first 12 bytes become a packet of their own in front.
    EXPECT_EQ(encQueueSplitFront(1, start + 30), -1) << "not strictly inside";
    // start + 60 is d's end (30 + 30). Like d's first byte, the end is refused.
    EXPECT_EQ(encQueueSplitFront(1, start + 60), -1);
    // The split at 42 cuts d into 12 bytes and 18 bytes, and both halves keep d's pts of 4.
    ASSERT_EQ(encQueueSplitFront(1, start + 42), 0);
    ASSERT_EQ(encQueueFront(1, &front), start + 30);
    EXPECT_EQ(front.size, 12);
    EXPECT_EQ(front.pts, 4);
    ASSERT_EQ(encQueuePopFront(1), 0);
    // After popping the 12-byte front: 100 - 12 = 88.
    EXPECT_EQ(encQueueUsed(1), 88);
    ASSERT_EQ(encQueueFront(1, &front), start + 42);
    EXPECT_EQ(front.size, 18);
    EXPECT_EQ(front.pts, 4);

    // Emptied, the queue starts over at the beginning.
    while (encQueuePopFront(1) == 0) {
    }
    EXPECT_EQ(encQueueUsed(1), 0);
    ASSERT_EQ(encQueueAppend(1, a, 40, 8, nullptr), 0);
    // Once the queue is empty it does not append after the last packet but at the buffer's start.
    EXPECT_EQ(encQueueFront(1, nullptr), start);

    ASSERT_EQ(encQueueRemoveCallback(1, CountCallback), 0);
    const int before = g_callbacks.load();
    ASSERT_EQ(encQueueAppend(1, a, 1, 9, nullptr), 0);
    // With the callback removed, an append no longer changes the sum.
    EXPECT_EQ(g_callbacks.load(), before);
    EXPECT_EQ(encQueueResetAll(), 0);
    // After the reset, channel 1 has no front.
    EXPECT_EQ(encQueueFront(1, nullptr), nullptr);
}

TEST(EncRegistry, SingleModuleThreadSurvivesAnException)
{
    // It is static, so it stays alive should the thread run after the test body returns.
    static std::atomic<int> ran{0};
    // The first body throws. The test then checks that a second module still runs afterwards.
    qx_run_single_module(
        nullptr, [](void*) { throw std::runtime_error("module failed"); }, nullptr);
    qx_run_single_module(
        nullptr, [](void* p) { static_cast<std::atomic<int>*>(p)->store(1); }, &ran);
    // The flag is polled, since the body runs apart from the caller.
    wait_until([] { return ran.load() != 0; });
    EXPECT_EQ(ran.load(), 1);
}
