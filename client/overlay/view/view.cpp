#include "overlay/view/view.h"

#include <algorithm>

#include "overlay/view/painter.h"

namespace ov {

View::View(Rect frame) : frame_(frame) {}

View::~View()
{
    for (auto& child : subviews_) child->superview_ = nullptr;
}

Rect View::frameInWindow() const
{
    Rect r = frame_;
    for (const View* p = superview_; p; p = p->superview_) {
        r.x += p->frame_.x;
        r.y += p->frame_.y;
    }
    return r;
}

bool View::hiddenOrHasHiddenAncestor() const
{
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void View::setHidden(bool hidden)
{
    const bool hiding = hidden && !hidden_;
    hidden_ = hidden;
    if (!hiding) return;
    if (ViewHost* h = host()) h->exitGoneViews();
}

void View::addSubview(const std::shared_ptr<View>& child)
{
    if (!child || child.get() == this) return;
    if (child->superview_) child->detachNow();
    child->superview_ = this;
    subviews_.push_back(child);
}

void View::removeFromSuperview()
{
    if (!superview_) return;
    ViewHost* h = host();
    if (h && h->dispatching()) {
        h->deferRemoval(shared_from_this());
        return;
    }
    detachNow();
}

void View::detachNow()
{
    View* parent = superview_;
    if (!parent) return;
    ViewHost* h = host();
    // Keep this view alive until the list no longer holds it and the
    // pointer has left it.
    std::shared_ptr<View> keep = shared_from_this();
    auto& list = parent->subviews_;
    list.erase(std::remove(list.begin(), list.end(), keep), list.end());
    superview_ = nullptr;
    if (h) h->exitGoneViews();
}

View* View::hitTest(float x, float y)
{
    if (hidden_) return nullptr;
    const Rect r = frameInWindow();
    if (!r.contains(x, y)) return nullptr;
    // Children drawn last are on top: they are asked first.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = (*it)->hitTest(x, y)) return hit;
    return takesInputAt(x - r.x, y - r.y) ? this : nullptr;
}

void View::draw(Painter& painter)
{
    if (hidden_) return;
    painter.push(frame_.x, frame_.y);
    drawSelf(painter);
    // A copy: drawing never changes the tree, but a child kept alive here
    // costs nothing.
    const auto children = subviews_;
    for (auto& child : children) child->draw(painter);
    painter.pop();
}

ViewHost* View::host() const
{
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v->rootOf_;
}

}  // namespace ov
