#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "system/itimer.h"

namespace {

// ---------------------------------------------------------------------
// wheel against a model that knows each node's due tick
// ---------------------------------------------------------------------
struct WheelRun;

struct Probe {
    itimer_node node;
    WheelRun* run;
    int id;
    int action;  // 0 nothing, 1 re-add itself once, 2 delete another node
};

struct WheelRun {
    itimer_wheel wheel;
    uint32_t start;
    std::mt19937 rng{107};
    std::vector<Probe> probes;
    std::map<int, uint64_t> due;  // id -> due tick, counted from start
    size_t fired = 0;

    uint64_t rel(uint32_t tick) const { return (uint32_t)(tick - start); }

    // where the model says a node added now for `expires` fires
    void add(Probe& p, uint32_t expires)
    {
        uint32_t now = wheel.jiffies;
        uint32_t d = expires - now;
        due[p.id] = (int32_t)d < 0 ? rel(now) : rel(expires);
        itimer_node_add(&wheel, &p.node, expires);
    }

    void del(Probe& p)
    {
        bool pending = due.count(p.id) != 0;
        ASSERT_EQ(itimer_node_del(&wheel, &p.node), pending ? 1 : 0);
        due.erase(p.id);
    }

    uint32_t random_expiry()
    {
        uint32_t now = wheel.jiffies;
        switch (rng() % 8) {
        case 0:
            return now + rng() % 256;
        case 1:
            return now + 250 + rng() % 20;  // level 1/2 border
        case 2:
            return now + rng() % (1u << 14);
        case 3:
            return now + rng() % (1u << 20);
        case 4:
            return now + (1u << 20) + rng() % (1u << 22);
        case 5:
            return now - 1 - rng() % 5000;  // already due
        case 6:
            return now + (1u << 26) + rng() % 4096;  // level 5
        default:
            return now + (1u << 14) - 2 + rng() % 4;  // level 2/3 border
        }
    }

