// The SDL user events (type SDL_USEREVENT, the code in the event's code
// field) that still reach the main thread as events rather than as tasks of
// the main-thread queue: the machine's sleep and wake, a pair whose order
// SDL's queue keeps, and the main thread's own first window, which it hands
// the event handler as the loop would. Their codes are handed out at run
// time by the queue (MainDispatchRegisterEvent), once each, so none meets
// another user event's code.
#pragma once

#include <SDL.h>

#include "maindispatch/main_dispatch.h"

inline Sint32 UserEventSleep()
{
    static const Sint32 code = MainDispatchRegisterEvent("sleep");
    return code;
}

inline Sint32 UserEventWake()
{
    static const Sint32 code = MainDispatchRegisterEvent("wake");
    return code;
}

inline Sint32 UserEventCreateWindow()
{
    static const Sint32 code = MainDispatchRegisterEvent("create window");
    return code;
}
