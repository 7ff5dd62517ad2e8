/*
 * Sizes, hit-tests and draws a label through the shared ResourceCache, which measures and renders
 * it with the CJK font.
 */
#include "overlay/view/text_field.h"

namespace ov {

void TextField::sizeToFit()
{
    int w = 0, h = 0;
    // Without a font the width stays 0 and the height is a guess, so 12 points gives a 4 by 17
    // frame.
    if (!SharedResources().textSize(text_, points_, &w, &h)) h = points_ + 3;
    Rect f = frame();
    f.w = float(w + 4);
    f.h = float(h + 2);
    setFrame(f);
}

// Without a font nothing would be drawn, so nothing takes input either.
bool TextField::takesInputAt(float, float) const { return !text_.empty() && SharedResources().hasFont(); }

void TextField::drawSelf(Painter& painter)
{
    if (!text_.empty()) painter.drawText(text_, points_, colour_, align_, bounds());
}

}  // namespace ov
