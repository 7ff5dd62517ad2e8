// The input poster on every system: the driver in use and the calls that
// hand it on, with the host's button numbers kept to the three it has.
#include "inputposter/input_poster.h"

#include "driverslot/driver_slot.h"

namespace {

bool NoScreen(int*, int*) { return false; }
void NoKey(uint16_t, bool) {}
void NoMove(double, double) {}
void NoButton(int, bool, double, double) {}
void NoScroll(int, int, int) {}

void StubOptional(InputPosterDriver* driver)
{
    if (driver->screenSize == nullptr) driver->screenSize = NoScreen;
    if (driver->key == nullptr) driver->key = NoKey;
    if (driver->move == nullptr) driver->move = NoMove;
    if (driver->button == nullptr) driver->button = NoButton;
    if (driver->scroll == nullptr) driver->scroll = NoScroll;
}

using Slot = DriverSlot<InputPosterDriver, InputPosterSystemDriverInit, StubOptional>;

}  // namespace

void InputPosterSetDriver(InputPosterDriver* driver) { Slot::Set(driver); }

bool InputPosterScreenSize(int* width, int* height) { return Slot::Get().screenSize(width, height); }

void InputPosterKey(uint16_t virtualKey, bool down) { Slot::Get().key(virtualKey, down); }

void InputPosterMove(double x, double y) { Slot::Get().move(x, y); }

void InputPosterButton(int button, bool down, double x, double y)
{
    if (button < INPUT_POSTER_BUTTON_LEFT || button > INPUT_POSTER_BUTTON_OTHER) return;
    Slot::Get().button(button, down, x, y);
}

void InputPosterScroll(int wheels, int vertical, int horizontal) { Slot::Get().scroll(wheels, vertical, horizontal); }
