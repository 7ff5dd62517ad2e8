/*
 * Picks the file to draw by asking the process's ResourceCache for each name in turn. The same
 * choice serves both drawing and hit testing, so input lands only on the rectangle where the
 * picture shows.
 */
#include "overlay/view/image_view.h"

#include "overlay/view/painter.h"

namespace ov {

const std::string* ImageView::drawnImage() const
{
    ResourceCache& cache = SharedResources();
    // A name that failed to load is cached as null, so a failed name costs no reload per frame.
    if (!image_.empty() && cache.image(image_)) return &image_;
    const std::string& resting = restingImage();
    if (!resting.empty() && cache.image(resting)) return &resting;
    return nullptr;
}

bool ImageView::takesInputAt(float x, float y) const
{
    const std::string* path = drawnImage();
    if (!path) return false;
    const SDL_Surface* picture = SharedResources().image(*path);
    // Tests the fitted rectangle, not the bounds: a 100x50 picture in a 200x200 view sits at
    // 50,75, so a point at 10,10 misses.
    return FitPicture(bounds(), picture->w, picture->h).contains(x, y);
}

void ImageView::drawSelf(Painter& painter)
{
    if (const std::string* path = drawnImage()) painter.drawImage(*path, bounds());
}

}  // namespace ov
