// Work for the main thread, the stand-in for the main dispatch queue: any
// thread queues a task; the main loop runs the queued tasks when it sees
// the dispatch event that queuing pushes.
#pragma once

#include <SDL.h>

#include <functional>

// Code (in the user event's code field) of the dispatch event.
constexpr Sint32 MAIN_DISPATCH_EVENT_CODE = 0x2001;

// Queues a task for the main thread and makes sure a dispatch event is on
// its way. A task queued before SDL's event queue exists runs at the first
// drain after it does.
void MainDispatchAsync(std::function<void()> task);

// Runs every queued task on the calling thread (the main thread); returns
// how many ran. Tasks queued while draining run in the same call.
int MainDispatchDrain();

// Pushes a dispatch event without work, so that a waiting main loop wakes
// up and looks at its run flag. Safe from any thread.
void MainDispatchWake();

bool MainDispatchIsEvent(const SDL_Event& event);

// Pushes an SDL user event (type SDL_USEREVENT) with the given code and
// data; false when SDL's queue refused it. Safe from any thread.
bool PushUserEvent(int code, void* data1 = nullptr, void* data2 = nullptr);