    static void on_fire(void* data)
    {
        Probe* p = (Probe*)data;
        WheelRun* r = p->run;
        uint64_t tick = r->rel(r->wheel.jiffies - 1);
        auto it = r->due.find(p->id);
        ASSERT_NE(it, r->due.end()) << "node " << p->id << " fired while not scheduled";
        ASSERT_EQ(it->second, tick) << "node " << p->id;
        EXPECT_EQ(p->node.core, nullptr);
        r->due.erase(it);
        r->fired++;
        if (p->action == 1) {
            p->action = 0;
            // sometimes in the past: then it fires on the next tick
            r->add(*p, r->wheel.jiffies - 1 + (uint32_t)((int)(r->rng() % 3000) - 50));
        } else if (p->action == 2) {
            // delete a node due later; one due in this very tick may still
            // be waiting on the wheel's private list
            Probe& other = r->probes[r->rng() % r->probes.size()];
            if (&other != p) r->del(other);
        }
    }
};

TEST(ITimerWheel, MatchesDueTickModelAcrossTheWrap)
{
    WheelRun r;
    r.start = 0xFFFFFF00u - 0x300000u;
    itimer_wheel_init(&r.wheel, r.start);
    r.probes.resize(3000);
    for (int i = 0; i < (int)r.probes.size(); i++) {
        Probe& p = r.probes[i];
        itimer_node_init(&p.node, WheelRun::on_fire, &p);
        p.run = &r;
        p.id = i;
        p.action = (int)(r.rng() % 4 == 0 ? 1 + r.rng() % 2 : 0);
        r.add(p, r.random_expiry());
    }
    // run in uneven steps; in between, delete and re-add some nodes
    while (!r.due.empty()) {
        uint32_t step = r.rng() % 4 == 0 ? 1 : 1 + r.rng() % 20000;
        if (r.due.begin() != r.due.end()) {
            uint64_t next = UINT64_MAX;
            for (auto& d : r.due) next = std::min(next, d.second);
            // skip the long empty stretches before the level-5 nodes
            if (next > r.rel(r.wheel.jiffies) + 50000) step = (uint32_t)(next - r.rel(r.wheel.jiffies)) - 100;
        }
        itimer_wheel_run(&r.wheel, r.wheel.jiffies + step - 1);
        if (::testing::Test::HasFatalFailure()) return;
        for (int k = 0; k < 3; k++) {
            Probe& p = r.probes[r.rng() % r.probes.size()];
            if (r.rng() % 2) r.del(p);
            else if (r.rel(r.wheel.jiffies) < 0x400000) r.add(p, r.random_expiry());
        }
    }
    EXPECT_GT(r.fired, r.probes.size());
    EXPECT_GT(r.rel(r.wheel.jiffies), (1u << 26));  // the wheel did cross the wrap
    itimer_wheel_destroy(&r.wheel);
}

TEST(ITimerWheel, BordersAndDeletion)
{
    itimer_wheel wheel;
    itimer_wheel_init(&wheel, 1000);
    std::vector<uint32_t> fired;
    struct Ctx {
        itimer_wheel* w;
        std::vector<uint32_t>* out;
    };
    Ctx ctx{&wheel, &fired};
    auto cb = [](void* d) {
        Ctx* c = (Ctx*)d;
        c->out->push_back(c->w->jiffies - 1);
    };
    itimer_node a, b, c, gone, never;
    itimer_node_init(&a, cb, &ctx);
    itimer_node_init(&b, cb, &ctx);
    itimer_node_init(&c, cb, &ctx);
    itimer_node_init(&gone, cb, &ctx);
    itimer_node_init(&never, cb, &ctx);
    itimer_node_add(&wheel, &a, 1000 + 255);  // level 1
    itimer_node_add(&wheel, &b, 1000 + 256);  // level 2
    itimer_node_add(&wheel, &c, 990);         // past: next processed tick
    itimer_node_add(&wheel, &gone, 1100);
    EXPECT_EQ(itimer_node_del(&wheel, &never), 0);
    EXPECT_EQ(itimer_node_del(&wheel, &gone), 1);
    EXPECT_EQ(gone.core, nullptr);
    itimer_wheel_run(&wheel, 999);  // behind: nothing
    EXPECT_TRUE(fired.empty());
    itimer_wheel_run(&wheel, 1300);
    EXPECT_EQ(fired, (std::vector<uint32_t>{1000, 1255, 1256}));
    itimer_node_add(&wheel, &a, 5000);
    itimer_wheel_destroy(&wheel);
    EXPECT_EQ(a.core, nullptr);
    EXPECT_EQ(itimer_node_del(&wheel, &a), 0);
}

TEST(ITimerWheelDeathTest, DestroyedNodeStopsTheProcess)
{
    itimer_wheel wheel;
    itimer_wheel_init(&wheel, 0);
    itimer_node node;
    itimer_node_init(&node, nullptr, nullptr);
    itimer_node_destroy(&node);
    EXPECT_EQ(node.state, ITIMER_NODE_STATE_BAD);
    EXPECT_DEATH(itimer_node_add(&wheel, &node, 5), "node->state == ITIMER_NODE_STATE_OK");
    EXPECT_DEATH(itimer_node_del(&wheel, &node), "node->state == ITIMER_NODE_STATE_OK");
    EXPECT_DEATH(itimer_node_destroy(&node), "node->state == ITIMER_NODE_STATE_OK");
}

// ---------------------------------------------------------------------
// manager
// ---------------------------------------------------------------------
TEST(ITimerManager, TicksFollowTheClock)
{
    struct Case {
        uint32_t interval, first;
        std::vector<std::pair<uint32_t, uint32_t>> steps;
    };
    // steps: clock advance, ticks run so far
    const Case cases[] = {
        {1, 5000000, {{0, 1}, {10, 11}, {400000, 12}, {5, 17}}},    // a jump runs one tick
        {0, 5000000, {{0, 1}, {3, 4}}},                             // interval 0 is 1
        {25, 7, {{0, 1}, {24, 1}, {1, 2}, {100, 6}, {6700, 274}}},  // due at 7, 32, 57...
        {1,
         0xFFF00000u,
         {{0, 1},
          {0x40000, 0x40001},
          {0x40000, 0x80001},  // across
          {0x40000, 0xC0001},
          {0x3FFF0, 0xFFFF1},
          {0x20, 0x100011}}},  // the wrap
        // a first reading near 0 is taken as it is, too: no wait for the wrap
        {1, 0xFFFFFFF0u, {{0, 1}, {15, 16}, {1, 17}, {40, 57}}},
        {1, 20000, {{0, 1}, {5, 6}}},
    };
    for (const Case& c : cases) {
        itimer_manager m;
        itimer_manager_init(&m, 0, c.interval);
        uint32_t now = c.first;
        for (auto& s : c.steps) {
            now += s.first;
            itimer_manager_run(&m, now);
            EXPECT_EQ(m.jiffies, s.second) << "interval " << c.interval << " first " << c.first << " at " << now;
            EXPECT_EQ(m.current, m.jiffies * (c.interval ? c.interval : 1));
        }
        itimer_manager_destroy(&m);
    }
}

// ---------------------------------------------------------------------
// events against a model of their due manager ticks
// ---------------------------------------------------------------------
struct EventRun;

struct Timer {
    itimer_event evt;
    EventRun* run;
    // model
    bool active = false;
    uint32_t k0 = 0;  // manager tick count at start
    uint32_t period = 0;
    int repeat = 0;
    uint64_t calls = 0;  // calls since start
    uint64_t total = 0;

