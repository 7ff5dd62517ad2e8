// A view that shows one picture file, scaled down proportionally when it
// does not fit and centred; an empty or missing file shows nothing.
#pragma once

#include <string>

#include "overlay/view/view.h"

namespace ov {

class ImageView : public View {
public:
    explicit ImageView(Rect frame = {}, std::string image = {}) : View(frame), image_(std::move(image)) {}
    const std::string& image() const { return image_; }
    void setImage(const std::string& path) { image_ = path; }

protected:
    void drawSelf(Painter& painter) override;

private:
    std::string image_;
};

}  // namespace ov
