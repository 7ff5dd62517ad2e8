// The overlay's view tree: rectangles with a top-left origin, children
// drawn after (over) their parent, hit testing, and the mouse methods a
// view overrides. A method that returns false passes the event on to the
// superview. What takes input is what is drawn: a view is hit only where
// it draws itself (a picture that loads, a text); a view that only holds
// others is hit through them.
//
// A view owns its subviews (shared); its superview is a plain back
// pointer, cleared when the superview goes. The host of the tree sits
// above this layer: a view reaches it only through the ViewHost its root
// is given. Main thread only: the host's dispatch and drawing call in, and
// the overlay's dialog functions build and change the tree.
#pragma once

#include <memory>
#include <vector>

#include "overlay/view/view_types.h"

namespace ov {

class Painter;
class View;

// What the views of a tree ask of its host (the overlay host, which
// dispatches the mouse to them and follows the pointer over them). The
// host sets itself on its root view and takes itself off when it goes.
class ViewHost {
public:
    // True while the host dispatches an event into the tree.
    virtual bool dispatching() const = 0;
    // Detaches the view from its superview once the dispatch ends.
    virtual void deferRemoval(std::shared_ptr<View> view) = 0;
    // A view left the tree or was hidden: the views the pointer was over
    // that no longer show get mouseExited now.
    virtual void exitGoneViews() = 0;

protected:
    ~ViewHost() = default;
};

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
    ViewHost* host() const;
    // Makes the view the root of the host's tree (null: of no host). Only
    // a host calls it, on its own root view.
    void setHost(ViewHost* host) { rootOf_ = host; }

protected:
    virtual void drawSelf(Painter&) {}

private:
    void detachNow();

    Rect frame_;
    bool hidden_ = false;
    bool tracks_ = false;
    View* superview_ = nullptr;
    ViewHost* rootOf_ = nullptr;  // set on the host's root view only
    std::vector<std::shared_ptr<View>> subviews_;
};

}  // namespace ov
