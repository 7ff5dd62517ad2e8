// Work for the main thread, the stand-in for the main dispatch queue: any
// thread queues a task; the main loop runs the queued tasks when it sees
// the dispatch event that queuing pushes (or, when SDL's queue was too full
// to take that event, after the next other event).
//
// The host drives much of this work, so the queue is bounded: plain tasks
// past MAIN_DISPATCH_QUEUE_MAX are dropped and counted (one log line says
// how many), and work where only the last request counts (a pointer warp,
// the clipboard, the title, the cursor, text input, and the player's
// requests: a render, its renderer, its audio device, its window) keeps one
// pending task per kind, replaced by each newer one. At most one dispatch
// event waits in SDL's queue at a time, so no flood of tasks fills it.
#pragma once

#include <SDL.h>

#include <functional>

// Code (in the user event's code field) of the dispatch event.
constexpr Sint32 MAIN_DISPATCH_EVENT_CODE = 0x2001;

// Plain tasks waiting at most. The main thread's own share is a handful per
// frame (dialogs, panel texts); a thousand is seconds of that, while a
// flood of host requests costs at most this many task copies.
constexpr int MAIN_DISPATCH_QUEUE_MAX = 1024;

// Kinds of work where a newer request makes a waiting one pointless.
enum MainDispatchKind {
    MAIN_DISPATCH_WARP,             // pointer warp
    MAIN_DISPATCH_CLIPBOARD,        // clipboard text
    MAIN_DISPATCH_TITLE,            // window title
    MAIN_DISPATCH_CURSOR,           // chosen cursor applied
    MAIN_DISPATCH_TEXT_INPUT,       // text input started or stopped
    MAIN_DISPATCH_TEXT_INPUT_RECT,  // text input rectangle
    // The player's requests (and the render timer's): one render waits at
    // most, however many pictures and ticks asked for one.
    MAIN_DISPATCH_RENDER,          // render step
    MAIN_DISPATCH_RENDERER_READY,  // the player's renderer made
    MAIN_DISPATCH_OPEN_AUDIO,      // the player's audio device opened
    MAIN_DISPATCH_CREATE_WINDOW,   // the window sized for the stream
    MAIN_DISPATCH_KIND_COUNT
};

// Queues a task for the main thread and makes sure a dispatch event is on
// its way; false (the task dropped and counted) when MAIN_DISPATCH_QUEUE_MAX
// tasks already wait. A task queued before SDL's event queue exists runs at
// the first drain after it does. Any thread.
bool MainDispatchAsync(std::function<void()> task);

// Queues the task as the one pending task of its kind: a task of the same
// kind still waiting is replaced (it keeps its place in the order). Never
// refused: each kind holds at most one. Any thread.
void MainDispatchLatest(MainDispatchKind kind, std::function<void()> task);

// The work of a kind that a lower layer asks for without knowing who does
// it (the player asks for renders, its renderer, its audio device and its
// window; the window's event handler does them): the layer above sets the
// kind's handler, the asker requests the kind. A request queues the kind's
// one pending task, which runs the handler set when it runs (nothing when
// none is). Any thread.
void MainDispatchSetHandler(MainDispatchKind kind, std::function<void()> handler);
void MainDispatchRequest(MainDispatchKind kind);

// Whether a task of the kind waits (for tests). Any thread.
bool MainDispatchPending(MainDispatchKind kind);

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
// data; false when SDL's queue refused it. Safe from any thread.
bool PushUserEvent(int code, void* data1 = nullptr, void* data2 = nullptr);
