// Codes of the SDL user events (type SDL_USEREVENT, the event's code field)
// through which other threads ask the main thread for window, renderer,
// cursor, title and audio work.
#pragma once

enum SdlUserEventCode {
    SDL_USEREVENT_OPEN_AUDIO = 2,
    SDL_USEREVENT_RENDER = 4,
    SDL_USEREVENT_SET_CURSOR = 9,
    SDL_USEREVENT_TEXTINPUT_RECT = 16,
    SDL_USEREVENT_TEXTINPUT = 32,
    SDL_USEREVENT_SET_TITLE = 33,
    SDL_USEREVENT_SLEEP = 48,
    SDL_USEREVENT_WAKE = 49,
    SDL_USEREVENT_CREATE_WINDOW = 0x1001,
    SDL_USEREVENT_RENDERER_READY = 0x1101,
};
// Code 0x2001 is taken by the main-thread task queue
// (maindispatch/main_dispatch.h, MAIN_DISPATCH_EVENT_CODE).
