// The host side of the input path (module "control-SDL"): each input
// record a client sends (key, mouse button, motion, wheel) is posted back
// to the desktop through the input poster (inputposter/input_poster.h),
// with pointer positions moved by an optional crop rectangle's left and
// top. A host program registers sdl_replayer_callback as the control
// server's replay handler; the streaming client never starts it.
//
// Threads: init before the server thread starts; the callback and replay
// on the server thread; the drop sets from any thread. One mutex guards
// the crop, the screen size, the last pointer position and the drop sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/message/ctrl_msg.h"

struct sdl_replayer_rect {
    int left, top, right, bottom;
};

// The module record a host program loads: 152 bytes, zero but for the
// kind (1), the name "control-SDL", the initialiser and a function that
// returns 0.
struct sdl_replayer_module_record {
    uint8_t reserved0[8];
    int32_t kind;
    uint8_t reserved1[4];
    char* name;
    void* reserved2;
    int (*init)(const sdl_replayer_rect* crop);
    void* reserved3[2];
    int (*zero)(void*);
    uint8_t reserved4[88];
};

sdl_replayer_module_record* sdl_replayer_module();

// Builds the key map, keeps the crop rectangle (null: none; -1 when it is
// not a rectangle), reads the screen size and sets the control server's
// output and screen sizes to it.
int sdl_replayer_init(const sdl_replayer_rect* crop);

// The server's replay handler: a record whose length does not hold its
// kind's fields is not replayed.
void sdl_replayer_callback(const uint8_t* message, int length);

// Replays one whole record (its big-endian fields are turned to host
// order in place).
void sdl_replayer_replay(sdlmsg* msg);

// Key messages whose scancode or key code is in a drop set are not
// replayed; remove = 0 adds, any other value removes. Both return 0.
int sdl_replayer_drop_scancode(uint16_t scancode, int remove);
int sdl_replayer_drop_keycode(int32_t keycode, int remove);
bool sdl_replayer_is_dropped_scancode(uint16_t scancode);
bool sdl_replayer_is_dropped_keycode(int32_t keycode);

// The macOS virtual key code the SDL key code is replayed as; -1 for none.
int sdl_replayer_virtual_key(int32_t keycode);

// Bytes a record of the kind must hold to be replayed (0: not replayed).
size_t sdl_replayer_record_size(uint8_t kind);
