// Main-thread task queue over SDL user events.
#include "maindispatch/main_dispatch.h"

#include <deque>
#include <mutex>

namespace {

std::mutex g_lock;
std::deque<std::function<void()>> g_tasks;

}  // namespace

void MainDispatchAsync(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_tasks.push_back(std::move(task));
    }
    // One event per task: a drain runs every queued task, so later events
    // may find nothing to do, but no task waits for an event that was lost.
    PushUserEvent(MAIN_DISPATCH_EVENT_CODE);
}

int MainDispatchDrain()
{
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (g_tasks.empty()) break;
            task = std::move(g_tasks.front());
            g_tasks.pop_front();
        }
        task();
        ++ran;
    }
    return ran;
}

void MainDispatchWake() { PushUserEvent(MAIN_DISPATCH_EVENT_CODE); }

bool MainDispatchIsEvent(const SDL_Event& event)
{
    return event.type == SDL_USEREVENT && event.user.code == MAIN_DISPATCH_EVENT_CODE;
}

bool PushUserEvent(int code, void* data1, void* data2)
{
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = data1;
    event.user.data2 = data2;
    return SDL_PushEvent(&event) == 1;
}
