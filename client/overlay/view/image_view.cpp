#include "overlay/view/image_view.h"

#include "overlay/view/painter.h"

namespace ov {

void ImageView::drawSelf(Painter& painter)
{
    if (!image_.empty()) painter.drawImage(image_, bounds());
}

}  // namespace ov
