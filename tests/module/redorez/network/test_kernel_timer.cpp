#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

#include "network/KernelTimer.h"

namespace {

using AsyncNet::KernelTimer;

struct Calls {
    std::vector<std::pair<int32_t, int32_t>> got;  // (id, data)
    static void record(void* user, int32_t id, int32_t data) { ((Calls*)user)->got.push_back({id, data}); }
};

TEST(KernelTimer, IdsAndLifecycle)
{
    Calls calls;
    KernelTimer kt(Calls::record, &calls, 1024);
    EXPECT_EQ(kt.create(7), 1025);
    EXPECT_EQ(kt.create(8), 1026);
    EXPECT_TRUE(kt.exists(0));
    EXPECT_TRUE(kt.exists(1023));
    EXPECT_TRUE(kt.exists(1025));
    EXPECT_FALSE(kt.exists(1024));
    EXPECT_FALSE(kt.exists(-7));
    EXPECT_EQ(kt.start(-7, 100, 0), -1);
    EXPECT_EQ(kt.stop(-7), -1);
    EXPECT_EQ(kt.set_data(99999, 1), -1);
    EXPECT_EQ(kt.release(99999), -1);

    uint32_t now = 0xFFFFFF00u;  // just below the wrap
    kt.update(now);
    EXPECT_EQ(kt.start(5, 10, 0), 0);
    EXPECT_TRUE(kt.is_running(5));
    EXPECT_EQ(kt.release(5), 0);  // a fixed id is only stopped
    EXPECT_FALSE(kt.is_running(5));
    EXPECT_TRUE(kt.exists(5));
    EXPECT_EQ(kt.set_data(5, 55), 0);
    EXPECT_EQ(kt.start(5, 100, 3), 0);
    EXPECT_EQ(kt.release(1026), 0);
    EXPECT_FALSE(kt.exists(1026));
    EXPECT_EQ(kt.start(1026, 10, 0), -1);
    EXPECT_EQ(kt.release(1026), -1);

    std::vector<uint32_t> when;
    for (int ms = 0; ms < 500; ms++) {
        kt.update(++now);
        if (calls.got.size() > when.size()) when.push_back(now);
    }
    ASSERT_EQ(calls.got.size(), 3u);
    for (auto& c : calls.got) EXPECT_EQ(c, std::make_pair(5, 55));
    EXPECT_EQ(when[1] - when[0], 100u);
    EXPECT_EQ(when[2] - when[1], 100u);
    EXPECT_FALSE(kt.is_running(5));
}

// Reaches the last dynamic id handed out, to test the wrap without 2^31
// creations.
class WrappingTimer : public KernelTimer {
public:
    using KernelTimer::KernelTimer;
    void set_next_id(int32_t id) { _next_id = id; }
};

TEST(KernelTimer, IdsWrapToTheFixedCountAndSkipThoseInUse)
{
    WrappingTimer kt(nullptr, nullptr, 1024);
    ASSERT_EQ(kt.create(0), 1025);
    ASSERT_EQ(kt.create(0), 1026);
    ASSERT_EQ(kt.release(1026), 0);
    kt.set_next_id(2147483645);
    EXPECT_EQ(kt.create(0), 2147483646);
    EXPECT_EQ(kt.create(0), 1024);
    EXPECT_EQ(kt.create(0), 1026);  // 1025 is still in use
    EXPECT_TRUE(kt.exists(2147483646));
    EXPECT_EQ(kt.start(2147483646, 5, 1), 0);
    EXPECT_TRUE(kt.is_running(2147483646));
}

// Random operations against a priority queue of due times, on a clock
// started just below 2^32 and stepped one millisecond per update, so every
// update runs exactly one tick. Callbacks stop, restart and release their
// own timer at times.
struct Model {
    struct Timer {
        bool exists = false, active = false, dynamic = false;
        int32_t data = -1;
        uint32_t period = 0;
        int32_t repeat = 0;
        int64_t calls = 0;
        uint64_t gen = 0;  // start generation: stale queue entries are skipped
    };
    std::map<int32_t, Timer> timers;
    // (due ms counted from the first update, id, generation)
    std::priority_queue<std::tuple<uint64_t, int32_t, uint64_t>, std::vector<std::tuple<uint64_t, int32_t, uint64_t>>,
                        std::greater<>>
        due;
    uint64_t now = 0;  // ms since the first update

    // From outside, the manager's time runs one tick ahead of the last
    // update; inside a callback it is the tick being run.
    void start(int32_t id, uint32_t period, int32_t repeat, bool inside = false)
    {
        Timer& t = timers[id];
        t.active = true;
        t.period = period ? period : 1;
        t.repeat = repeat > 0 ? repeat : 0;
        t.calls = 0;
        t.gen++;
        due.push({now + (inside ? 0 : 1) + t.period, id, t.gen});
    }
};

struct DiffRun {
    KernelTimer* kt = nullptr;
    Model model;
    std::mt19937 rng{2119};
    std::vector<std::pair<int32_t, int32_t>> got;
    std::vector<int32_t> ids;

