/*
 * Implements the overlay's picture button and radio box on top of the view framework. The button
 * swaps among its up, pressed and highlighted pictures as the pointer enters, presses and leaves,
 * and it fires clickBlock only on a release that follows a press. Its title label is built lazily
 * on the first setTitleStr.
 */
#include "overlay/qrv_controls.h"

const char* const kOverlayImageFolder = "./config/UI/SuspensionImage/";

std::string OverlayImage(const std::string& name) { return kOverlayImageFolder + name; }

QRVImageButton::QRVImageButton(ov::Rect frame) : ov::ImageView(frame) { setTracksMouse(true); }

void QRVImageButton::setTitleStr(const std::string& title)
{
    titleStr_ = title;
    if (!titleLabel_) {
        titleLabel_ = std::make_shared<QRVLabel>();
        titleLabel_->setAlignment(ov::TextAlign::Center);
        // hasFont_ and hasColour_ choose between values set before the first title and the
        // defaults.
        titleLabel_->setFontSize(hasFont_ ? titleFont_ : 12);
        titleLabel_->setTextColor(hasColour_ ? titleColor_ : kQRVDefaultTitleColor);
        addSubview(titleLabel_);
    }
    titleLabel_->setText(title);
    titleLabel_->sizeToFit();
    ov::Rect f = titleLabel_->frame();
    // Centred after sizeToFit: a 40 by 16 title on a 120.5 by 29 button lands at x 40.25, y 6.5.
    f.x = frame().w / 2 - f.w / 2;
    f.y = frame().h / 2 - f.h / 2;
    titleLabel_->setFrame(f);
}

void QRVImageButton::setTitleColor(SDL_Color colour)
{
    titleColor_ = colour;
    hasColour_ = true;
    if (titleLabel_) titleLabel_->setTextColor(colour);
}

void QRVImageButton::setTitleFont(int points)
{
    titleFont_ = points;
    hasFont_ = true;
    if (titleLabel_) titleLabel_->setFontSize(points);
}

bool QRVImageButton::mouseDown(const ov::MouseEvent&)
{
    setImage(downImage);
    isDown_ = true;
    return true;
}

bool QRVImageButton::mouseUp(const ov::MouseEvent&)
{
    // A release with no press on this button only restores the resting picture.
    if (isDown_) {
        setImage(highlightImage);
        if (clickBlock) clickBlock();
    } else {
        setImage(upImage);
    }
    return true;
}

void QRVImageButton::mouseEntered() { setImage(highlightImage); }

void QRVImageButton::mouseExited()
{
    setImage(upImage);
    // Leaving drops the press, so moving off the button before release cancels the click.
    isDown_ = false;
}

QRVRadioButton::QRVRadioButton(ov::Rect frame) : ov::View(frame)
{
    icon_ = std::make_shared<ov::ImageView>(ov::Rect{0, 0, 19, 17});
    titleLabel_ = std::make_shared<ov::TextField>(ov::Rect{19, 1, frame.w - 19, 16});
    // Sets the unticked picture before the view is first shown.
    setSelected(false);
    titleLabel_->setAlignment(ov::TextAlign::Left);
    titleLabel_->setFontSize(12);
    titleLabel_->setTextColor(kQRVDefaultTitleColor);
    titleLabel_->setText("title");
    addSubview(icon_);
    addSubview(titleLabel_);
}

void QRVRadioButton::setSelected(bool selected)
{
    selected_ = selected;
    icon_->setImage(OverlayImage(selected ? "已选中.png" : "未选中.png"));
}

void QRVRadioButton::setTitleStr(const std::string& title) { titleLabel_->setText(title); }

void QRVRadioButton::setTitleColor(SDL_Color colour) { titleLabel_->setTextColor(colour); }

bool QRVRadioButton::mouseUp(const ov::MouseEvent&)
{
    if (clickBlock) clickBlock();
    return true;
}
