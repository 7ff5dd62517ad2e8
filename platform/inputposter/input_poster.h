// Posts synthetic input to the desktop as if it came from the local
// devices: keys named by their macOS virtual key codes (the host's
// vocabulary), pointer moves, button presses and line-unit scrolls.
//
// One thread at a time (the host's control server thread). The driver is
// swapped only while no call runs (tests install theirs first).
#pragma once

#include <cstdint>

enum InputPosterButton : int {
    INPUT_POSTER_BUTTON_LEFT = 0,
    INPUT_POSTER_BUTTON_RIGHT = 1,
    INPUT_POSTER_BUTTON_OTHER = 2,  // the middle button
};

// Every entry is optional: a screen size left unset answers "no display",
// an event left unset is dropped. The calls below hand the button entry
// only INPUT_POSTER_BUTTON_LEFT to INPUT_POSTER_BUTTON_OTHER.
struct InputPosterDriver {
    bool (*screenSize)(int* width, int* height) = nullptr;
    void (*key)(uint16_t virtualKey, bool down) = nullptr;
    void (*move)(double x, double y) = nullptr;
    void (*button)(int button, bool down, double x, double y) = nullptr;
    // Line units as Quartz counts them: vertical > 0 up, horizontal > 0
    // left; wheels is 1 when only the vertical value counts, 2 when both do.
    void (*scroll)(int wheels, int vertical, int horizontal) = nullptr;
};

// Fills the system's entries by name; each system's file
// (input_poster_linux.cpp) defines it.
void InputPosterSystemDriverInit(InputPosterDriver* driver);

// Replaces the system's driver (null puts it back), after filling the
// entries it left unset; tests install the recording fake
// (inputposter/input_poster_fake.h).
void InputPosterSetDriver(InputPosterDriver* driver);

// The main display's size in pixels; false when there is no display.
bool InputPosterScreenSize(int* width, int* height);
void InputPosterKey(uint16_t virtualKey, bool down);
void InputPosterMove(double x, double y);
// A button the host names past INPUT_POSTER_BUTTON_OTHER is dropped.
void InputPosterButton(int button, bool down, double x, double y);
void InputPosterScroll(int wheels, int vertical, int horizontal);
