// The words the view layer's files share, below all of them: a rectangle
// in window points with a top-left origin, and a mouse event. Plain
// values, owned by whoever holds them; any thread may use them, the views
// only ever do on the main thread.
#pragma once

namespace ov {

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// A mouse event in window coordinates; delta is the motion since the last
// event (drags only).
struct MouseEvent {
    float x = 0, y = 0;
    float deltaX = 0, deltaY = 0;
};

}  // namespace ov
