// The timing wheel and timer events driven by a fuzzed script, against
// models of their due ticks. Mode 0: nodes added at any expiry from any
// start tick (wrap included), deleted and run in steps. Mode 1: events
// started, stopped and run on a manager of fuzzed interval, start time and
// clock. Nothing fires early or late, and nothing due stays behind.
#include <map>

#include "fuzz/fuzz_input.h"
#include "system/itimer.h"

namespace {

const int kNodes = 16;

// Model of the wheel under test: due maps a pending node's id to its due tick, counted from start,
// so the checks can compare ticks across a 32-bit wrap.
struct Wheel {
    itimer_wheel wheel;
    uint32_t start;
    itimer_node nodes[kNodes];
    std::map<int, uint64_t> due;  // node -> due tick counted from start
    // Subtracts start modulo 2^32, then widens the result; for example, start 0xFFFFFFF0 and t
    // 0x10 give 0x20.
    uint64_t rel(uint32_t t) const { return (uint32_t)(t - start); }
};

// The callback gets only a node id, so it reaches the wheel through this pointer; run_wheel sets
// it before adding any node.
Wheel* g_wheel;

void node_fired(void* data)
{
    int id = (int)(intptr_t)data;
    Wheel* w = g_wheel;
    auto it = w->due.find(id);
    FUZZ_CHECK(it != w->due.end());
    // The check expects jiffies to have moved one past the tick that fired, so the recorded due
    // tick must equal rel(jiffies - 1).
    FUZZ_CHECK(it->second == w->rel(w->wheel.jiffies - 1));
    // Erasing means a second firing of the same node fails the find check above.
    w->due.erase(it);
}

void run_wheel(fuzz::Input& in)
{
    Wheel w;
    g_wheel = &w;
    w.start = in.u32();
    itimer_wheel_init(&w.wheel, w.start);
    for (int i = 0; i < kNodes; i++) itimer_node_init(&w.nodes[i], node_fired, (void*)(intptr_t)i);
    uint64_t ran = 0;
    // The cap of 2^22 ticks bounds the run time of one input.
    while (!in.empty() && ran < (1u << 22)) {
        uint8_t op = in.u8();
        int id = op % kNodes;
        // Bits 4-5 pick the op: values 0 and 1 add a node, 2 deletes one and 3 runs the wheel; bit
        // 6 widens the delta to 32 bits.
        switch ((op >> 4) % 4) {
        case 0:
        case 1: {
            uint32_t delta = (op & 0x40) ? in.u32() : in.u16();
            uint32_t now = w.wheel.jiffies;
            uint32_t expires = now + delta;
            itimer_node_add(&w.wheel, &w.nodes[id], expires);
            // A delta with its sign bit set counts as already past, so the node is modelled as due
            // at now; re-adding a pending node overwrites its entry.
            w.due[id] = (int32_t)delta < 0 ? w.rel(now) : w.rel(expires);
            break;
        }
        case 2:
            // The delete must report 1 exactly when the model still holds the node as pending.
            FUZZ_CHECK(itimer_node_del(&w.wheel, &w.nodes[id]) == (w.due.erase(id) ? 1 : 0));
            break;
        default: {
            uint32_t step = in.u16();
            itimer_wheel_run(&w.wheel, w.wheel.jiffies + step);
            ran += step + 1;
            // After a run, no pending node may be due before the current tick.
            for (auto& d : w.due) FUZZ_CHECK(d.second >= w.rel(w.wheel.jiffies));
        }
        }
    }
    itimer_wheel_destroy(&w.wheel);
    // Destroying the wheel must detach every node.
    for (int i = 0; i < kNodes; i++) FUZZ_CHECK(w.nodes[i].core == nullptr);
}

const int kEvents = 8;

struct Events {
    itimer_manager mgr;
    itimer_event evt[kEvents];
    bool active[kEvents] = {};
    uint32_t k0[kEvents] = {}, period[kEvents] = {};
    int repeat[kEvents] = {};
    uint64_t calls[kEvents] = {};
    uint64_t next(int i) const
    {
        // Each call's tick is rounded up from the start, so fires don't drift; for example, period
        // 25 and interval 10 give k0+3, then k0+5.
        return k0[i] + ((calls[i] + 1) * (uint64_t)period[i] + mgr.interval - 1) / mgr.interval;
    }
};

void event_called(void* data, void* user)
{
    Events* e = (Events*)user;
    int i = (int)(intptr_t)data;
    FUZZ_CHECK(e->active[i]);
    FUZZ_CHECK(e->next(i) == e->mgr.jiffies);
    e->calls[i]++;
    // A positive repeat count ends the event after that many calls; 0 means it never ends.
    if (e->repeat[i] > 0 && e->calls[i] == (uint64_t)e->repeat[i]) e->active[i] = false;
}

void run_events(fuzz::Input& in)
{
    Events e;
    uint32_t interval = in.u8() % 64;
    itimer_manager_init(&e.mgr, in.u32(), interval);
    for (int i = 0; i < kEvents; i++) itimer_event_init(&e.evt[i], event_called, (void*)(intptr_t)i, &e);
    uint32_t clock = in.u32();
    while (!in.empty() && e.mgr.jiffies < 200000) {
        uint8_t op = in.u8();
        int i = op % kEvents;
        switch ((op >> 3) % 4) {
        case 0:
        case 1: {
            uint32_t p = in.u16();
            // repeat runs from -1 to 4; the model stores -1 and 0 alike as 0.
            int repeat = (int)(in.u8() % 6) - 1;
            itimer_event_start(&e.mgr, &e.evt[i], p, repeat);
            e.active[i] = true;
            e.k0[i] = e.mgr.jiffies;
            e.period[i] = p ? p : e.mgr.interval;
            e.repeat[i] = repeat > 0 ? repeat : 0;
            e.calls[i] = 0;
            break;
        }
        case 2:
            itimer_event_stop(&e.mgr, &e.evt[i]);
            e.active[i] = false;
            break;
        default:
            // any step: jumps are absorbed, and the model counts ticks only
            clock += (op & 0x40) ? in.u32() : in.u16() % 2000;
            itimer_manager_run(&e.mgr, clock);
            for (int j = 0; j < kEvents; j++) {
                // An event is attached to the manager exactly while the model holds it active.
                FUZZ_CHECK((e.evt[j].manager != nullptr) == e.active[j]);
                if (e.active[j]) FUZZ_CHECK(e.next(j) >= e.mgr.jiffies);
            }
        }
    }
    for (int i = 0; i < kEvents; i++) itimer_event_destroy(&e.evt[i]);
    itimer_manager_destroy(&e.mgr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    // Bit 0 of the first byte picks the mode.
    if (in.u8() & 1) run_events(in);
    else run_wheel(in);
    return 0;
}
