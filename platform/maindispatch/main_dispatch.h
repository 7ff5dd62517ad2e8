// Work for the main thread, the stand-in for the main dispatch queue: any
// thread queues a task; the main loop runs the queued tasks when it sees
// the dispatch event that queuing pushes (or, when SDL's queue was too full
// to take that event, after the next other event).
//
// The host drives much of this work, so the queue is bounded: plain tasks
// past MAIN_DISPATCH_QUEUE_MAX are dropped and counted (one log line says
// how many), and work where only the last request counts keeps one pending
// task per slot, replaced by each newer one. The queue names no kind of
// work: each owner of such work asks for its slots at run time
// (MainDispatchRegister), as SDL hands out event types and libuv async
// handles. At most one dispatch event waits in SDL's queue at a time, so no
// flood of tasks fills it.
#pragma once

#include <SDL.h>

#include <functional>

// Code (in the user event's code field) of the dispatch event.
constexpr Sint32 MAIN_DISPATCH_EVENT_CODE = 0x2001;

// Plain tasks waiting at most. The main thread's own share is a handful per
// frame (dialogs, panel texts); a thousand is seconds of that, while a
// flood of host requests costs at most this many task copies.
constexpr int MAIN_DISPATCH_QUEUE_MAX = 1024;

// Slots (and user-event codes) handed out at most: each owner takes one per
// kind of its work at start-up, a few dozen in all.
constexpr int MAIN_DISPATCH_SLOT_MAX = 64;

// One kind of work where a newer request makes a waiting one pointless: at
// most one task of the slot waits. The default one is no slot: what is
// asked of it is dropped.
struct MainDispatchSlot {
    int id = -1;
    bool valid() const { return id >= 0; }
    bool operator==(const MainDispatchSlot& other) const { return id == other.id; }
    bool operator!=(const MainDispatchSlot& other) const { return id != other.id; }
};

// Hands out a new slot, whose requests run `handler` (none: requests run
// nothing until MainDispatchSetHandler gives one). `name` says what the slot
// is for in the line that refuses it past MAIN_DISPATCH_SLOT_MAX (no slot is
// then returned). Each call is a new slot: an owner registers once. Any thread.
MainDispatchSlot MainDispatchRegister(const char* name, std::function<void()> handler = nullptr);

// The work that a lower layer asks for without knowing who does it: the
// layer above sets the slot's handler, the asker requests the slot. A
// request queues the slot's one pending task, which runs the handler set
// when it runs (nothing when none is). Any thread.
void MainDispatchSetHandler(MainDispatchSlot slot, std::function<void()> handler);
void MainDispatchRequest(MainDispatchSlot slot);

// Queues the task as the one pending task of its slot: a task of the same
// slot still waiting is replaced (it keeps its place in the order). Never
// refused: each slot holds at most one. Any thread.
void MainDispatchLatest(MainDispatchSlot slot, std::function<void()> task);

// Whether a task of the slot waits (for tests). Any thread.
bool MainDispatchPending(MainDispatchSlot slot);

// A code for an SDL user event of the program's own (work that travels as
// an event in SDL's queue, in order with the input, or that the main
// thread hands its event handler itself), handed out at run time like a
// slot and distinct from every other such code and from the dispatch
// event's; -1 past MAIN_DISPATCH_SLOT_MAX (logged), which PushUserEvent
// refuses. Any thread.
Sint32 MainDispatchRegisterEvent(const char* name);

// Queues a task for the main thread and makes sure a dispatch event is on
// its way; false (the task dropped and counted) when MAIN_DISPATCH_QUEUE_MAX
// tasks already wait. A task queued before SDL's event queue exists runs at
// the first drain after it does. Any thread.
bool MainDispatchAsync(std::function<void()> task);

// Runs the tasks queued when it starts, in order, on the calling thread
// (the main thread); returns how many ran. Tasks queued while it runs wait
// for the next drain (their dispatch event is pushed), so a steady stream
// of tasks cannot keep the main loop from its other events. Logs the
// dropped count when tasks were dropped (at most one line every few
// seconds during a flood).
int MainDispatchDrain();

// Runs the queued tasks when their dispatch event could not be pushed
// (SDL's queue was full then); returns how many ran. The main loop calls
// it after every other event. Main thread.
int MainDispatchDrainMissed();

// Plain tasks dropped since the start (for tests and summaries). Any thread.
unsigned long long MainDispatchDropped();

// Pushes a dispatch event without work, so that a waiting main loop wakes
// up and looks at its run flag. Safe from any thread.
void MainDispatchWake();

bool MainDispatchIsEvent(const SDL_Event& event);

// Pushes an SDL user event (type SDL_USEREVENT) with the given code and
// data; false when SDL's queue refused it, the code is negative (no code
// was handed out) or the pushes are shut (below). Safe from any thread.
bool PushUserEvent(int code, void* data1 = nullptr, void* data2 = nullptr);

// Whether pushes may reach SDL's queue; open unless shut. A program whose
// threads may push before SDL's events are up (a stop request at the
// start-up's first moments) shuts them until SDL_Init has returned, and
// again before SDL_Quit: SDL's queue is made and freed there without a lock
// another thread could wait on. A push refused meanwhile is a wake lost,
// made up after the main loop's next event. Main thread; a shut waits for
// a push in flight.
void MainDispatchPushesOpen(bool open);
