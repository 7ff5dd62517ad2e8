// A label: one line of text in a font size, colour and alignment, with no
// border, background, editing or selection. It owns its text; the font
// and the text's texture are the ResourceCache's. Main thread only.
#pragma once

#include <SDL.h>

#include <string>

#include "overlay/view/painter.h"
#include "overlay/view/view.h"

namespace ov {

class TextField : public View {
public:
    explicit TextField(Rect frame = {}) : View(frame) {}

    const std::string& text() const { return text_; }
    void setText(const std::string& text) { text_ = text; }
    int fontSize() const { return points_; }
    void setFontSize(int points) { points_ = points; }
    SDL_Color textColor() const { return colour_; }
    void setTextColor(SDL_Color colour) { colour_ = colour; }
    TextAlign alignment() const { return align_; }
    void setAlignment(TextAlign align) { align_ = align; }
    // The text's extent plus a small margin; keeps the origin.
    void sizeToFit();
    // Hit over its bounds while it has a text to draw.
    bool takesInputAt(float x, float y) const override;

protected:
    void drawSelf(Painter& painter) override;

private:
    std::string text_;
    int points_ = 12;
    SDL_Color colour_ = {0, 0, 0, 255};
    TextAlign align_ = TextAlign::Left;
};

}  // namespace ov
