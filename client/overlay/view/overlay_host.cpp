#include "overlay/view/overlay_host.h"

#include <algorithm>

#include "overlay/view/painter.h"

namespace ov {

namespace {
// Sends the event to the view, then up the superview chain until one
// takes it.
template <typename Fn>
void bubble(View* view, Fn fn)
{
    for (View* v = view; v; v = v->superview())
        if (fn(*v)) return;
}
}  // namespace

OverlayHost::OverlayHost(float width, float height) : root_(std::make_shared<View>(Rect{0, 0, width, height}))
{
    root_->setHost(this);
}

OverlayHost::~OverlayHost() { root_->setHost(nullptr); }

void OverlayHost::setSize(float width, float height) { root_->setFrame({0, 0, width, height}); }

bool OverlayHost::hitTest(float x, float y)
{
    View* hit = root_->hitTest(x, y);
    return hit && hit != root_.get();
}

void OverlayHost::deferRemoval(std::shared_ptr<View> view) { pendingRemovals_.push_back(std::move(view)); }

void OverlayHost::endDispatch()
{
    if (--dispatchDepth_ > 0) return;
    auto pending = std::move(pendingRemovals_);
    pendingRemovals_.clear();
    // No longer dispatching: each removal is done at once.
    for (auto& v : pending) v->removeFromSuperview();
}

void OverlayHost::exitGoneViews()
{
    std::vector<std::shared_ptr<View>> gone;
    std::vector<std::weak_ptr<View>> stay;
    for (auto& weak : inside_) {
        std::shared_ptr<View> v = weak.lock();
        if (!v) continue;
        if (v->host() == this && !v->hiddenOrHasHiddenAncestor() && v->tracksMouse()) stay.push_back(v);
        else gone.push_back(v);
    }
    if (gone.empty()) return;
    inside_ = std::move(stay);
    // As in a dispatch: a view an exit removes leaves after the exits.
    ++dispatchDepth_;
    for (auto& v : gone) v->mouseExited();
    endDispatch();
}

void OverlayHost::updateTracking(float x, float y)
{
    // The tracking views under the pointer: the view hit and the views
    // holding it, outermost first.
    std::vector<View*> under;
    for (View* v = root_->hitTest(x, y); v; v = v->superview())
        if (v->tracksMouse()) under.insert(under.begin(), v);
    std::vector<std::shared_ptr<View>> exited, entered;
    std::vector<std::weak_ptr<View>> stillInside;
    for (auto& weak : inside_) {
        std::shared_ptr<View> v = weak.lock();
        if (!v) continue;
        if (std::find(under.begin(), under.end(), v.get()) != under.end()) stillInside.push_back(v);
        else exited.push_back(v);
    }
    for (View* t : under) {
        bool known = false;
        for (auto& w : stillInside) known = known || w.lock().get() == t;
        if (!known) {
            entered.push_back(t->shared_from_this());
            stillInside.push_back(t->shared_from_this());
        }
    }
    inside_ = std::move(stillInside);
    // Exits first.
    for (auto& v : exited) v->mouseExited();
    for (auto& v : entered) v->mouseEntered();
}

bool OverlayHost::dispatchMouse(const SDL_Event& event)
{
    // A press the game took holds the mouse for the game until its release:
    // a view that appears under the pointer meanwhile (a hint) neither
    // takes the drag nor is entered, so it blocks nothing under the held
    // button; the release reaches the game too, and the next move over the
    // view enters it as usual. A drag no view holds is the game's even when
    // this host did not see its press (it was made for the hint).
    if (event.type == SDL_MOUSEMOTION && event.motion.state != 0 && !holder_.lock()) gameButtons_ |= event.motion.state;
    if (gameButtons_ != 0) {
        if (event.type == SDL_MOUSEBUTTONUP) gameButtons_ &= ~SDL_BUTTON(event.button.button);
        if (event.type == SDL_MOUSEBUTTONDOWN) gameButtons_ |= SDL_BUTTON(event.button.button);
        return false;
    }
    ++dispatchDepth_;
    bool taken = false;
    if (event.type == SDL_MOUSEMOTION) {
        const float x = float(event.motion.x), y = float(event.motion.y);
        updateTracking(x, y);
        if (auto holder = holder_.lock()) {
            if ((event.motion.state & SDL_BUTTON_LMASK) != 0) {
                MouseEvent me{x, y, float(event.motion.xrel), float(event.motion.yrel)};
                bubble(holder.get(), [&](View& v) { return v.mouseDragged(me); });
            }
            taken = true;
        }
    } else if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        const float x = float(event.button.x), y = float(event.button.y);
        updateTracking(x, y);
        const MouseEvent me{x, y, 0, 0};
        if (event.button.button == SDL_BUTTON_LEFT && event.type == SDL_MOUSEBUTTONDOWN) {
            View* hit = root_->hitTest(x, y);
            if (hit && hit != root_.get()) {
                holder_ = hit->shared_from_this();
                bubble(hit, [&](View& v) { return v.mouseDown(me); });
                taken = true;
            }
        } else if (event.button.button == SDL_BUTTON_LEFT) {
            if (auto holder = holder_.lock()) {
                holder_.reset();
                bubble(holder.get(), [&](View& v) { return v.mouseUp(me); });
                taken = true;
            }
        } else {
            // Other buttons reach no view, but not the host either when
            // they land on one.
            taken = hitTest(x, y);
        }
    }
    endDispatch();
    if (event.type == SDL_MOUSEBUTTONDOWN && !taken) gameButtons_ |= SDL_BUTTON(event.button.button);
    return taken;
}

void OverlayHost::draw(SDL_Renderer* renderer, float scaleX, float scaleY)
{
    Painter painter(renderer, SharedResources(), scaleX, scaleY);
    root_->draw(painter);
}

}  // namespace ov