    uint64_t next_tick() const { return k0 + ((calls + 1) * (uint64_t)period + run_interval() - 1) / run_interval(); }
    uint32_t run_interval() const;
};

struct EventRun {
    itimer_manager mgr;
    std::vector<Timer> timers;
    std::mt19937 rng{1107};

    static void on_call(void* data, void* user)
    {
        Timer* t = (Timer*)data;
        EventRun* r = (EventRun*)user;
        ASSERT_TRUE(t->active) << "call of a stopped event";
        ASSERT_EQ(t->next_tick(), r->mgr.jiffies) << "period " << t->period;
        t->calls++;
        t->total++;
        if (t->repeat > 0 && t->calls == (uint64_t)t->repeat) t->active = false;
    }

    void start(Timer& t)
    {
        static const uint32_t periods[] = {0, 1, 3, 10, 24, 25, 26, 100, 333, 1000, 4000};
        uint32_t p = periods[rng() % (sizeof(periods) / sizeof(periods[0]))];
        int repeat = (int)(rng() % 5);
        itimer_event_start(&mgr, &t.evt, p, repeat);
        t.active = true;
        t.k0 = mgr.jiffies;
        t.period = p ? p : mgr.interval;  // zero counts as one interval
        t.repeat = repeat;
        t.calls = 0;
    }
};

uint32_t Timer::run_interval() const { return run->mgr.interval; }

class ITimerEvents : public ::testing::TestWithParam<uint32_t> {};

// Manager time and clock both start just below 2^32; due times compare by
// signed difference, so nothing stalls or fires early across the wrap.
TEST_P(ITimerEvents, MatchModelAcrossTheWrap)
{
    EventRun r;
    itimer_manager_init(&r.mgr, 0xFFFFFFFFu - 3000, GetParam());
    r.timers.resize(64);
    for (Timer& t : r.timers) {
        t.run = &r;
        itimer_event_init(&t.evt, EventRun::on_call, &t, &r);
    }
    uint32_t clock = 0xFFFFF000u;
    itimer_manager_run(&r.mgr, clock);
    for (Timer& t : r.timers) r.start(t);
    for (int step = 0; step < 6000; step++) {
        clock += r.rng() % 200;
        itimer_manager_run(&r.mgr, clock);
        if (HasFatalFailure()) return;
        for (Timer& t : r.timers) {
            // nothing owed from a tick already run
            if (t.active) {
                ASSERT_GE(t.next_tick(), r.mgr.jiffies) << "stalled, period " << t.period;
            }
            ASSERT_EQ(t.evt.manager != nullptr, t.active);
        }
        Timer& t = r.timers[r.rng() % r.timers.size()];
        unsigned op = r.rng() % 10;
        if (op < 3) r.start(t);
        else if (op == 3) {
            itimer_event_stop(&r.mgr, &t.evt);
            t.active = false;
        } else if (!t.active && op < 7) {
            r.start(t);
        }
    }
    // manager time and clock did wrap
    EXPECT_LT(r.mgr.current, 0x80000000u);
    EXPECT_LT(clock, 0x80000000u);
    uint64_t total = 0;
    for (Timer& t : r.timers) {
        total += t.total;
        itimer_event_destroy(&t.evt);
    }
    EXPECT_GT(total, 5000u);
    itimer_manager_destroy(&r.mgr);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ITimerEvents, ::testing::Values(1u, 7u, 25u));

struct Log {
    itimer_manager* mgr;
    itimer_event* evt;
    std::vector<uint32_t> times;  // manager time of each call
    int stop_at = 0;              // stop from inside the call with this number
    int restart_at = 0;           // restart with period 50 at this call
};

void log_call(void* data, void*)
{
    Log* l = (Log*)data;
    l->times.push_back(l->mgr->current);
    if ((int)l->times.size() == l->stop_at) itimer_event_stop(l->mgr, l->evt);
    if ((int)l->times.size() == l->restart_at) itimer_event_start(l->mgr, l->evt, 50, 0);
}

TEST(ITimerEvent, RepeatCatchUpStopAndRestart)
{
    itimer_manager m;
    itimer_event e;
    Log log{&m, &e, {}, 0, 0};
    auto reset = [&](uint32_t interval) {
        itimer_manager_init(&m, 1000, interval);
        itimer_event_init(&e, log_call, &log, nullptr);
        log.times.clear();
        log.stop_at = log.restart_at = 0;
    };
    auto run_ms = [&](uint32_t ms) {
        for (uint32_t t = 0; t <= ms; t++) itimer_manager_run(&m, 5000000 + t);
    };

    // period 100, repeat 3, interval 25: three calls 100 apart, then stopped
    reset(25);
    itimer_event_start(&m, &e, 100, 3);
    run_ms(1000);
    EXPECT_EQ(log.times, (std::vector<uint32_t>{1100, 1200, 1300}));
    EXPECT_EQ(e.manager, nullptr);

    // period 10 on an interval-25 manager: two or three calls per tick
    reset(25);
    itimer_event_start(&m, &e, 10, 0);
    run_ms(500);
    std::map<uint32_t, int> per_tick;
    for (uint32_t t : log.times) per_tick[t]++;
    for (auto& pt : per_tick) EXPECT_TRUE(pt.second == 2 || pt.second == 3) << pt.first;
    EXPECT_EQ(log.times.size(), 50u);
    itimer_event_stop(&m, &e);

    // a stop from inside the call cancels the calls still owed this tick
    reset(25);
    log.stop_at = 2;
    itimer_event_start(&m, &e, 5, 0);
    run_ms(200);
    EXPECT_EQ(log.times, (std::vector<uint32_t>{1025, 1025}));
    EXPECT_EQ(e.manager, nullptr);

    // a restart from inside the call does the same and takes the new period
    reset(25);
    log.restart_at = 1;
    itimer_event_start(&m, &e, 5, 0);
    run_ms(160);
    EXPECT_EQ(log.times, (std::vector<uint32_t>{1025, 1075, 1125}));
    EXPECT_NE(e.manager, nullptr);

    // period 0 counts as one interval instead of looping for ever
    reset(25);
    itimer_event_start(&m, &e, 0, 3);
    run_ms(200);
    EXPECT_EQ(log.times, (std::vector<uint32_t>{1025, 1050, 1075}));
    itimer_event_destroy(&e);
    itimer_manager_destroy(&m);
}

}  // namespace
