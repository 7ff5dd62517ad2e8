// A view that shows one picture file, scaled down proportionally when it
// does not fit and centred; it takes input where the picture is drawn. A
// picture that does not load gives way to the resting picture (a button's
// normal picture under a missing pressed or highlighted one); with neither
// the view draws nothing and takes no input. It owns the two file names
// only: the pictures are the ResourceCache's. Main thread only.
#pragma once

#include <string>

#include "overlay/view/view.h"

namespace ov {

class ImageView : public View {
public:
    explicit ImageView(Rect frame = {}, std::string image = {}) : View(frame), image_(std::move(image)) {}
    const std::string& image() const { return image_; }
    void setImage(const std::string& path) { image_ = path; }
    void setRestingImage(const std::string& path) { resting_ = path; }

    // The file drawn, or null when neither picture loads.
    const std::string* drawnImage() const;
    bool takesInputAt(float x, float y) const override;

protected:
    virtual const std::string& restingImage() const { return resting_; }
    void drawSelf(Painter& painter) override;

private:
    std::string image_;
    std::string resting_;
};

}  // namespace ov
