// The overlay laid over one window (what the dialogs call the window's
// content view): a root view the size of the window, the drawing of the
// tree after the picture, and the mouse dispatch as AppKit does it: the
// view under the pointer at button-down gets the button-up and the drags
// that follow (passed on to superviews while unhandled), tracking areas
// fire entered/exited on every motion, drags included, and views removed
// during a dispatch leave the tree when it ends. The pointer is over a
// tracking view while the view hit there is that view or one of its
// subviews; a view the pointer is over that is removed or hidden gets its
// mouseExited then, so what it set on entering (the input-blocked flag)
// does not outlive it. A press no view takes belongs to the game until it
// is released: the overlay takes nothing and enters nothing meanwhile, so a
// view that appears under a drag (the latency hint) blocks nothing.
//
// The host owns the root view (the views under it are owned by their
// superviews) and the removals asked during a dispatch until it ends; the
// view holding the mouse and the views the pointer is over are only
// followed (weak), never kept. It is the ViewHost its views call up to.
// Main thread only: the event handler's overlay mouse hook dispatches, the
// renderer's draw hook draws, the dialog functions size it.
#pragma once

#include <SDL.h>

#include <memory>
#include <vector>

#include "overlay/view/view.h"

namespace ov {

class OverlayHost final : public ViewHost {
public:
    explicit OverlayHost(float width = 0, float height = 0);
    ~OverlayHost();
    OverlayHost(const OverlayHost&) = delete;
    OverlayHost& operator=(const OverlayHost&) = delete;

    // The content view: its frame is the window's size.
    View& root() { return *root_; }
    const View& root() const { return *root_; }
    void setSize(float width, float height);

    // Whether a visible view (other than the root) lies under the point.
    bool hitTest(float x, float y);
    // One SDL mouse event (motion, button down or up) in window points;
    // true when the overlay takes it (over a view, or while a view holds
    // the mouse after its button-down).
    bool dispatchMouse(const SDL_Event& event);
    // Draws the tree; scale maps window points to output pixels.
    void draw(SDL_Renderer* renderer, float scaleX = 1, float scaleY = 1);

    bool dispatching() const override { return dispatchDepth_ > 0; }
    void deferRemoval(std::shared_ptr<View> view) override;
    // The view that got the last button-down while the button is held.
    View* mouseHolder() const { return holder_.lock().get(); }
    // Sends mouseExited to the views the pointer was over that are no
    // longer visible in this tree (removed or hidden).
    void exitGoneViews() override;

private:
    void updateTracking(float x, float y);
    void endDispatch();

    std::shared_ptr<View> root_;
    int dispatchDepth_ = 0;
    std::vector<std::shared_ptr<View>> pendingRemovals_;
    std::weak_ptr<View> holder_;
    std::vector<std::weak_ptr<View>> inside_;
    Uint32 gameButtons_ = 0;  // SDL_BUTTON masks of presses the game took, until released
};

}  // namespace ov
