// Codes of the SDL user events (type SDL_USEREVENT, the event's code field)
// that still reach the main thread as events: the title, the system's sleep
// and wake, and the main thread's own first window. The player's requests
// (window, renderer, audio, render) and the host's window work travel
// through the main-thread task queue (maindispatch/main_dispatch.h).
#pragma once

enum SdlUserEventCode {
    SDL_USEREVENT_SET_TITLE = 33,
    SDL_USEREVENT_SLEEP = 48,
    SDL_USEREVENT_WAKE = 49,
    SDL_USEREVENT_CREATE_WINDOW = 0x1001,
};
// Code 0x2001 is taken by the main-thread task queue
// (maindispatch/main_dispatch.h, MAIN_DISPATCH_EVENT_CODE).