    static void on_timer(void* user, int32_t id, int32_t data)
    {
        DiffRun* r = (DiffRun*)user;
        r->got.push_back({id, data});
        unsigned op = r->rng() % 20;
        Model::Timer& t = r->model.timers[id];
        // the call itself, as the model sees it, then what the callback
        // does to its own timer: stop, restart or release it
        t.calls++;
        if (t.repeat > 0 && t.calls == t.repeat) t.active = false;
        else r->model.due.push({r->model.now + t.period, id, t.gen});
        if (op == 0) {
            ASSERT_EQ(r->kt->stop(id), 0);
            t.active = false;
            t.gen++;
        } else if (op == 1) {
            uint32_t p = 1 + r->rng() % 300;
            ASSERT_EQ(r->kt->start(id, p, 2), 0);
            r->model.start(id, p, 2, true);
        } else if (op == 2 && t.dynamic) {
            ASSERT_EQ(r->kt->release(id), 0);
            uint64_t gen = t.gen + 1;
            t = Model::Timer();
            t.gen = gen;
        }
    }
};

TEST(KernelTimer, MatchesPriorityQueueAcrossTheWrap)
{
    DiffRun r;
    KernelTimer kt(DiffRun::on_timer, &r, 32);
    r.kt = &kt;
    for (int32_t i = 0; i < 32; i++) {
        r.model.timers[i].exists = true;
        r.ids.push_back(i);
    }
    uint32_t clock = 0xFFFFF000u;
    kt.update(clock);  // the first reading: one empty tick
    static const uint32_t periods[] = {0, 1, 2, 7, 50, 99, 100, 1000, 5000};
    size_t total = 0;
    for (int step = 0; step < 4000; step++) {
        // a few operations from outside
        for (int k = 0; k < 2; k++) {
            int32_t id = r.ids[r.rng() % r.ids.size()];
            Model::Timer& t = r.model.timers[id];
            unsigned op = r.rng() % 12;
            if (op < 4) {
                uint32_t p = periods[r.rng() % 9];
                int32_t repeat = (int32_t)(r.rng() % 5) - 1;
                ASSERT_EQ(kt.start(id, p, repeat), t.exists ? 0 : -1);
                if (t.exists) r.model.start(id, p, repeat);
            } else if (op < 5) {
                ASSERT_EQ(kt.stop(id), t.exists ? 0 : -1);
                t.active = false;
                t.gen++;
            } else if (op < 7) {
                int32_t data = (int32_t)r.rng();
                ASSERT_EQ(kt.set_data(id, data), t.exists ? 0 : -1);
                if (t.exists) t.data = data;
            } else if (op < 8) {
                int32_t data = (int32_t)(r.rng() % 1000);
                int32_t nid = kt.create(data);
                ASSERT_GT(nid, 32);
                ASSERT_FALSE(r.model.timers[nid].exists);
                Model::Timer& n = r.model.timers[nid];
                n = Model::Timer();
                n.exists = n.dynamic = true;
                n.data = data;
                n.gen = 1;
                r.ids.push_back(nid);
            } else if (op < 9) {
                bool fixed = id < 32;
                ASSERT_EQ(kt.release(id), t.exists ? 0 : -1);
                if (t.exists && !fixed) {
                    uint64_t gen = t.gen + 1;
                    t = Model::Timer();
                    t.gen = gen;
                } else {
                    t.active = false;
                    t.gen++;
                }
            }
            ASSERT_EQ(kt.exists(id), r.model.timers[id].exists);
        }
        // then some milliseconds, one tick each
        uint32_t ms = r.rng() % 40;
        for (uint32_t i = 0; i < ms; i++) {
            r.model.now++;
            // what the model expects in this tick
            std::vector<std::pair<int32_t, int32_t>> want;
            std::vector<std::tuple<uint64_t, int32_t, uint64_t>> hold;
            while (!r.model.due.empty() && std::get<0>(r.model.due.top()) <= r.model.now) {
                auto e = r.model.due.top();
                r.model.due.pop();
                ASSERT_EQ(std::get<0>(e), r.model.now) << "a due time was passed over";
                Model::Timer& t = r.model.timers[std::get<1>(e)];
                if (t.exists && t.active && t.gen == std::get<2>(e)) want.push_back({std::get<1>(e), t.data});
            }
            r.got.clear();
            kt.update(++clock);
            if (HasFatalFailure()) return;
            // callbacks changed nothing that could move another call of
            // this tick: periods are at least one tick
            std::sort(want.begin(), want.end());
            std::vector<std::pair<int32_t, int32_t>> got = r.got;
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "at ms " << r.model.now;
            total += got.size();
        }
        for (int32_t id : r.ids) {
            const Model::Timer& t = r.model.timers[id];
            ASSERT_EQ(kt.is_running(id), t.exists && t.active) << id;
        }
    }
    EXPECT_LT(clock, 0x80000000u);  // the clock did wrap
    EXPECT_GT(total, 2000u);
}

}  // namespace
