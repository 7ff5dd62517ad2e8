// The overlay's view tree: rectangles with a top-left origin, children
// drawn after (over) their parent, hit testing, and the mouse methods a
// view overrides. A method that returns false passes the event on to the
// superview. What takes input is what is drawn: a view is hit only where
// it draws itself (a picture that loads, a text); a view that only holds
// others is hit through them. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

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

class Painter;
class OverlayHost;

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // In the superview's coordinates.
    const Rect& frame() const { return frame_; }
    void setFrame(const Rect& frame) { frame_ = frame; }
    Rect bounds() const { return {0, 0, frame_.w, frame_.h}; }
    Rect frameInWindow() const;

    bool hidden() const { return hidden_; }
    // Hiding a view the pointer is over sends it (and its subviews under
    // the pointer) mouseExited at once.
    void setHidden(bool hidden);
    // Hidden itself or below a hidden view.
    bool hiddenOrHasHiddenAncestor() const;

    void addSubview(const std::shared_ptr<View>& child);
    // Detaches the view; while the host dispatches an event the detach
    // waits for the end of that dispatch, so a view may remove itself (or
    // its owner) from inside its own click. A view the pointer was over
    // gets mouseExited when it leaves the tree.
    void removeFromSuperview();
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }

    // A tracking area: mouseEntered/mouseExited fire as the pointer comes
    // onto or leaves what the view and its subviews draw (where they take
    // input), also during a drag.
    void setTracksMouse(bool on) { tracks_ = on; }
    bool tracksMouse() const { return tracks_; }

    // The deepest visible view under the window point that takes input
    // there (see takesInputAt), or null.
    View* hitTest(float x, float y);
    // Whether the view itself takes a press at this point of its bounds:
    // by default a view without subviews does; one that only holds others
    // is hit through them.
    virtual bool takesInputAt(float, float) const { return subviews_.empty(); }

    virtual bool mouseDown(const MouseEvent&) { return false; }
    virtual bool mouseUp(const MouseEvent&) { return false; }
    virtual bool mouseDragged(const MouseEvent&) { return false; }
    virtual void mouseEntered() {}
    virtual void mouseExited() {}

    // Draws the view and its visible children; painter's origin is the
    // superview's.
    void draw(Painter& painter);

    // The host of the tree the view is in, or null.
    OverlayHost* host() const;

protected:
    virtual void drawSelf(Painter&) {}

private:
    friend class OverlayHost;
    void detachNow();

    Rect frame_;
    bool hidden_ = false;
    bool tracks_ = false;
    View* superview_ = nullptr;
    OverlayHost* rootOf_ = nullptr;  // set on the host's root view only
    std::vector<std::shared_ptr<View>> subviews_;
};

}  // namespace ov
